/*
 * Turns one line of JSON text into a ServerLine. The keys "hello", "reply" and "event" are looked
 * for in that order and the first one present decides the kind, so a line with both "hello" and
 * "reply" is read as a greeting. Malformed input is reported through the kind rather than by an
 * exception, and event arguments go through wire::from_wire to become a Value. Nothing is kept
 * between calls except the fixed set of event names.
 */
#include "server_line.h"

#include <set>

#include "sdk/runtime/errors.h"

namespace mra::sdk::client {

using Json = wire::Json;

namespace {

// The events a server may send; anything else is ignored. ConnectionChanged is the client's own.
// Never destroyed: a reader thread may still be ending while the process exits.
const std::set<std::string, std::less<>>& server_events() {
  // Built on the first call, which the language makes thread-safe, and only read afterwards. A
  // name missing here ends as unknown_event before its arguments are looked at.
  static const auto* const names = new std::set<std::string, std::less<>>{
      "DeviceLocationChanged", "DeviceStateChanged",     "DevicesChanged",
      "NotifyMessagesChanged", "NotifyChangeStatusMessagesChanged", "HistoryDataReceived",
      "WorkflowCommandFinished", "CommandFinished"};
  return *names;
}

// Accepts exactly 32 lowercase hexadecimal digits; uppercase ones are refused. The type test must
// come first, because get_ref throws on a value that is not a string.
bool is_nonce(const Json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

ServerLine read_server_line(std::string_view line) {
  ServerLine out;
  // The final `false` turns parse exceptions off: bad text yields a discarded value, and `out` is
  // returned with its default kind, not_object.
  Json msg = Json::parse(line.begin(), line.end(), nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return out;
  if (auto hello = msg.find("hello"); hello != msg.end()) {
    if (hello->is_object() && hello->contains("nonce") && is_nonce((*hello)["nonce"])) {
      out.kind = ServerLine::Kind::hello;
      out.nonce = (*hello)["nonce"].get<std::string>();
    } else {
      out.kind = ServerLine::Kind::bad_hello;
    }
    return out;
  }
  if (auto reply = msg.find("reply"); reply != msg.end()) {
    auto ok = msg.find("ok");
    // An id of 7 passes, while 7.0 or "7" makes the line a bad_reply.
    if (!reply->is_number_integer() || ok == msg.end() || !ok->is_boolean()) {
      out.kind = ServerLine::Kind::bad_reply;
      return out;
    }
    out.kind = ServerLine::Kind::reply;
    out.reply_id = reply->get<std::int64_t>();
    out.ok = ok->get<bool>();
    if (auto r = msg.find("result"); r != msg.end()) out.result = std::move(*r);
    // An error that is not a text is kept as its JSON, for example {"code":5}.
    if (auto e = msg.find("error"); e != msg.end()) out.error = e->is_string() ? e->get<std::string>() : e->dump();
    return out;
  }
  if (auto event = msg.find("event"); event != msg.end()) {
    out.event = event->is_string() ? event->get<std::string>() : event->dump();
    // Only text names are looked up here. A name such as 5 goes on to the throw below and ends as
    // bad_event with a reason.
    if (event->is_string() && !server_events().count(out.event)) {
      out.kind = ServerLine::Kind::unknown_event;
      return out;
    }
    // A well-formed line whose event cannot be decoded costs that event only.
    try {
      if (!event->is_string()) throw WireError("the event name is not a text");
      auto args = msg.find("args");
      if (args == msg.end() || !args->is_object()) throw WireError("event arguments must be an object");
      Json a = std::move(*args);
      // Supplies the type by naming convention when the server leaves it out: DevicesChanged
      // becomes DevicesChangedEventArgs. A "$type" that was sent is kept.
      if (!a.contains("$type")) a["$type"] = out.event + "EventArgs";
      out.args = wire::from_wire(a);
      // Set only after decoding has succeeded, so the kind `event` implies that `args` is filled.
      out.kind = ServerLine::Kind::event;
    } catch (const SdkError& e) {
      out.kind = ServerLine::Kind::bad_event;
      out.problem = e.what();
    }
    return out;
  }
  out.kind = ServerLine::Kind::unknown;
  return out;
}

}  // namespace mra::sdk::client
