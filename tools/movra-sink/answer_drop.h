#pragma once

namespace mra::sink {

// What becomes of an answer after the whole request was read: sent (none); never sent, the
// connection closed cleanly (close) or reset with an RST (reset); or sent in part, the body
// cut off before its Content-Length (truncate).
enum class Drop { none, close, reset, truncate };

}  // namespace mra::sink
