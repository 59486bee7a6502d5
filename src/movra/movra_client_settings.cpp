#include "movra/movra_client.h"

namespace mra::movra {

// Kept apart so that programs that build clients from explicit values do not pull in the
// settings file reader.
MovraClient::MovraClient(const MovraClientArgs& args, std::shared_ptr<HttpTransport> transport)
    : MovraClient(common::MovraRadioAgentConfiguration::instance()["movra_service"], args,
                  std::move(transport)) {}

}  // namespace mra::movra
