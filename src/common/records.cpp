#include "common/records.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace mra::common {

VendorValue::VendorValue(std::any value, std::string text) : value_(std::move(value)), text_(std::move(text)) {}

namespace {

// Every member name met, each once; the strings never move or go.
class MemberNames {
 public:
  const std::string* intern(std::string_view name) {
    {
      std::shared_lock lock(mutex_);
      if (const auto it = names_.find(name); it != names_.end()) return it->second.get();
    }
    std::unique_lock lock(mutex_);
    if (const auto it = names_.find(name); it != names_.end()) return it->second.get();
    auto held = std::make_unique<const std::string>(name);
    const std::string* kept = held.get();
    names_.emplace(std::string_view(*kept), std::move(held));
    return kept;
  }

 private:
  std::shared_mutex mutex_;
  std::unordered_map<std::string_view, std::unique_ptr<const std::string>> names_;
};

MemberNames& member_names() {
  static MemberNames* names = new MemberNames();  // never destroyed: records may outlive statics
  return *names;
}

}  // namespace

// A fleet's queued events hold tens of thousands of members: each is a name and a boxed value.
static_assert(sizeof(Record::Member) == 24);

MemberName::MemberName(std::string_view name) : name_(member_names().intern(name)) {}

Record::Record(std::initializer_list<Member> members) {
  for (const auto& [key, value] : members) set(key.str(), value);
}

bool Record::has_value(std::string_view key) const {
  const RecordValue* v = find(key);
  return v != nullptr && !std::holds_alternative<NoValue>(*v);
}

const RecordValue* Record::find(std::string_view key) const {
  if (!members_) return nullptr;
  for (const auto& [k, v] : members_->items) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<DateValue> Record::get_date(std::string_view key) const {
  const RecordValue* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* t = std::get_if<UtcTime>(v)) return DateValue{*t};
  return DateValue{};
}

std::vector<Record::Member>& Record::mutable_members() {
  if (!members_) {
    members_ = std::make_shared<Members>();
  } else if (members_.use_count() > 1 || members_->watched) {
    members_ = std::make_shared<Members>(Members{members_->items, false});
  }
  return members_->items;
}

void Record::set(std::string_view key, RecordValue value) {
  auto& members = mutable_members();
  for (auto& [k, v] : members) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  members.emplace_back(MemberName(key), std::move(value));
}

void Record::reserve(std::size_t n) { mutable_members().reserve(n); }

void Record::erase(std::string_view key) {
  if (!has(key)) return;
  auto& members = mutable_members();
  std::erase_if(members, [key](const Member& m) { return m.first == key; });
}

const std::vector<Record::Member>& Record::members() const {
  static const std::vector<Member> none;
  return members_ ? members_->items : none;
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
  const auto& a = members();
  const auto& b = other.members();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !values_equal(a[i].second, b[i].second)) return false;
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
