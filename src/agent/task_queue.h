#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock.h"

namespace mra::agent {

// A thread-safe first-in first-out queue with an optional capacity: the hand-over between the
// event handlers and the sender threads. A put never waits (it fails at once when the queue is
// full); a take waits through the program's clock, so tests drive it in virtual time.
template <typename T>
class TaskQueue {
 public:
  // No capacity: no limit.
  explicit TaskQueue(std::optional<std::size_t> capacity = std::nullopt) : capacity_(capacity) {}
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Appends `item`; false, with the queue unchanged, when it is full.
  bool put_nowait(T item) {
    {
      std::lock_guard lock(mutex_);
      if (capacity_ && items_.size() >= *capacity_) {
        ++rejected_;
        return false;
      }
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }

  // The oldest item, waiting up to `timeout` for one; nothing when none came.
  std::optional<T> get(common::Duration timeout) {
    std::unique_lock lock(mutex_);
    if (!common::clock().wait_for(lock, not_empty_, timeout, [this] { return !items_.empty(); })) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<T> get_nowait() { return get(common::Duration::zero()); }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }
  bool full() const {
    std::lock_guard lock(mutex_);
    return capacity_ && items_.size() >= *capacity_;
  }
  std::optional<std::size_t> capacity() const { return capacity_; }
  // Puts refused because the queue was full, since it was made.
  std::uint64_t rejected() const {
    std::lock_guard lock(mutex_);
    return rejected_;
  }

 private:
  const std::optional<std::size_t> capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::uint64_t rejected_ = 0;
};

}  // namespace mra::agent
