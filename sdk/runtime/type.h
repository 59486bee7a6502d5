#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/runtime/value.h"

namespace mra::sdk {

class Type;
using TypePtr = std::shared_ptr<const Type>;
using Args = std::span<const Value>;

// A method of a class: name, a signature text for dumps, and the code.
struct MethodInfo {
  std::string name;
  std::string signature;  // e.g. "Void Update(NS.Enterprise.Objects.Devices.Device)"
  std::function<Value(Object& self, Args args)> invoke;
};

// A property computed by native code (Client.IsStarted, List.Count). Plain data members of
// an object need no declaration: they are present when set.
struct PropertyInfo {
  std::string name;
  std::function<Value(const Object& self)> get;
};

// A static member of a type (System.DateTime.UtcNow, System.Convert.ToInt32).
struct StaticPropertyInfo {
  std::string name;
  std::function<Value()> get;
};
struct StaticMethodInfo {
  std::string name;
  std::function<Value(Args args)> invoke;
};

// A class of the SDK: its namespace-qualified name and what it offers. Immutable once built
// (use TypeBuilder); shared by every object of the class.
class Type {
 public:
  using Constructor = std::function<Value(const TypePtr& self, Args args)>;
  using Equality = std::function<bool(const Object& a, const Object& b)>;

  const std::string& full_name() const { return full_name_; }   // "NS.Enterprise.Objects.Devices.Device"
  const std::string& name() const { return name_; }             // "Device"
  const std::string& namespace_name() const { return namespace_; }  // "NS.Enterprise.Objects.Devices"

  bool constructible() const { return static_cast<bool>(constructor_); }
  // Makes a new instance (or value, for System.DateTime and System.Int32). Throws
  // ArgumentError when the arguments fit no constructor, SdkError when the type has none.
  Value construct(std::vector<Value> args = {}) const;

  const std::vector<PropertyInfo>& properties() const { return properties_; }
  const std::vector<MethodInfo>& methods() const { return methods_; }
  const std::vector<std::string>& events() const { return events_; }
  const PropertyInfo* find_property(std::string_view name) const;
  const MethodInfo* find_method(std::string_view name) const;
  bool has_event(std::string_view name) const;

  // Static members; both throw MemberNotFoundError for a name the type lacks.
  Value get_static(std::string_view name) const;
  Value call_static(std::string_view name, std::vector<Value> args = {}) const;
  bool has_static(std::string_view name) const;

  // The class's own equality, or none (identity).
  const Equality& equality() const { return equality_; }

 private:
  friend class TypeBuilder;
  Type() = default;

  std::string full_name_, name_, namespace_;
  Constructor constructor_;
  std::vector<PropertyInfo> properties_;
  std::vector<MethodInfo> methods_;
  std::vector<std::string> events_;
  std::vector<StaticPropertyInfo> static_properties_;
  std::vector<StaticMethodInfo> static_methods_;
  Equality equality_;
  std::weak_ptr<const Type> self_;
};

// Builds a Type. Modules describe their classes with it:
//
//   registry.add(TypeBuilder("NS.Enterprise.Objects.Devices.Device")
//                    .constructor([](const TypePtr& t, Args a) { ... })
//                    .method("Update", "Void Update(Device)", [](Object& self, Args a) { ... })
//                    .equality([](const Object& a, const Object& b) { ... })
//                    .build());
class TypeBuilder {
 public:
  explicit TypeBuilder(std::string full_name);
  TypeBuilder& constructor(Type::Constructor fn);
  // A constructor that makes a plain data object of this type and hands it to `init` with
  // the arguments (init validates them and sets the members).
  TypeBuilder& data_constructor(std::function<void(Object& self, Args args)> init);
  TypeBuilder& property(std::string name, std::function<Value(const Object&)> get);
  TypeBuilder& method(std::string name, std::string signature,
                      std::function<Value(Object& self, Args args)> fn);
  TypeBuilder& event(std::string name);
  TypeBuilder& static_property(std::string name, std::function<Value()> get);
  TypeBuilder& static_method(std::string name, std::function<Value(Args)> fn);
  TypeBuilder& equality(Type::Equality fn);
  TypePtr build();

 private:
  std::shared_ptr<Type> type_;
};

// An enumeration: its name, whether it is a flag set, and its members in declaration order.
class EnumType : public std::enable_shared_from_this<EnumType> {
 public:
  EnumType(std::string full_name, std::vector<std::pair<std::string, std::int64_t>> members,
           bool flags = false);

  const std::string& full_name() const { return full_name_; }
  const std::string& name() const { return name_; }
  const std::string& namespace_name() const { return namespace_; }
  bool is_flags() const { return flags_; }
  const std::vector<std::pair<std::string, std::int64_t>>& members() const { return members_; }

  // The member of that name (case-sensitive), or nullopt.
  std::optional<EnumValue> find(std::string_view member) const;
  // The member of that name; throws MemberNotFoundError.
  EnumValue member(std::string_view member) const;
  // A value of this enumeration with any number (named or not).
  EnumValue value(std::int64_t number) const;
  // The text form of a number (see EnumValue::text).
  std::string text(std::int64_t number) const;

 private:
  std::string full_name_, name_, namespace_;
  std::vector<std::pair<std::string, std::int64_t>> members_;
  bool flags_;
};

// Argument helpers for constructors and methods: each throws ArgumentError naming `what`
// (the type or method) when the argument is missing or of the wrong kind.
void expect_arg_count(Args args, std::size_t n, std::string_view what);
std::int32_t arg_int32(Args args, std::size_t i, std::string_view what);   // an Integer in Int32 range
std::string arg_text(Args args, std::size_t i, std::string_view what);      // a Text or null ("")
bool arg_bool(Args args, std::size_t i, std::string_view what);
ObjectPtr arg_object(Args args, std::size_t i, std::string_view what);      // an object or null

}  // namespace mra::sdk
