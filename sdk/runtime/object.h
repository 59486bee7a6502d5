#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/runtime/event.h"
#include "sdk/runtime/type.h"
#include "sdk/runtime/value.h"

namespace mra::sdk {

// An instance of an SDK class. Its members are:
//  - data properties, present only when set (a property set to null is present and null),
//    kept in the order they were first set; unknown ones are kept like any other;
//  - the computed properties, methods and events its Type declares.
// The member listing (members()) gives computed properties, then data properties, then
// methods, each in declaration order. Hidden slots (set_hidden) are native state that is
// never listed, read by name, dumped or sent (UserInfo's password lives there).
//
// Thread-safe: members may be read and set from several threads; values are copied out.
class Object : public std::enable_shared_from_this<Object> {
 public:
  explicit Object(TypePtr type);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const TypePtr& type() const { return type_; }
  const std::string& type_name() const;  // full name

  bool has(std::string_view member) const;
  // A data or computed property's value, or a BoundMethod for a method. Throws
  // MemberNotFoundError for a name the object lacks.
  Value get(std::string_view member) const;
  // The value when the member is present, else nullopt (one lookup instead of has + get).
  std::optional<Value> try_get(std::string_view member) const;
  // Sets (or adds) a data property.
  void set(std::string_view member, Value value);
  // Room for n data properties (decoding knows the count ahead).
  void reserve(std::size_t n);
  // Removes a data property; false when it was not present.
  bool unset(std::string_view member);
  std::vector<MemberInfo> members() const;
  // The data properties, in order (a snapshot).
  std::vector<std::pair<std::string, Value>> properties() const;

  // Calls a method of the object's type; throws MemberNotFoundError for an unknown method.
  Value call(std::string_view method, std::vector<Value> args = {});

  // An event the type declares; throws MemberNotFoundError for one it does not.
  Event& event(std::string_view name);

  // Equals(): the type's equality when both objects are of one type and it has one, else identity.
  bool equals(const Object& other) const;
  // ToString(): the full type name unless a subclass says otherwise.
  virtual std::string text() const;

  void set_hidden(std::string_view key, Value value);
  std::optional<Value> hidden(std::string_view key) const;

  // A plain data object of that type.
  static ObjectPtr make(TypePtr type);

 protected:
  // Hooks for native subclasses (List).
  virtual void add_native_members(std::vector<MemberInfo>& out) const;

 private:
  // A member name, kept once per process however many objects have that member: a fleet's
  // devices share a handful of names.
  using Name = const std::string*;
  static Name intern(std::string_view member);
  using Slot = std::pair<Name, Value>;
  const Slot* find_locked(std::string_view member) const;

  TypePtr type_;
  mutable std::mutex mutex_;
  std::vector<Slot> properties_;
  std::vector<std::pair<std::string, Value>> hidden_;
  std::vector<std::unique_ptr<Event>> events_;  // one per declared event, made at construction
};

// System.Collections.Generic.List`1: an ordered, thread-safe list of values with Count, Clear,
// Add, Remove (first element equal to the argument, by Value ==) and an indexer get_Item.
// The element type is informative, except that a list of System.Int32 accepts only integers
// in Int32 range.
class List final : public Object {
 public:
  explicit List(std::string element_type = "System.Object", std::vector<Value> items = {});
  static ListPtr make(std::string element_type = "System.Object", std::vector<Value> items = {});

  const std::string& element_type() const { return element_type_; }
  std::size_t count() const;
  void clear();
  void add(Value v);       // throws ArgumentError for an element the list cannot hold
  bool remove(const Value& v);
  Value at(std::size_t i) const;  // throws ArgumentError out of range
  std::vector<Value> items() const;  // a snapshot, in order
  // Calls `fn` with every element in order, under the list's lock (no copy is made); `fn`
  // must not change this list.
  void for_each(const std::function<void(const Value&)>& fn) const;
  // Grows with every Add, Remove and Clear: whoever keeps something derived from the elements
  // can tell that it is out of date.
  std::uint64_t generation() const;

  std::string text() const override;  // "System.Collections.Generic.List`1[<element type>]"

 private:
  void check(const Value& v) const;

  const std::string element_type_;
  mutable std::mutex items_mutex_;
  std::vector<Value> items_;
  std::uint64_t generation_ = 0;
};

}  // namespace mra::sdk
