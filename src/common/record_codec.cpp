/*
 * Writes records and JSON values as bytes and rebuilds them from the same layout. value() and
 * json() put a one-byte tag before each payload and recurse into nested records, lists, arrays and
 * objects; the other forms carry no tag, so a reader has to ask for the same kinds in the same
 * order as they were written. Lengths and counts are varints, numbers eight bytes. Every read ends
 * in take(), which checks the bytes left and advances pos_.
 */
#include "common/record_codec.h"

#include <bit>
#include <cstring>

namespace mra::common {

namespace {

// Tags of record values; the numbers are on disk and never change meaning.
enum ValueTag : std::uint8_t {
  NO_VALUE = 0,
  BOOL = 1,
  INTEGER = 2,
  REAL = 3,
  TEXT = 4,
  TIME = 5,
  RECORD = 6,
  RECORD_LIST = 7,
  VENDOR = 8,
};

// Tags of JSON values.
enum JsonTag : std::uint8_t {
  J_NULL = 0,
  J_FALSE = 1,
  J_TRUE = 2,
  J_INTEGER = 3,
  J_UNSIGNED = 4,
  J_REAL = 5,
  J_STRING = 6,
  J_ARRAY = 7,
  J_OBJECT = 8,
};

// Nesting deeper than this is not something the agent writes: damaged input.
constexpr int MAX_DEPTH = 64;

// Counts one nesting level for as long as it lives, so that damaged input ends in a CodecError
// instead of exhausting the stack through recursion. Level 64 is still accepted, level 65 throws.
// A copy would lower the count twice, hence the deleted copy operations.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) {
    if (++depth_ > MAX_DEPTH) throw CodecError("nesting too deep");
  }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int& depth_;
};

}  // namespace

// Seven bits go into each byte, lowest first, and the high bit says that more follow: 300 becomes
// 0xAC 0x02. Values below 128 take one byte.
void ByteWriter::varint(std::uint64_t v) {
  while (v >= 0x80) {
    u8(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  u8(static_cast<std::uint8_t>(v));
}

void ByteWriter::i64(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  // Shifting puts the lowest byte first whatever the byte order of the machine, and the unsigned
  // copy keeps the sign bit as plain data.
  for (int i = 0; i < 8; ++i) {
    u8(static_cast<std::uint8_t>(u & 0xff));
    u >>= 8;
  }
}

void ByteWriter::real(double v) { i64(static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(v))); }

void ByteWriter::text(std::string_view v) {
  varint(v.size());
  out_.append(v);
}

void ByteWriter::record(const Record& r) {
  varint(r.size());
  for (const auto& [key, v] : r.members()) {
    text(key.str());
    value(v);
  }
}

void ByteWriter::value(const RecordValue& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoValue>) {
          u8(NO_VALUE);
        } else if constexpr (std::is_same_v<T, bool>) {
          u8(BOOL);
          boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          u8(INTEGER);
          i64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          u8(REAL);
          real(x);
        } else if constexpr (std::is_same_v<T, Boxed<std::string>>) {
          u8(TEXT);
          text(*x);
        } else if constexpr (std::is_same_v<T, UtcTime>) {
          u8(TIME);
          time(x);
        } else if constexpr (std::is_same_v<T, Boxed<Record>>) {
          u8(RECORD);
          record(*x);
        } else if constexpr (std::is_same_v<T, Boxed<RecordList>>) {
          u8(RECORD_LIST);
          varint(x->size());
          for (const auto& r : *x) record(r);
        } else {
          // VendorValue is what remains here; its std::any has no byte form, so only the text goes
          // out.
          u8(VENDOR);
          text(x->text());
        }
      },
      v);
}

void ByteWriter::json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: u8(J_NULL); return;
    case Json::value_t::boolean: u8(j.get<bool>() ? J_TRUE : J_FALSE); return;
    case Json::value_t::number_integer:
      u8(J_INTEGER);
      i64(j.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      u8(J_UNSIGNED);
      // The cast only carries the 64 bits: 2^64-1 is written as -1, and J_UNSIGNED tells the
      // reader to cast it back.
      i64(static_cast<std::int64_t>(j.get<std::uint64_t>()));
      return;
    case Json::value_t::number_float:
      u8(J_REAL);
      real(j.get<double>());
      return;
    case Json::value_t::string:
      u8(J_STRING);
      text(j.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      u8(J_ARRAY);
      varint(j.size());
      for (const auto& e : j) json(e);
      return;
    case Json::value_t::object:
      u8(J_OBJECT);
      varint(j.size());
      for (const auto& [k, e] : j.items()) {
        text(k);
        json(e);
      }
      return;
    default: throw CodecError("a JSON value of this kind cannot be kept");
  }
}

std::string_view ByteReader::take(std::size_t n) {
  // pos_ never exceeds the size, so this subtraction cannot wrap, whereas pos_ + n could for a
  // huge n.
  if (in_.size() - pos_ < n) throw CodecError("cut short");
  const std::string_view out = in_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t ByteReader::u8() { return static_cast<std::uint8_t>(take(1)[0]); }

bool ByteReader::boolean() {
  const std::uint8_t b = u8();
  if (b > 1) throw CodecError("not a boolean");
  return b == 1;
}

std::uint64_t ByteReader::varint() {
  std::uint64_t v = 0;
  // Ten bytes at most, with shifts 0 to 63: a continuation bit on the tenth ends in the throw
  // below. 0xAC 0x02 gives 0x2C + (2 << 7) = 300.
  for (int shift = 0; shift < 64; shift += 7) {
    const std::uint8_t b = u8();
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  throw CodecError("a length too long");
}

std::int64_t ByteReader::i64() {
  const std::string_view b = take(8);
  std::uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(u);
}

double ByteReader::real() { return std::bit_cast<double>(static_cast<std::uint64_t>(i64())); }

std::size_t ByteReader::count() {
  const std::uint64_t n = varint();
  // Each element takes at least one byte, so a larger count cannot be true; this also bounds what
  // value() reserves for a list.
  if (n > in_.size() - pos_) throw CodecError("a count beyond the end");
  return static_cast<std::size_t>(n);
}

std::string ByteReader::text() {
  const std::size_t n = count();
  return std::string(take(n));
}

Record ByteReader::record() {
  DepthGuard guard(depth_);
  Record r;
  const std::size_t n = count();
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = text();
    // set() would silently replace the earlier value and leave fewer members than were counted.
    if (r.has(key)) throw CodecError("a member twice: " + key);
    r.set(key, value());
  }
  return r;
}

RecordValue ByteReader::value() {
  switch (u8()) {
    case NO_VALUE: return NoValue{};
    case BOOL: return boolean();
    case INTEGER: return i64();
    case REAL: return real();
    case TEXT: return text();
    case TIME: return time();
    case RECORD: return record();
    case RECORD_LIST: {
      // The list takes a level besides that of each record in it: an outer record is level 1, its
      // list 2, a record in that list 3.
      DepthGuard guard(depth_);
      RecordList list;
      const std::size_t n = count();
      list.reserve(n);
      for (std::size_t i = 0; i < n; ++i) list.push_back(record());
      return list;
    }
    case VENDOR: return VendorValue(std::any(), text());
    default: throw CodecError("an unknown value tag");
  }
}

Json ByteReader::json() {
  // Scalars take a level too, so at most 63 arrays can nest around a number.
  DepthGuard guard(depth_);
  switch (u8()) {
    case J_NULL: return nullptr;
    case J_FALSE: return false;
    case J_TRUE: return true;
    case J_INTEGER: return i64();
    case J_UNSIGNED: return static_cast<std::uint64_t>(i64());
    case J_REAL: return real();
    case J_STRING: return text();
    case J_ARRAY: {
      Json a = Json::array();
      const std::size_t n = count();
      for (std::size_t i = 0; i < n; ++i) a.push_back(json());
      return a;
    }
    case J_OBJECT: {
      Json o = Json::object();
      const std::size_t n = count();
      for (std::size_t i = 0; i < n; ++i) {
        std::string key = text();
        o[key] = json();
      }
      return o;
    }
    default: throw CodecError("an unknown JSON tag");
  }
}

}  // namespace mra::common
