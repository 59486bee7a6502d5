#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "common/records.h"
#include "common/time_text.h"

namespace mra::common {

// Bytes that do not read back as what the writer wrote: cut short, an unknown tag, a value out
// of range.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exact binary form of records and JSON values, for keeping them on disk and reading them
// back unchanged: times to the microsecond, reals bit for bit, members in their order, members
// without value kept as such. A vendor value keeps only its text: the vendor object itself
// belongs to the SDK session that read it.
class ByteWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void varint(std::uint64_t v);
  void i64(std::int64_t v);
  void real(double v);
  void text(std::string_view v);
  void time(UtcTime t) { i64(t.time_since_epoch().count()); }
  void record(const Record& r);
  void value(const RecordValue& v);
  void json(const Json& j);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : in_(bytes) {}

  std::uint8_t u8();
  bool boolean();
  std::uint64_t varint();
  std::int64_t i64();
  double real();
  std::string text();
  UtcTime time() { return UtcTime{std::chrono::microseconds{i64()}}; }
  Record record();
  RecordValue value();
  Json json();

  bool at_end() const { return pos_ == in_.size(); }

 private:
  std::string_view take(std::size_t n);
  // Element counts are checked against what is left, so a damaged count fails at once.
  std::size_t count();

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace mra::common
