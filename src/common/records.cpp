#include "common/records.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace mra::common {

VendorValue::VendorValue(std::any value, std::string text) : value_(std::move(value)), text_(std::move(text)) {}

// A fleet's queued events hold tens of thousands of members: each is a boxed value, its name
// kept by the record's layout.
static_assert(sizeof(RecordValue) == 16);

struct MemberLayout::Step {
  const MemberLayout* layout;  // this layout's names and the step's own, last
  const Step* older;

  const MemberName& name() const { return layout->names().back(); }
};

const MemberLayout* MemberLayout::none() {
  static const MemberLayout* none = new MemberLayout({});  // never destroyed, as every layout
  return none;
}

const MemberLayout* MemberLayout::with(std::string_view name) const {
  // A layout has few steps, mostly one: comparing their names is the whole cost of the common
  // case, with no lock and no hash.
  const Step* seen = steps_.load(std::memory_order_acquire);
  for (const Step* s = seen; s != nullptr; s = s->older) {
    if (s->name() == name) return s->layout;
  }
  std::vector<MemberName> names = names_;
  names.emplace_back(name);
  auto layout = std::unique_ptr<MemberLayout>(new MemberLayout(std::move(names)));
  auto step = std::make_unique<Step>(Step{layout.get(), seen});
  // Another thread may add steps meanwhile; one of them may be this very name, and then its
  // layout is the one: the same names must stay the same layout. Each failed exchange hands back
  // the new head, and only the steps between it and the last head looked at are new.
  while (!steps_.compare_exchange_weak(step->older, step.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    for (const Step* s = step->older; s != seen; s = s->older) {
      if (s->name() == name) return s->layout;
    }
    seen = step->older;
  }
  static_cast<void>(step.release());  // kept by the list from now on
  return layout.release();
}

std::size_t MemberLayout::position(std::string_view name) const {
  std::size_t i = 0;
  while (i < names_.size() && !(names_[i] == name)) ++i;
  return i;
}

// The values of a record's members, one for each of its layout's names, in order. Kept in an
// array of its own rather than a vector: the layout already knows how many there are, and the
// smaller block is one of three for each record a queued event holds.
class Record::Members {
 public:
  Members() = default;
  Members(const Members& other) : layout(other.layout) { copy_from(other.values.get(), other.size()); }
  Members& operator=(const Members&) = delete;
  ~Members() = default;

  std::size_t size() const { return layout->names().size(); }
  void reserve(std::size_t n) {
    if (n > capacity) grow(n);
  }
  // Adds `value` under the last name of `next`, this layout plus one name.
  void append(const MemberLayout* next, RecordValue value) {
    if (size() == capacity) grow(capacity == 0 ? 4 : 2 * static_cast<std::size_t>(capacity));
    values[size()] = std::move(value);
    layout = next;
  }

  const MemberLayout* layout = MemberLayout::none();
  std::unique_ptr<RecordValue[]> values;
  std::uint32_t capacity = 0;
  // A WeakRecord refers to them: they change only by copy, however few records hold them. Set
  // by whichever thread makes the WeakRecord, read by whichever holds a record to change.
  std::atomic<bool> watched{false};

 private:
  void copy_from(const RecordValue* from, std::size_t n) {
    if (n == 0) return;
    values = std::make_unique<RecordValue[]>(n);
    std::copy(from, from + n, values.get());
    capacity = static_cast<std::uint32_t>(n);
  }
  void grow(std::size_t n) {
    auto more = std::make_unique<RecordValue[]>(n);
    std::move(values.get(), values.get() + size(), more.get());
    values = std::move(more);
    capacity = static_cast<std::uint32_t>(n);
  }
};

Record::Record(std::initializer_list<Member> members) {
  for (const auto& [key, value] : members) set(key.str(), value);
}

bool Record::has_value(std::string_view key) const {
  const RecordValue* v = find(key);
  return v != nullptr && !std::holds_alternative<NoValue>(*v);
}

std::size_t Record::size() const { return members_ ? members_->size() : 0; }

const RecordValue* Record::find(std::string_view key) const {
  if (!members_) return nullptr;
  const std::size_t i = members_->layout->position(key);
  return i < members_->size() ? &members_->values[i] : nullptr;
}

std::optional<DateValue> Record::get_date(std::string_view key) const {
  const RecordValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* t = std::get_if<UtcTime>(v)) return DateValue{*t};
  return DateValue{};
}

Record::Members& Record::mutable_members() {
  if (!members_) {
    members_ = std::make_shared<Members>();
  } else if (members_.use_count() > 1 || members_->watched) {
    members_ = std::make_shared<Members>(*members_);
  }
  return *members_;
}

void Record::set(std::string_view key, RecordValue value) {
  Members& m = mutable_members();
  const std::size_t i = m.layout->position(key);
  if (i < m.size()) {
    m.values[i] = std::move(value);
    return;
  }
  m.append(m.layout->with(key), std::move(value));
}

void Record::reserve(std::size_t n) { mutable_members().reserve(n); }

void Record::erase(std::string_view key) {
  if (!has(key)) return;
  Members& m = mutable_members();
  Members kept;
  kept.reserve(m.size() - 1);
  for (std::size_t i = 0; i < m.size(); ++i) {
    const MemberName& name = m.layout->names()[i];
    if (!(name == key)) kept.append(kept.layout->with(name.str()), std::move(m.values[i]));
  }
  m.layout = kept.layout;
  m.values = std::move(kept.values);
  m.capacity = kept.capacity;
}

Record::MemberRange Record::members() const {
  if (!members_) return {nullptr, nullptr, 0};
  return {members_->layout->names().data(), members_->values.get(), members_->size()};
}

namespace {
bool values_equal(const RecordValue& a, const RecordValue& b) {
  if (a.index() != b.index()) return false;
  if (const auto* va = value_if<VendorValue>(&a)) return va->text() == value_if<VendorValue>(&b)->text();
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Boxed<VendorValue>>) {
          return false;
        } else {
          return x == std::get<T>(b);
        }
      },
      a);
}
}  // namespace

bool Record::operator==(const Record& other) const {
  if (size() != other.size()) return false;
  if (empty()) return true;
  // The same names in the same order are the same layout: MemberLayout::with makes one
  // successor per name, whatever threads ask at once.
  if (members_->layout != other.members_->layout) return false;
  const RecordValue* a = members_->values.get();
  const RecordValue* b = other.members_->values.get();
  for (size_t i = 0; i < size(); ++i) {
    if (!values_equal(a[i], b[i])) return false;
  }
  return true;
}

Json to_json(const RecordValue& value) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoValue>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, UtcTime>) {
          return time_text(x);
        } else if constexpr (std::is_same_v<T, Boxed<std::string>>) {
          return *x;
        } else if constexpr (std::is_same_v<T, Boxed<Record>>) {
          Json j = Json::object();
          for (const auto& [k, v] : x->members()) j[k.str()] = to_json(v);
          return j;
        } else if constexpr (std::is_same_v<T, Boxed<RecordList>>) {
          Json j = Json::array();
          for (const auto& r : *x) j.push_back(to_json(RecordValue{r}));
          return j;
        } else if constexpr (std::is_same_v<T, Boxed<VendorValue>>) {
          return x->text();
        } else {
          return x;
        }
      },
      value);
}

std::string value_text(const RecordValue& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoValue>) {
          return "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return real_text(x);
        } else if constexpr (std::is_same_v<T, Boxed<std::string>>) {
          return "'" + *x + "'";
        } else if constexpr (std::is_same_v<T, UtcTime>) {
          return time_text(x);
        } else if constexpr (std::is_same_v<T, Boxed<Record>>) {
          return x->to_string();
        } else if constexpr (std::is_same_v<T, Boxed<RecordList>>) {
          std::string out = "[";
          for (size_t i = 0; i < x->size(); ++i) {
            if (i != 0) out += ", ";
            out += (*x)[i].to_string();
          }
          return out + "]";
        } else {
          return x->text();
        }
      },
      value);
}

WeakRecord::WeakRecord(const Record& record) : members_(record.members_) {
  if (record.members_) record.members_->watched = true;
}

std::optional<Record> WeakRecord::lock() const {
  if (auto members = members_.lock()) return Record(std::move(members));
  return std::nullopt;
}

std::string Record::to_string() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members()) {
    if (!first) out += ", ";
    first = false;
    out += "'" + k.str() + "': " + value_text(v);
  }
  return out + "}";
}

}  // namespace mra::common
