#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/heap_optional.h"
#include "common/interned_text.h"
#include "common/json_text.h"
#include "common/time_text.h"

namespace mra::common {

class Record;

// A vendor value kept unconverted, to be handed back to the SDK later; text() is how it reads
// in a log line.
class VendorValue {
 public:
  VendorValue() = default;
  VendorValue(std::any value, std::string text);

  const std::any& value() const { return value_; }
  const std::string& text() const { return text_; }

 private:
  std::any value_;
  std::string text_;
};

// "Present without a value": a vendor member that was there but null, or a date that holds
// no date (the vendor's zero date).
struct NoValue {
  bool operator==(const NoValue&) const = default;
};

using RecordList = std::vector<Record>;

// A value kept on the heap, so that every record member takes the same small room (eight bytes
// and its kind) whatever its type: most members are numbers, and a fleet's queued events hold
// tens of thousands of them. Copies copy the value. An empty value (text, list or record) takes
// no heap at all: a fix's usual empty list of map events would otherwise cost an allocation.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  template <typename U>
    requires std::convertible_to<U&&, T> && (!std::same_as<std::remove_cvref_t<U>, Boxed>)
  Boxed(U&& value) {  // NOLINT(google-explicit-constructor)
    T held(std::forward<U>(value));
    if (!is_empty(held)) held_ = std::move(held);
  }

  // A box that was moved from reads as an empty value.
  const T& operator*() const {
    static const T empty{};
    return held_ ? *held_ : empty;
  }
  const T* operator->() const { return &**this; }
  bool operator==(const Boxed& other) const { return **this == *other; }

 private:
  static bool is_empty(const T& value) {
    if constexpr (requires { value.empty(); }) {
      return value.empty();
    } else {
      return false;
    }
  }

  HeapOptional<T> held_;
};

// The value of one record member. Text, records, lists and vendor values are boxed: get<T>()
// and value_if<T>() take the plain type.
using RecordValue = std::variant<NoValue, bool, std::int64_t, double, Boxed<std::string>, UtcTime, Boxed<Record>,
                                 Boxed<RecordList>, Boxed<VendorValue>>;

// How a member value of type T is held in a RecordValue.
template <typename T>
struct StoredAs {
  using type = T;
};
template <>
struct StoredAs<std::string> {
  using type = Boxed<std::string>;
};
template <>
struct StoredAs<Record> {
  using type = Boxed<Record>;
};
template <>
struct StoredAs<RecordList> {
  using type = Boxed<RecordList>;
};
template <>
struct StoredAs<VendorValue> {
  using type = Boxed<VendorValue>;
};

// The value when `v` holds a T (unboxed), else null; null for a null `v`.
template <typename T>
const T* value_if(const RecordValue* v) {
  using S = typename StoredAs<T>::type;
  if (v == nullptr) return nullptr;
  const S* s = std::get_if<S>(v);
  if (s == nullptr) return nullptr;
  if constexpr (std::is_same_v<S, T>) {
    return s;
  } else {
    return &**s;
  }
}

// The names of a record's members, in order. Records whose members were stored under the same
// names in the same order share one layout, so a member itself holds only its value: a reader
// stores the same names in the same order for every object of a kind. Layouts are made as
// records first need them and kept for the life of the process, as the names are; the same
// names in the same order are always the same layout. Thread-safe.
//
// What the code relies on (Record::operator== compares layouts by address):
// - one successor per name: from a given layout, `with(name)` returns one layout for the life of
//   the process, whichever threads ask at once;
// - nothing is freed: a layout and the steps to it live until the process ends, so pointers to
//   them are handed out and the step list is read without a lock;
// - a step is published (release) only after its layout is complete, and read with acquire.
// bench/member_layout_bench measures the lock-free steps against a mutex-guarded map with a
// cache per thread: two to three times less CPU per step on 1 to 4 threads.
class MemberLayout {
 public:
  MemberLayout(const MemberLayout&) = delete;
  MemberLayout& operator=(const MemberLayout&) = delete;

  // The layout without members.
  static const MemberLayout* none();
  // This layout followed by `name`.
  const MemberLayout* with(std::string_view name) const;

  const std::vector<MemberName>& names() const { return names_; }
  // The position of `name`, or size() when it is not one of the names.
  std::size_t position(std::string_view name) const;

 private:
  struct Step;  // one layout made from this one by adding a name
  explicit MemberLayout(std::vector<MemberName> names) : names_(std::move(names)) {}

  std::vector<MemberName> names_;
  // Records of one kind are built on several threads at once, each store taking a step from one
  // layout to the next: the steps taken so far are a list that only grows, read without a lock.
  mutable std::atomic<const Step*> steps_{nullptr};
};

// An ordered set of named members read from a vendor object. A member is present only when the
// reader stored it; a present member may hold no value. Members keep the order in which they
// were first stored. Copies share the members until one of them changes (copy-on-write), so
// a record is cheap to put on a queue.
class Record {
 public:
  using Member = std::pair<MemberName, RecordValue>;

  // The members in order, each read as a pair of its name and its value.
  class MemberRange {
   public:
    class iterator {
     public:
      using value_type = std::pair<const MemberName&, const RecordValue&>;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const MemberName* name, const RecordValue* value) : name_(name), value_(value) {}
      value_type operator*() const { return {*name_, *value_}; }
      iterator& operator++() {
        ++name_;
        ++value_;
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++*this;
        return before;
      }
      bool operator==(const iterator& other) const { return value_ == other.value_; }

     private:
      const MemberName* name_ = nullptr;
      const RecordValue* value_ = nullptr;
    };

    MemberRange(const MemberName* names, const RecordValue* values, std::size_t size)
        : names_(names), values_(values), size_(size) {}
    iterator begin() const { return {names_, values_}; }
    iterator end() const { return {names_ + size_, values_ + size_}; }
    std::size_t size() const { return size_; }

   private:
    const MemberName* names_;
    const RecordValue* values_;
    std::size_t size_;
  };

  Record() = default;
  Record(std::initializer_list<Member> members);

  bool empty() const { return size() == 0; }
  size_t size() const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // Present and holding a value.
  bool has_value(std::string_view key) const;
  const RecordValue* find(std::string_view key) const;

  // The member's value when present and of type T (an int64 also reads as a double).
  template <typename T>
  std::optional<T> get(std::string_view key) const;

  // A date member: absent -> nullopt; present -> a DateValue that may hold no date.
  std::optional<DateValue> get_date(std::string_view key) const;

  void set(std::string_view key, RecordValue value);
  void erase(std::string_view key);
  // Room for n members: a reader that knows how many it stores keeps a queued record from
  // carrying spare room.
  void reserve(std::size_t n);

  MemberRange members() const;

  bool operator==(const Record& other) const;

  // A readable form for log lines: {'key': value, ...}.
  std::string to_string() const;

 private:
  class Members;
  Members& mutable_members();
  friend class WeakRecord;
  explicit Record(std::shared_ptr<Members> members) : members_(std::move(members)) {}

  std::shared_ptr<Members> members_;
};

// A reference to a record's members that does not keep them: lock() gives the record back
// while some copy of it lives. The record's members never change from then on (a change of
// any copy copies them first), so what lock() gives is what was referred to.
class WeakRecord {
 public:
  WeakRecord() = default;
  // Call before the record is handed to other threads.
  explicit WeakRecord(const Record& record);
  std::optional<Record> lock() const;

 private:
  std::weak_ptr<Record::Members> members_;
};

// The shared vendor records. They are plain records; the names say what was read.
using GpsInfoRecord = Record;
using DeviceRecord = Record;
using NotifyMessageRecord = Record;
using StatusChangeRecord = Record;
using DeviceStateChangeRecord = Record;
using MapEventRecord = Record;
using ConnectionArgsRecord = Record;

// A member value as JSON for the observation's "additional" map; times become time text,
// nested records objects, vendor values their text.
Json to_json(const RecordValue& value);
std::string value_text(const RecordValue& value);

template <typename T>
std::optional<T> Record::get(std::string_view key) const {
  const RecordValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (const T* t = value_if<T>(v)) return *t;
  if constexpr (std::is_same_v<T, double>) {
    if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  }
  return std::nullopt;
}

}  // namespace mra::common
