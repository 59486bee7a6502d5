// Arbitrary bytes as what the dispatch server sends: lines ended by LF (a CR before it
// dropped), each read as the SDK's client reads it, every value decoded and converted as the
// readers convert it. What must hold: reading a line never throws; a hello has a nonce of 32
// lower-case hex digits; a decoded value written back to the wire decodes to one that writes
// the same JSON; a conversion fails only with an SDK error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/log.h"
#include "sdk/runtime/convert.h"
#include "sdk/runtime/errors.h"
#include "sdk/runtime/runtime.h"
#include "server_line.h"
#include "trbonet/assemblies.h"

namespace {

using namespace mra;
using sdk::client::ServerLine;

void require(bool holds) {
  if (!holds) std::abort();
}

template <typename Fn>
void attempt(Fn&& fn) {
  try {
    fn();
  } catch (const sdk::SdkError&) {
    // An SDK error is how a conversion refuses a value.
  }
}

// Every conversion the readers make, on the value and on what it holds, a bounded number.
void convert(const sdk::Value& v, int& budget) {
  if (--budget < 0) return;
  attempt([&] { sdk::convert::to_int32(v); });
  attempt([&] { sdk::convert::to_int64(v); });
  attempt([&] { sdk::convert::to_double(v); });
  attempt([&] { sdk::convert::to_boolean(v); });
  attempt([&] { sdk::convert::to_string(v); });
  attempt([&] { (void)v.text(); });
  if (v.is_list()) {
    for (const auto& item : v.as_list()->items()) convert(item, budget);
  } else if (v.kind() == sdk::Value::Kind::Object) {
    for (const auto& m : v.members()) {
      if (m.kind == sdk::MemberKind::Property) attempt([&] { convert(v.get(m.name), budget); });
    }
  }
}

// Decoded, written, decoded again: the same value and the same JSON.
void round_trip(const sdk::Value& v) {
  const sdk::wire::Json once = sdk::wire::to_wire(v);
  require(sdk::wire::to_wire(sdk::wire::from_wire(once)) == once);
}

void check_line(std::string_view line) {
  const ServerLine msg = sdk::client::read_server_line(line);
  int budget = 256;
  switch (msg.kind) {
    case ServerLine::Kind::hello:
      require(msg.nonce.size() == 32 && msg.nonce.find_first_not_of("0123456789abcdef") == std::string::npos);
      break;
    case ServerLine::Kind::reply: {
      // A call's result is decoded by the caller the same way.
      sdk::Value result;
      try {
        result = sdk::wire::from_wire(msg.result);
      } catch (const sdk::SdkError&) {
        break;
      }
      round_trip(result);
      convert(result, budget);
      break;
    }
    case ServerLine::Kind::event:
      require(!msg.event.empty());
      round_trip(msg.args);
      convert(msg.args, budget);
      break;
    case ServerLine::Kind::bad_event: require(!msg.problem.empty()); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::root().set_level(log::Level::critical);
  // The modules' classes, so that objects decode as the agent's do.
  trbonet::load_assemblies(MRA_FUZZ_SDK_LIB_DIR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    check_line(line);
  }
  return 0;
}
