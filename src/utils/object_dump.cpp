/*
 * Writes the members of an SDK object as JSON text. _jsonify() collects the members through
 * _debug_dictify(), then appends each name and value to one growing string. Text the JSON writer
 * refuses goes through valid_utf8() and is written again.
 */
#include "utils/object_dump.h"

#include <cmath>

#include "common/json_text.h"

namespace mra::utils {

namespace {

// Text that is not valid UTF-8 gets U+FFFD for each bad byte, so a dump never fails on it.
std::string valid_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length, 0 for a byte that cannot start one. For C3 28, C3
    // announces two bytes but 28 is no continuation byte, so C3 becomes U+FFFD and 28 is kept as
    // "(".
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    std::string_view piece = text.substr(i, ok ? len : 1);
    std::string probe;
    if (ok && common::append_json_string(piece, probe)) {
      out.append(piece);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

void append_string(std::string_view text, std::string& out) {
  std::string literal;
  if (!common::append_json_string(text, literal)) {
    // Drops whatever the refused attempt may have left, so the literal is not written twice.
    literal.clear();
    common::append_json_string(valid_utf8(text), literal);
  }
  out += literal;
}

void append_value(const sdk::Value& v, std::string& out) {
  switch (v.kind()) {
    case sdk::Value::Kind::Null: out += "null"; return;
    case sdk::Value::Kind::Boolean: out += v.as_bool() ? "true" : "false"; return;
    case sdk::Value::Kind::Integer: out += std::to_string(v.as_int()); return;
    case sdk::Value::Kind::Real:
      if (std::isfinite(v.as_real())) {
        out += common::real_text(v.as_real());
        return;
      }
      // A non-finite real leaves the switch and is written as quoted text below.
      break;
    case sdk::Value::Kind::Text: append_string(v.as_text(), out); return;
    default: break;
  }
  append_string(v.text(), out);
}

}  // namespace

std::map<std::string, sdk::Value> _debug_dictify(const sdk::Value& object) {
  std::map<std::string, sdk::Value> out;
  for (const auto& member : object.members()) {
    // A repeated name is skipped before get(), so each name is read once.
    if (member.name.find('_') != std::string::npos || out.count(member.name)) continue;
    out.emplace(member.name, object.get(member.name));
  }
  return out;
}

std::string _jsonify(const sdk::Value& object) {
  const auto members = _debug_dictify(object);
  if (members.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    append_string(name, out);
    out += ": ";
    append_value(value, out);
  }
  out += "\n}";
  return out;
}

}  // namespace mra::utils
