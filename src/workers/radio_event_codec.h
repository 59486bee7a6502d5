#pragma once

#include "common/record_codec.h"
#include "workers/radio_event.h"

namespace mra::workers {

// Writes every member of the event exactly (absent members stay absent, a present date that
// holds no date stays so), for the outbox. read_radio_event gives back an equal event, or
// throws common::CodecError.
void write_radio_event(common::ByteWriter& out, const RadioEvent& event);
RadioEvent read_radio_event(common::ByteReader& in);

}  // namespace mra::workers
