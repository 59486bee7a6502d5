// Arbitrary bytes as a row's task in the outbox file, read as the agent reads it back; and as
// a record and a JSON value on their own. What must hold: reading fails only with CodecError;
// what reads is written in a form that reads back and writes the same bytes again (the
// written form is canonical, never longer than what was read); a task read can be shown in a
// log line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/outbox_journal.h"
#include "common/record_codec.h"

namespace {

using namespace mra;

void require(bool holds) {
  if (!holds) std::abort();
}

void check_task(std::string_view bytes) {
  std::optional<agent::DeviceEvent> read;
  try {
    read = agent::decode_device_event(bytes);
  } catch (const common::CodecError&) {
    return;
  }
  const std::string once = agent::encode_device_event(*read);
  require(once.size() <= bytes.size());
  const agent::DeviceEvent again = agent::decode_device_event(once);
  require(agent::encode_device_event(again) == once);
  (void)agent::SenderTask::device_event(again.device, again.event).to_string();
}

// Reads one part with `read`, writes it with `write`; the same round trip as a task.
template <typename Read, typename Write>
void check_part(std::string_view bytes, Read read, Write write) {
  common::ByteReader in(bytes);
  try {
    const auto value = read(in);
    common::ByteWriter out;
    write(out, value);
    const std::string once = out.take();
    common::ByteReader in_again(once);
    const auto again = read(in_again);
    require(in_again.at_end());
    common::ByteWriter out_again;
    write(out_again, again);
    require(out_again.bytes() == once);
  } catch (const common::CodecError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_task(bytes);
  check_part(
      bytes, [](common::ByteReader& in) { return in.record(); },
      [](common::ByteWriter& out, const common::Record& r) { out.record(r); });
  check_part(
      bytes, [](common::ByteReader& in) { return in.json(); },
      [](common::ByteWriter& out, const common::Json& j) { out.json(j); });
  return 0;
}
