#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/runtime/value.h"
#include "sdk/runtime/wire.h"

namespace mra::sdk::client {

// One line from the dispatch server, read on its own: what kind of message it is and its
// parts. What the line means for a connection (a greeting twice, a reply to no call) is the
// client's to judge; this only reads. Never throws.
struct ServerLine {
  enum class Kind {
    not_object,     // not a JSON object: a protocol error
    hello,          // a greeting with a well-formed nonce
    bad_hello,      // a "hello" without one
    reply,          // a reply with an integer id and a boolean "ok"
    bad_reply,      // a "reply" without them
    event,          // a server event, its arguments decoded
    unknown_event,  // an event of a name the protocol does not have: ignored
    bad_event,      // an event whose arguments cannot be decoded: skipped, the link goes on
    unknown,        // a JSON object that is none of the above: a protocol error
  };

  Kind kind = Kind::not_object;
  std::string nonce;         // hello
  std::int64_t reply_id = 0;  // reply
  bool ok = false;           // reply
  wire::Json result;         // reply, when it has one (null otherwise)
  std::string error;         // reply: the failure's text, when there is one
  std::string event;         // event, unknown_event, bad_event: the name (a non-text name as JSON)
  Value args;                // event
  std::string problem;       // bad_event: why it was skipped
};

ServerLine read_server_line(std::string_view line);

}  // namespace mra::sdk::client
