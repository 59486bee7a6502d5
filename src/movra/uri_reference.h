#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mra::movra {

// The five parts of a URI reference (RFC 3986 appendix B); an absent part differs from an
// empty one ("http://h?" has an empty query, "http://h" none).
struct UriParts {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static UriParts parse(std::string_view text);
  std::string text() const;
};

// `reference` resolved against `base` by RFC 3986 section 5.2 (strict: a reference with a
// scheme replaces the base).
std::string resolve_reference(std::string_view base, std::string_view reference);

// `text` with every byte that a path segment cannot carry as such percent-encoded
// (everything but unreserved characters, sub-delims, ":" and "@").
std::string percent_encode_segment(std::string_view text);

}  // namespace mra::movra
