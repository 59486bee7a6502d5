#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/stop_source.h"

namespace mra::agent {

// Where a journal put an item it was handed.
enum class JournalPlace {
  queue,  // on the queue, with or without a copy in the journal
  aside,  // in the journal only, for the queue to take back in order (take_aside)
};

// Items a journal hands back, oldest first; `more` when it holds further ones aside.
template <typename T>
struct AsideItems {
  std::vector<T> items;
  bool more = false;
};

// A durable copy of a queue's items, kept from before a put reports an item queued until its
// consumer is done with it. No call may throw: a journal that cannot keep an item lets it be
// queued without a copy.
//
// A journal may also hold items aside, in its own store, while it has older ones there that the
// queue has not taken yet (a large backlog found at start, say): new items then join the end of
// that backlog instead of overtaking it, and the queue takes them back a slice at a time, so
// that memory holds only a slice of the backlog.
template <typename T>
class QueueJournal {
 public:
  virtual ~QueueJournal() = default;
  // Called before `item` goes on the queue; may mark the item as kept. An item kept already
  // (one put back after a failed delivery) is left as it is and goes on the queue. Returns
  // `aside` when the journal holds the item in the queue's stead.
  virtual JournalPlace record(T& item) noexcept = 0;
  // The item will not be handled again: refused by a full queue, or done by its consumer.
  virtual void forget(const T& item) noexcept = 0;
  // Up to `limit` of the items held aside, oldest first, each as record() would have marked it.
  virtual AsideItems<T> take_aside(std::size_t limit) noexcept {
    (void)limit;
    return {};
  }
  // Whether poll() has work to do. Called at every take, without the put lock: cheap and
  // thread-safe.
  virtual bool needs_poll() const noexcept { return false; }
  // Work between puts, such as opening a store that could not be opened before; true when the
  // journal now holds items aside.
  virtual bool poll() noexcept { return false; }
};

// A thread-safe first-in first-out queue with an optional capacity: the hand-over between the
// event handlers and the sender threads. A put never waits (it fails at once when the queue is
// full); a take waits through the program's clock, so tests drive it in virtual time, and a
// stop of the taker's stop source ends the wait at once.
template <typename T>
class TaskQueue {
 public:
  // No capacity: no limit.
  explicit TaskQueue(std::optional<std::size_t> capacity = std::nullopt) : capacity_(capacity) {}
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // How many items a queue whose journal holds a backlog aside keeps in memory at most.
  static constexpr std::size_t ASIDE_SLICE = 1000;

  // Appends `item`; false, with the queue unchanged, when it is full. With a journal that holds
  // items aside, the item may join them instead (and counts as queued).
  bool put_nowait(T item) {
    if (journal_) return put_journaled(std::move(item));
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

  // Keeps a copy of every item in `journal` from now on. Set before the queue is shared with
  // other threads.
  void set_journal(std::shared_ptr<QueueJournal<T>> journal) { journal_ = std::move(journal); }

  // The journal holds items aside from now on: takes the first slice of them at once, and the
  // rest as the queue drains. Returns how many it took.
  std::size_t take_from_journal() {
    if (!journal_) return 0;
    aside_pending_.store(true);
    return tend();
  }

  // The consumer is done with `item` (delivered, or dropped for good); an item it puts back
  // instead needs no call.
  void task_done(const T& item) noexcept {
    if (journal_) journal_->forget(item);
  }

  // The oldest item, waiting up to `timeout` for one; nothing when none came, or when `stop`
  // was requested while the queue was empty.
  std::optional<T> get(common::Duration timeout, common::StopSource* stop = nullptr) {
    // Registered before the queue's lock is taken: a stop that came already runs it at once.
    std::optional<common::StopCallback> wake;
    if (stop != nullptr) {
      wake.emplace(*stop, [this] {
        { std::lock_guard guard(mutex_); }  // a taker between its check and its wait gets the wake-up
        not_empty_.notify_all();
      });
    }
    if (journal_ && (aside_pending_.load() || journal_->needs_poll())) tend();
    std::unique_lock lock(mutex_);
    const bool ready = common::clock().wait_for(lock, not_empty_, timeout, [&] {
      return !items_.empty() || (stop != nullptr && stop->stop_requested());
    });
    if (!ready || items_.empty()) return std::nullopt;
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
  bool put_journaled(T item) {
    // One put at a time, so that the journal keeps items in the order the queue holds them;
    // and as only puts (and refills, under the same lock) fill the queue, one found with room
    // keeps it until this put is done.
    std::lock_guard put_lock(put_mutex_);
    if (!aside_pending_.load() && is_full()) {
      // Refused before the journal records it: a flood on a full queue writes nothing. An item
      // kept already (put back after a failed delivery) is let go.
      count_rejected();
      journal_->forget(item);
      return false;
    }
    if (journal_->record(item) == JournalPlace::aside) {
      aside_pending_.store(true);
      return true;
    }
    {
      std::lock_guard lock(mutex_);
      if (capacity_ && items_.size() >= *capacity_) {
        ++rejected_;
        journal_->forget(item);
        return false;
      }
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }

  bool is_full() const {
    std::lock_guard lock(mutex_);
    return capacity_ && items_.size() >= *capacity_;
  }
  void count_rejected() {
    std::lock_guard lock(mutex_);
    ++rejected_;
  }

  // Lets the journal do its work between puts, then takes a slice of its items held aside when
  // the queue has run down to half a slice; puts wait meanwhile, so that none overtakes them.
  // Returns how many it took.
  std::size_t tend() {
    std::lock_guard put_lock(put_mutex_);
    if (journal_->poll()) aside_pending_.store(true);
    if (!aside_pending_.load()) return 0;
    const std::size_t slice = capacity_ ? std::min(*capacity_, ASIDE_SLICE) : ASIDE_SLICE;
    std::size_t room = 0;
    {
      std::lock_guard lock(mutex_);
      if (items_.size() > slice / 2) return 0;
      room = slice - items_.size();
    }
    AsideItems<T> back = journal_->take_aside(room);
    aside_pending_.store(back.more);
    const std::size_t taken = back.items.size();
    if (taken == 0) return 0;
    {
      std::lock_guard lock(mutex_);
      for (auto& item : back.items) items_.push_back(std::move(item));
    }
    not_empty_.notify_all();
    return taken;
  }

  const std::optional<std::size_t> capacity_;
  std::shared_ptr<QueueJournal<T>> journal_;
  std::mutex put_mutex_;
  // The journal holds items aside that the queue has yet to take.
  std::atomic<bool> aside_pending_{false};
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::uint64_t rejected_ = 0;
};

}  // namespace mra::agent
