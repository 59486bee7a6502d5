#pragma once

namespace mra::movra {

// Version of the TRBOnet client SDK the agent is built against. Kept in a unit of its own so
// that a build for another SDK release swaps just this file.
extern const char* const TRBONET_API_VERSION;

}  // namespace mra::movra
