/*
 * Joins the files in order, then the root store, with " and "; no sources give an empty string.
 */
#include "movra/ca_roots.h"

namespace mra::movra {

std::string describe(const CaSources& sources) {
  std::string text;
  for (const auto& file : sources.files) text += (text.empty() ? "" : " and ") + file;
  if (sources.native_roots) text += (text.empty() ? "" : " and ") + std::string("the Windows root store");
  return text;
}

}  // namespace mra::movra
