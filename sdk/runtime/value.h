#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/runtime/date_time.h"

namespace mra::sdk {

class Object;
class List;
class EnumType;
using ObjectPtr = std::shared_ptr<Object>;
using ListPtr = std::shared_ptr<List>;
using EnumTypePtr = std::shared_ptr<const EnumType>;

// One value of an enumeration: the enumeration's type and the underlying number.
struct EnumValue {
  EnumTypePtr type;
  std::int64_t value = 0;

  // Member name; flag combinations "A, B" in ascending value order; the decimal number when
  // no name fits.
  std::string text() const;
  bool operator==(const EnumValue& other) const;
};

// A method read as a member ("device.get("Update")"): the object and the method's name.
struct BoundMethod {
  ObjectPtr self;
  std::string name;
};

enum class MemberKind { Property, Method };

// One entry of an object's member listing.
struct MemberInfo {
  std::string name;
  MemberKind kind = MemberKind::Property;
  bool operator==(const MemberInfo&) const = default;
};

// A vendor value, as the SDK hands it out: null, a boolean, an integer, a real, a text, a
// System.DateTime, an enumeration value, an object (lists are objects too), or a bound method.
// Cheap to copy: objects are shared, not copied.
//
// Every value is reflective: type_name(), has(), get() and members() work on all kinds, so
// readers treat a date's Year or an object's DeviceID alike. Accessors (as_...) throw
// InvalidCastError for a value of another kind.
class Value {
 public:
  enum class Kind { Null, Boolean, Integer, Real, Text, Date, Enum, Object, Method };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: null converts implicitly, as in the SDK
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(double d) : v_(d) {}                          // NOLINT
  Value(std::string s) : v_(std::move(s)) {}          // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}   // NOLINT
  Value(const char* s) : v_(std::string(s)) {}        // NOLINT
  Value(DateTime d) : v_(d) {}                        // NOLINT
  Value(EnumValue e) : v_(std::move(e)) {}            // NOLINT
  Value(ObjectPtr o);                                 // NOLINT: a null pointer gives null
  template <std::derived_from<Object> T>
  Value(std::shared_ptr<T> o) : Value(ObjectPtr(std::move(o))) {}  // NOLINT
  Value(BoundMethod m) : v_(std::make_shared<const BoundMethod>(std::move(m))) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_list() const;

  bool as_bool() const;
  std::int64_t as_int() const;
  double as_real() const;  // an integer reads as a real too
  const std::string& as_text() const;
  const DateTime& as_date() const;
  const EnumValue& as_enum() const;
  const ObjectPtr& as_object() const;
  ListPtr as_list() const;  // throws InvalidCastError unless the value is a List
  const BoundMethod& as_method() const;

  // The value's runtime type name: "System.Int32" (or "System.Int64" beyond its range),
  // "System.Double", "System.String", "System.Boolean", "System.DateTime", the enumeration's
  // or the class's full name, "System.Reflection.MethodInfo"; "null" for null.
  std::string type_name() const;
  // Reflection on any value. Dates have Year, Month, Day, Hour, Minute, Second, Millisecond,
  // Ticks and Kind; objects have their properties and methods; other kinds have no members.
  bool has(std::string_view member) const;
  Value get(std::string_view member) const;  // throws MemberNotFoundError
  std::vector<MemberInfo> members() const;
  // Calls a bound method (a value read from a method member).
  Value invoke(std::vector<Value> args = {}) const;

  // ToString(): "" for null, "True"/"False", decimal integers, the shortest round-trip real,
  // the text itself, a date's wire text, an enumeration's text form, an object's full type
  // name, a method's signature.
  std::string text() const;

  // Equals(): numbers by value (1 == 1.0), dates by ticks, enumerations by type and number,
  // objects by their type's equality (a Device by ID) or else by identity.
  bool operator==(const Value& other) const;

 private:
  // A bound method is rare and large, so it lives on the heap: a value is no bigger than its
  // text (devices hold thousands of values).
  std::variant<std::monostate, bool, std::int64_t, double, std::string, DateTime, EnumValue,
               ObjectPtr, std::shared_ptr<const BoundMethod>>
      v_;
};

using ValueList = std::vector<Value>;

}  // namespace mra::sdk
