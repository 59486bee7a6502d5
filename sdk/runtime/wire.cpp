/*
 * Translates between SDK values and their JSON form by two recursive walks, one for each
 * direction, which count depth from 0 at the outermost value. Decoding tells the special objects
 * apart by their marker key, resolves enumeration and class names through the registry, and
 * refuses malformed input with WireError. Encoding writes short type names and puts a recorded
 * constructor call in place of an object's members.
 */
#include "sdk/runtime/wire.h"

#include <limits>

#include "sdk/runtime/errors.h"
#include "sdk/runtime/object.h"
#include "sdk/runtime/registry.h"

namespace mra::sdk::wire {

namespace {

// Only plain data classes come from the wire. A native class's members are code that expects
// its own kind of object (a Client, a List, a boxed System value): a plain object of that name
// would be read as one.
bool plain_data(const Type& type) {
  const auto& ns = type.namespace_name();
  // The prefix test includes the dot, so "System.Collections" counts as a system namespace and
  // "Systems" does not.
  const bool system = ns == "System" || ns.rfind("System.", 0) == 0;
  // Methods do not rule a class out; decode() instead refuses members that would take a method's
  // name.
  return !system && type.properties().empty() && type.events().empty();
}

Value decode(const Json& j, int depth) {
  // The outermost value has depth 0, so a value 64 levels below it is still accepted and one at 65
  // is refused.
  if (depth > MAX_DEPTH) throw WireError("Value nested too deeply");
  switch (j.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(j.get<std::int64_t>());
    // The JSON parser stores non-negative integers as unsigned, so ordinary positive numbers
    // arrive here. The check keeps 9223372036854775808 from turning into a negative number.
    case Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw WireError("Integer out of range");
      return Value(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(decode(e, depth + 1));
      return List::make("System.Object", std::move(items));
    }
    case Json::value_t::object: break;
    default: throw WireError("Not a wire value");
  }
  // The presence of a marker key commits the object to that form: "$date" is tried first, then
  // "$enum", then "$type". The exact size check refuses extra keys instead of dropping them.
  if (auto it = j.find("$date"); it != j.end()) {
    auto kind = j.find("kind");
    if (j.size() != 2 || !it->is_string() || kind == j.end() || !kind->is_string()) {
      throw WireError("A date needs exactly \"$date\" and \"kind\"");
    }
    auto k = parse_kind(kind->get_ref<const std::string&>());
    if (!k) throw WireError("Unknown date kind");
    auto d = DateTime::parse_wire(it->get_ref<const std::string&>(), *k);
    if (!d) throw WireError("Bad date text");
    return *d;
  }
  if (auto it = j.find("$enum"); it != j.end()) {
    auto value = j.find("value");
    if (j.size() != 2 || !it->is_string() || value == j.end() || !value->is_number_integer()) {
      throw WireError("An enumeration value needs exactly \"$enum\" and an integer \"value\"");
    }
    auto type = registry().find_enum_by_name(it->get_ref<const std::string&>());
    if (!type) throw WireError("Unknown enumeration " + it->get<std::string>());
    // is_number_integer() accepts unsigned numbers too, so the range has to be checked again
    // before the signed read.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw WireError("Integer out of range");
    }
    // The number need not belong to a named member; it is kept as it came.
    return type->value(value->get<std::int64_t>());
  }
  auto t = j.find("$type");
  if (t == j.end() || !t->is_string() || t->get_ref<const std::string&>().empty()) {
    throw WireError("An object needs a \"$type\" name");
  }
  auto type = registry().class_for_wire(t->get_ref<const std::string&>());
  if (!plain_data(*type)) throw WireError("Objects of " + type->full_name() + " cannot come from the wire");
  // The type pointer is moved away here, so the loop below reads it through obj->type().
  auto obj = Object::make(std::move(type));
  // One less than the JSON size, since "$type" names the class and is not stored as a member.
  obj->reserve(j.size() - 1);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "$type") continue;
    // A data member under the name of a method such as "Update" would clash with the class's own
    // member, so the whole value is refused.
    if (obj->type()->find_property(it.key()) || obj->type()->find_method(it.key())) {
      throw WireError("Member " + it.key() + " cannot be set on " + obj->type_name());
    }
    obj->set(it.key(), decode(it.value(), depth + 1));
  }
  return obj;
}

Json encode(const Value& v, int depth) {
  // The limit also ends the recursion for an object that contains itself, which would otherwise
  // not stop.
  if (depth > MAX_DEPTH) throw WireError("Value nested too deeply");
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Boolean: return v.as_bool();
    case Value::Kind::Integer: return v.as_int();
    case Value::Kind::Real: return v.as_real();
    case Value::Kind::Text: return v.as_text();
    case Value::Kind::Date: {
      Json j = Json::object();
      j["$date"] = v.as_date().wire_text();
      j["kind"] = std::string(kind_name(v.as_date().kind()));
      return j;
    }
    case Value::Kind::Enum: {
      Json j = Json::object();
      // The short name is written, not the namespace-qualified one; a value without a type goes
      // out as "Enum".
      j["$enum"] = v.as_enum().type ? v.as_enum().type->name() : std::string("Enum");
      j["value"] = v.as_enum().value;
      return j;
    }
    case Value::Kind::Object: {
      // Lists are objects too, so they must be recognised first, or they would be written with a
      // "$type" instead of as an array.
      if (v.is_list()) {
        Json a = Json::array();
        for (const auto& e : v.as_list()->items()) a.push_back(encode(e, depth + 1));
        return a;
      }
      const auto& obj = v.as_object();
      Json j = Json::object();
      j["$type"] = obj->type()->name();
      // Returning here leaves the object's properties out of the JSON. The record is a List, so it
      // encodes as an array of the arguments, one level deeper.
      if (auto ctor = obj->hidden(CTOR_SLOT)) {
        j["$ctor"] = encode(*ctor, depth + 1);
        return j;
      }
      // A member that holds a bound method makes the whole encoding throw.
      for (const auto& [name, value] : obj->properties()) j[name] = encode(value, depth + 1);
      return j;
    }
    case Value::Kind::Method: break;
  }
  throw WireError("A method has no wire form");
}

}  // namespace

Value from_wire(const Json& j) { return decode(j, 0); }

Json to_wire(const Value& v) { return encode(v, 0); }

}  // namespace mra::sdk::wire
