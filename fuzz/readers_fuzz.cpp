// Arbitrary bytes as a wire value: decoded as the SDK's Client decodes what the server sends,
// then read by every reader and dumped. Each input must either read or fail with an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log.h"
#include "sdk/runtime/runtime.h"
#include "trbonet/assemblies.h"
#include "trbonet/clr_date.h"
#include "trbonet/readers.h"
#include "utils/object_dump.h"

namespace {

using namespace mra;

template <typename Fn>
void attempt(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
    // A failure with an exception is an acceptable outcome for bad input.
  }
}

void read_everything(const sdk::Value& v) {
  attempt([&] { trbonet::parse_GPSInfo(v); });
  attempt([&] { trbonet::parse_NotifyMessage(v); });
  attempt([&] { trbonet::parse_Device(v); });
  attempt([&] { trbonet::parse_NotifyChangeStatusMessage(v); });
  attempt([&] { trbonet::parse_DeviceStateChanged(v); });
  attempt([&] { trbonet::parse_DeviceStateInfo_list(v); });
  attempt([&] { trbonet::parse_ConnectionArgs(v); });
  attempt([&] { trbonet::parse_AlarmsGpsInfos(v); });
  attempt([&] { trbonet::from_clr_date(v); });
  attempt([&] { trbonet::naive_utc_from_clr_date(v); });
  attempt([&] { utils::_jsonify(v); });
  // Every table without the kind test, so objects without ObjectType reach the conversions.
  for (const auto* table : {&trbonet::GPS_INFO_TABLE, &trbonet::NOTIFY_MESSAGE_TABLE, &trbonet::DEVICE_TABLE,
                            &trbonet::STATUS_CHANGE_TABLE, &trbonet::CONNECTION_ARGS_TABLE}) {
    attempt([&] { trbonet::parse_object(v, sdk::EnumValue{}, *table, false); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Quiet: the readers log nothing, but the runtime may.
  log::root().set_level(log::Level::critical);
  trbonet::load_assemblies(MRA_FUZZ_SDK_LIB_DIR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = sdk::wire::Json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded()) return 0;
  sdk::Value value;
  try {
    value = sdk::wire::from_wire(json);
  } catch (const std::exception&) {
    return 0;
  }
  read_everything(value);
  // Lists are how events carry objects: read each element too.
  if (value.is_list()) {
    for (const auto& item : value.as_list()->items()) read_everything(item);
  }
  return 0;
}
