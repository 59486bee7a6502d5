/*
 * Reads, reflects on, prints and compares the tagged value that the SDK passes around. Kind is the
 * index of the active variant alternative, so the code can use the matching std::get once kind()
 * is known. The typed accessors share one throwing helper for a wrong kind. Reflection answers
 * dates from a fixed set of names and hands objects on to Object; a bound method goes back to its
 * own object when invoked.
 */
#include "sdk/runtime/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "sdk/runtime/errors.h"
#include "sdk/runtime/object.h"
#include "sdk/runtime/registry.h"
#include "sdk/runtime/type.h"

namespace mra::sdk {

namespace {

// Serves type_name() as its default case, for kinds whose name does not depend on the value held;
// integers, enumerations, objects and methods are named there directly.
const char* kind_text(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return "System.Boolean";
    case Value::Kind::Integer: return "System.Int64";
    case Value::Kind::Real: return "System.Double";
    case Value::Kind::Text: return "System.String";
    case Value::Kind::Date: return "System.DateTime";
    case Value::Kind::Enum: return "enumeration";
    case Value::Kind::Object: return "object";
    case Value::Kind::Method: return "method";
  }
  return "?";
}

// [[noreturn]] lets the accessors end on this call without a return statement. The message takes
// the value's runtime name, so as_text() on the integer 5 reports 'System.Int32'.
[[noreturn]] void bad_cast(const Value& v, const char* wanted) {
  throw InvalidCastError(std::string("Unable to cast a value of type '") + v.type_name() + "' to " + wanted + ".");
}

// has() and members() read this table, while get() has its own chain of comparisons. A name added
// here needs a branch there too, or has() would answer true and get() would throw.
const char* const DATE_MEMBERS[] = {"Year", "Month", "Day", "Hour", "Minute", "Second", "Millisecond", "Ticks", "Kind"};

}  // namespace

std::string EnumValue::text() const {
  return type ? type->text(value) : std::to_string(value);
}

bool EnumValue::operator==(const EnumValue& other) const {
  // The pointer test covers a shared type and two missing ones; the name test lets separate
  // EnumType instances with the same full name compare equal.
  const bool same_type = type == other.type || (type && other.type && type->full_name() == other.type->full_name());
  return same_type && value == other.value;
}

Value::Value(ObjectPtr o) {
  // A null pointer leaves v_ at its default, Null, which is why the Object branches below
  // dereference without a check.
  if (o) v_ = std::move(o);
}

bool Value::is_list() const {
  return kind() == Kind::Object && dynamic_cast<const List*>(std::get<ObjectPtr>(v_).get()) != nullptr;
}

bool Value::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  bad_cast(*this, "System.Boolean");
}

std::int64_t Value::as_int() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  bad_cast(*this, "an integer");
}

double Value::as_real() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  // Beyond 2^53 the conversion may round: 9007199254740993 reads as 9007199254740992.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  bad_cast(*this, "System.Double");
}

const std::string& Value::as_text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  bad_cast(*this, "System.String");
}

const DateTime& Value::as_date() const {
  if (auto* d = std::get_if<DateTime>(&v_)) return *d;
  bad_cast(*this, "System.DateTime");
}

const EnumValue& Value::as_enum() const {
  if (auto* e = std::get_if<EnumValue>(&v_)) return *e;
  bad_cast(*this, "an enumeration");
}

const ObjectPtr& Value::as_object() const {
  if (auto* o = std::get_if<ObjectPtr>(&v_)) return *o;
  bad_cast(*this, "an object");
}

ListPtr Value::as_list() const {
  if (auto* o = std::get_if<ObjectPtr>(&v_)) {
    // The result shares ownership with this value, so changes made through it show in the same
    // list.
    if (auto list = std::dynamic_pointer_cast<List>(*o)) return list;
  }
  bad_cast(*this, "System.Collections.Generic.List`1");
}

const BoundMethod& Value::as_method() const {
  if (auto* m = std::get_if<std::shared_ptr<const BoundMethod>>(&v_)) return **m;
  bad_cast(*this, "a method");
}

std::string Value::type_name() const {
  switch (kind()) {
    case Kind::Integer: {
      const auto i = std::get<std::int64_t>(v_);
      // The type is chosen by magnitude, as storage is 64-bit throughout: 2147483647 gives Int32,
      // 2147483648 gives Int64.
      return i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max()
                 ? "System.Int32"
                 : "System.Int64";
    }
    case Kind::Enum: {
      const auto& e = std::get<EnumValue>(v_);
      return e.type ? e.type->full_name() : "System.Enum";
    }
    case Kind::Object: return std::get<ObjectPtr>(v_)->type_name();
    case Kind::Method: return "System.Reflection.MethodInfo";
    default: return kind_text(kind());
  }
}

bool Value::has(std::string_view member) const {
  switch (kind()) {
    case Kind::Date:
      for (const char* m : DATE_MEMBERS) {
        if (member == m) return true;
      }
      return false;
    case Kind::Object: return std::get<ObjectPtr>(v_)->has(member);
    default: return false;
  }
}

Value Value::get(std::string_view member) const {
  if (kind() == Kind::Object) return std::get<ObjectPtr>(v_)->get(member);
  if (kind() == Kind::Date) {
    const auto& d = std::get<DateTime>(v_);
    if (member == "Year") return d.year();
    if (member == "Month") return d.month();
    if (member == "Day") return d.day();
    if (member == "Hour") return d.hour();
    if (member == "Minute") return d.minute();
    if (member == "Second") return d.second();
    if (member == "Millisecond") return d.millisecond();
    if (member == "Ticks") return d.ticks();
    // The kind is returned as an enumeration value, so its type has to be fetched from the
    // registry first.
    if (member == "Kind") return registry().enum_type("System.DateTimeKind")->value(static_cast<std::int64_t>(d.kind()));
  }
  // Reached by a date asked for an unlisted name and by the kinds without members, null included.
  throw MemberNotFoundError("'" + type_name() + "' object has no attribute '" + std::string(member) + "'");
}

std::vector<MemberInfo> Value::members() const {
  std::vector<MemberInfo> out;
  if (kind() == Kind::Object) return std::get<ObjectPtr>(v_)->members();
  if (kind() == Kind::Date) {
    for (const char* m : DATE_MEMBERS) out.push_back({m, MemberKind::Property});
  }
  return out;
}

Value Value::invoke(std::vector<Value> args) const {
  // A bound method holds a name rather than code, so the object is asked for it by name at call
  // time. The shared pointer inside keeps that object alive until then.
  const auto& m = as_method();
  return m.self->call(m.name, std::move(args));
}

std::string Value::text() const {
  switch (kind()) {
    case Kind::Null: return "";
    case Kind::Boolean: return std::get<bool>(v_) ? "True" : "False";
    case Kind::Integer: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::Real: {
      const double d = std::get<double>(v_);
      // Handled before the conversion because std::to_chars would spell these "nan" and "inf".
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
      char buf[32];
      // Without a precision argument this writes the shortest text that reads back as the same
      // double, so 1.0 gives "1". Such a text needs at most 24 characters, which fits the buffer.
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, res.ptr);
    }
    case Kind::Text: return std::get<std::string>(v_);
    case Kind::Date: return std::get<DateTime>(v_).wire_text();
    case Kind::Enum: return std::get<EnumValue>(v_).text();
    case Kind::Object: return std::get<ObjectPtr>(v_)->text();
    case Kind::Method: {
      const auto& m = *std::get<std::shared_ptr<const BoundMethod>>(v_);
      const MethodInfo* info = m.self->type()->find_method(m.name);
      // A method that is not found on the type, or has no signature text, prints as its name with
      // "()".
      return info && !info->signature.empty() ? info->signature : m.name + "()";
    }
  }
  return "";
}

bool Value::operator==(const Value& other) const {
  const Kind a = kind(), b = other.kind();
  // Numbers come before the kind check so that 1 equals 1.0. Two integers are compared as
  // integers, which keeps neighbours above 2^53 distinct; a mixed pair is compared as doubles.
  if ((a == Kind::Integer || a == Kind::Real) && (b == Kind::Integer || b == Kind::Real)) {
    if (a == Kind::Integer && b == Kind::Integer) return as_int() == other.as_int();
    return as_real() == other.as_real();
  }
  if (a != b) return false;
  switch (a) {
    case Kind::Null: return true;
    case Kind::Boolean: return as_bool() == other.as_bool();
    case Kind::Text: return as_text() == other.as_text();
    case Kind::Date: return as_date() == other.as_date();
    case Kind::Enum: return as_enum() == other.as_enum();
    // The left object's equals() decides.
    case Kind::Object: return as_object()->equals(*other.as_object());
    case Kind::Method: return as_method().self == other.as_method().self && as_method().name == other.as_method().name;
    default: return false;
  }
}

}  // namespace mra::sdk
