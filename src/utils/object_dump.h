#pragma once

#include <map>
#include <string>

#include "sdk/runtime/value.h"

namespace mra::utils {

// Every member of `object` whose name has no underscore, properties and methods alike, keyed
// by name (so in alphabetical order), with the value read by name; a method reads as a bound
// method. Fails with the SDK's error when reading a member fails.
std::map<std::string, sdk::Value> _debug_dictify(const sdk::Value& object);

// The members of _debug_dictify as JSON text indented by 2 spaces, non-ASCII escaped. Values
// JSON cannot hold (vendor objects, dates, enumeration values, methods, non-finite reals) are
// written as their text form.
std::string _jsonify(const sdk::Value& object);

}  // namespace mra::utils
