#pragma once

namespace mra::service::windows {

// Hands a stop (the stop or shutdown control, a closed console) to what watch_stop_signal was
// given; does nothing before. Runs on the caller's thread, which the system made for the
// control; what the handler throws is logged.
void deliver_stop_request();

}  // namespace mra::service::windows
