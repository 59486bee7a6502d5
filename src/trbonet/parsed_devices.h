#pragma once

#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/records.h"
#include "sdk/runtime/object.h"
#include "sdk/runtime/value.h"

namespace mra::trbonet {

// The records of listed device objects, each parsed once and reused while its object stays as
// it was and some copy of the record lives (a queued event's, say): the events of one radio then
// share one record (copy-on-write) instead of each parsing and queueing a copy of its own. The
// records themselves are not kept here, so a fleet costs no record per radio once its events are
// done. Whoever changes a listed object in place forgets it afterwards; a new list forgets every
// record of the old one. Thread-safe.
class ParsedDevices {
 public:
  // The record of `device`, an object of `list` (the client's list now).
  common::DeviceRecord of(const sdk::Value& device, const sdk::ListPtr& list);
  // `device` was changed in place: its record is parsed again when next asked for.
  void forget(const sdk::Value& device);

 private:
  // Parsing runs under the lock: a record parsed before a change cannot be stored after the
  // change's forget().
  std::mutex mutex_;
  sdk::ListPtr list_;
  // Each entry holds its object, so that the address cannot be reused by another object.
  std::unordered_map<const sdk::Object*, std::pair<sdk::ObjectPtr, common::WeakRecord>> records_;
};

}  // namespace mra::trbonet
