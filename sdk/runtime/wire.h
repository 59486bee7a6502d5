#pragma once

#include <nlohmann/json.hpp>

#include "sdk/runtime/value.h"

// The JSON form of SDK values on the dispatch link: null, booleans, numbers, texts, arrays
// (lists), {"$date": ..., "kind": ...}, {"$enum": <name>, "value": <n>}, and
// {"$type": <class name>, <Member>: <value>, ...} objects.
namespace mra::sdk::wire {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused.
constexpr int MAX_DEPTH = 64;

// Decodes a wire value. Objects get the registered class of their "$type" name (or a plain
// class of that name), members in wire order. Throws WireError for JSON that is no value:
// a bad date, an unknown enumeration, an object without "$type", nesting beyond MAX_DEPTH.
Value from_wire(const Json& j);

// The hidden slot that records a constructor call: an object built with arguments that the
// server must see as such (Device(0, id), DeviceCommand(1)) keeps them here as a List and goes
// on the wire as {"$type": <class name>, "$ctor": [<arguments>]}.
constexpr const char* CTOR_SLOT = "$ctor";

// Encodes a value; hidden slots are not written (except a constructor record, see CTOR_SLOT). Throws WireError for a bound method.
Json to_wire(const Value& v);

}  // namespace mra::sdk::wire
