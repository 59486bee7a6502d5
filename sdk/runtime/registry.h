#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/runtime/shared_mutex.h"
#include "sdk/runtime/type.h"

namespace mra::sdk {

// The process's type registry: classes and enumerations by namespace-qualified name. The
// runtime's System part (System.Int32, System.DateTime, System.DateTimeKind, System.Convert,
// System.Collections.Generic.List`1, ...) is present from the start; modules add theirs when
// loaded. Thread-safe.
class TypeRegistry {
 public:
  TypeRegistry();

  // Adds a class or an enumeration; throws SdkError when the full name is taken.
  void add(TypePtr type);
  void add(EnumTypePtr type);

  // By full name ("NS.Shared.Network.NetworkConnectionParam"): the type, or null.
  TypePtr find_type(std::string_view full_name) const;
  EnumTypePtr find_enum(std::string_view full_name) const;
  // The same, throwing TypeNotFoundError.
  TypePtr type(std::string_view full_name) const;
  EnumTypePtr enum_type(std::string_view full_name) const;
  // True when some registered class or enumeration lives in that namespace.
  bool has_namespace(std::string_view ns) const;

  // By short name, as the wire names them ("Device", "ChangeAction"): the first registered
  // with that name, or null.
  TypePtr find_class_by_name(std::string_view name) const;
  EnumTypePtr find_enum_by_name(std::string_view name) const;
  // The registered class of that short name, or else a plain data class of that name (made
  // once and kept), so that objects of classes nobody registered still carry their name.
  TypePtr class_for_wire(std::string_view name);

  std::vector<std::string> type_names() const;  // every full name, sorted

 private:
  mutable SharedMutex mutex_;
  std::map<std::string, TypePtr, std::less<>> types_;
  std::map<std::string, EnumTypePtr, std::less<>> enums_;
  std::map<std::string, TypePtr, std::less<>> classes_by_name_;
  std::map<std::string, EnumTypePtr, std::less<>> enums_by_name_;
  std::map<std::string, TypePtr, std::less<>> wire_only_;
  std::set<std::string, std::less<>> namespaces_;
};

// The one registry of the process (shared by the host and every module).
TypeRegistry& registry();

}  // namespace mra::sdk
