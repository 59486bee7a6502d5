#include "common/records.h"

#include <algorithm>

namespace mra::common {

Record::Record(std::initializer_list<Member> members) {
  for (const auto& [key, value] : members) set(key, value);
}

bool Record::has_value(std::string_view key) const {
  const RecordValue* v = find(key);
  return v != nullptr && !std::holds_alternative<NoValue>(*v);
}

const RecordValue* Record::find(std::string_view key) const {
  if (!members_) return nullptr;
  for (const auto& [k, v] : *members_) {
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
    members_ = std::make_shared<std::vector<Member>>();
  } else if (members_.use_count() > 1) {
    members_ = std::make_shared<std::vector<Member>>(*members_);
  }
  return *members_;
}

void Record::set(std::string_view key, RecordValue value) {
  auto& members = mutable_members();
  for (auto& [k, v] : members) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  members.emplace_back(std::string(key), std::move(value));
}

void Record::reserve(std::size_t n) { mutable_members().reserve(n); }

void Record::erase(std::string_view key) {
  if (!has(key)) return;
  auto& members = mutable_members();
  std::erase_if(members, [key](const Member& m) { return m.first == key; });
}

const std::vector<Record::Member>& Record::members() const {
  static const std::vector<Member> none;
  return members_ ? *members_ : none;
}

namespace {
bool values_equal(const RecordValue& a, const RecordValue& b) {
  if (a.index() != b.index()) return false;
  if (const auto* va = std::get_if<VendorValue>(&a)) return va->text == std::get<VendorValue>(b).text;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, VendorValue>) {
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
        } else if constexpr (std::is_same_v<T, Record>) {
          Json j = Json::object();
          for (const auto& [k, v] : x.members()) j[k] = to_json(v);
          return j;
        } else if constexpr (std::is_same_v<T, RecordList>) {
          Json j = Json::array();
          for (const auto& r : x) j.push_back(to_json(RecordValue{r}));
          return j;
        } else if constexpr (std::is_same_v<T, VendorValue>) {
          return x.text;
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
        } else if constexpr (std::is_same_v<T, std::string>) {
          return "'" + x + "'";
        } else if constexpr (std::is_same_v<T, UtcTime>) {
          return time_text(x);
        } else if constexpr (std::is_same_v<T, Record>) {
          return x.to_string();
        } else if constexpr (std::is_same_v<T, RecordList>) {
          std::string out = "[";
          for (size_t i = 0; i < x.size(); ++i) {
            if (i != 0) out += ", ";
            out += x[i].to_string();
          }
          return out + "]";
        } else {
          return x.text;
        }
      },
      value);
}

std::string Record::to_string() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members()) {
    if (!first) out += ", ";
    first = false;
    out += "'" + k + "': " + value_text(v);
  }
  return out + "}";
}

}  // namespace mra::common
