// SPDX-License-Identifier: Apache-2.0
// A multi-producer single-consumer channel, bounded or unbounded: the one
// queue each background thread owns. Producers hold copies of a counted
// Sender; the consumer holds the one Receiver.
//
// Ordering: FIFO by the moment a send enters the channel. If one send
// returns before another starts (always true for two sends made by the same
// thread), the first item is received first. A bounded channel does not
// queue its blocked senders, so producers waiting on a full channel enter in
// no particular order.
//
// What wakes the receiver: an item queued, the last Sender dropped, or
// close(). What wakes a sender blocked on a full channel: the receiver
// taking items, closing, or being dropped.
//
// Closing: close() on the Receiver makes every later send fail (the value is
// handed back) while items already queued can still be drained. Dropping the
// last Sender lets the receiver drain what is queued and then see kClosed.
// Dropping the Receiver fails every later send and destroys the queued items
// (outside the lock, so their destructors may use the channel's senders).
//
// Room watch: the sender side may name a Notify that is woken when the
// receiver drains a bounded channel down to half its capacity, so a
// producer that stopped at a full channel learns there is room for a
// batch again without polling.
//
// Lock order: a channel's mutex, then the watching Notify's.
//
// Items must be nothrow-movable: every critical section then runs without
// throwing, except the queue's own allocation, which fails with
// std::bad_alloc and leaves the channel as it was.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/sync/deadline.h"
#include "core/sync/notify.h"
#include "core/util/thread_annotations.h"

namespace tovrin::sync {

enum class SendStatus : std::uint8_t {
  kSent,
  kFull,    // try_send only: a bounded channel at capacity
  kClosed,  // the receiver closed the channel or is gone
};

enum class RecvStatus : std::uint8_t {
  kReceived,  // at least one item taken
  kEmpty,     // non-blocking forms only: nothing queued, still open
  kTimedOut,  // timed forms only: nothing arrived before the deadline
  kClosed,    // closed (or every Sender dropped) and fully drained
};

// The outcome of a send. On failure it owns the value that was not sent so
// the caller can put the work back. Checked like Result: builds with
// TOVRIN_CHECK_RESULTS abort when one is dropped without being looked at.
template <class T>
class [[nodiscard]] SendResult {
 public:
  static SendResult sent() { return SendResult(SendStatus::kSent, {}); }
  static SendResult refused(SendStatus status, T value) {
    return SendResult(status, std::optional<T>(std::move(value)));
  }

  bool ok() const {
    flag_.mark();
    return status_ == SendStatus::kSent;
  }
  SendStatus status() const {
    flag_.mark();
    return status_;
  }
  bool is_full() const { return status() == SendStatus::kFull; }
  bool is_closed() const { return status() == SendStatus::kClosed; }

  // REQUIRES: !ok(). The value that was not sent.
  T& unsent() & {
    flag_.mark();
    return *unsent_;
  }
  T&& unsent() && {
    flag_.mark();
    return std::move(*unsent_);
  }

  // Drops a failed send on purpose (the value is destroyed with this).
  void ignore_error() const { flag_.mark(); }

 private:
  SendResult(SendStatus status, std::optional<T> unsent)
      : status_(status), unsent_(std::move(unsent)) {}

  SendStatus status_;
  std::optional<T> unsent_;
  tovrin::internal::CheckFlag flag_;
};

// The outcome of a single non-blocking or timed receive.
template <class T>
class [[nodiscard]] RecvResult {
 public:
  explicit RecvResult(RecvStatus status) : status_(status) {}
  explicit RecvResult(T value)
      : status_(RecvStatus::kReceived), value_(std::move(value)) {}

  bool ok() const { return status_ == RecvStatus::kReceived; }
  RecvStatus status() const { return status_; }

  // REQUIRES: ok().
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  T* operator->() { return &*value_; }

 private:
  RecvStatus status_;
  std::optional<T> value_;
};

namespace internal {

// The state a channel's ends share. capacity_ == 0 means unbounded.
//
// THREAD SAFETY: every mutable member is guarded by mu_. Senders wait on
// not_full_, the receiver on not_empty_.
template <class T>
class ChannelCore {
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "channel items must be nothrow-movable");

 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  void add_sender() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++senders_;
  }

  void drop_sender() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--senders_ == 0) {
      not_empty_.notify_all();
      tell_items();
    }
  }

  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    tell_items();
  }

  void drop_receiver() EXCLUDES(mu_) {
    std::deque<T> doomed;
    {
      MutexLock lock(mu_);
      closed_ = true;
      doomed.swap(queue_);
      not_full_.notify_all();
    }
  }

  SendResult<T> send(T value, bool block) EXCLUDES(mu_) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (closed_) {
          return SendResult<T>::refused(SendStatus::kClosed, std::move(value));
        }
        if (capacity_ == 0 || queue_.size() < capacity_) break;
        if (!block) {
          return SendResult<T>::refused(SendStatus::kFull, std::move(value));
        }
        ++blocked_senders_;
        not_full_.wait(lock);
        --blocked_senders_;
      }
      queue_.push_back(std::move(value));
      wake = receivers_waiting_ > 0;
      tell_items();
    }
    // Signalled after unlocking so the woken thread does not run straight
    // into the held mutex; the waiter counts make skipping it safe.
    if (wake) not_empty_.notify_one();
    return SendResult<T>::sent();
  }

  // Moves values[0..k) into the queue while there is room, under one lock,
  // and wakes the receiver once (none with `quiet`). Returns k; *refused
  // says why k is short.
  std::size_t send_some(std::vector<T>& values, SendStatus* refused,
                        bool quiet = false) EXCLUDES(mu_) {
    std::size_t k = 0;
    bool wake = false;
    *refused = SendStatus::kSent;
    {
      MutexLock lock(mu_);
      if (closed_) {
        *refused = SendStatus::kClosed;
        return 0;
      }
      while (k < values.size() &&
             (capacity_ == 0 || queue_.size() < capacity_)) {
        queue_.push_back(std::move(values[k]));
        ++k;
      }
      if (k < values.size()) *refused = SendStatus::kFull;
      wake = !quiet && k > 0 && receivers_waiting_ > 0;
      if (!quiet && k > 0) tell_items();
    }
    if (wake) not_empty_.notify_one();
    return k;
  }

  // Moves every value into the queue in order, waiting while a bounded
  // channel is full, and wakes the receiver at most once per wait. Returns
  // how many went; short only when the channel closed.
  std::size_t send_all(std::vector<T>& values) EXCLUDES(mu_) {
    std::size_t k = 0;
    while (k < values.size()) {
      bool wake = false;
      {
        MutexLock lock(mu_);
        for (;;) {
          if (closed_) return k;
          if (capacity_ == 0 || queue_.size() < capacity_) break;
          ++blocked_senders_;
          not_full_.wait(lock);
          --blocked_senders_;
        }
        const std::size_t before = k;
        while (k < values.size() &&
               (capacity_ == 0 || queue_.size() < capacity_)) {
          queue_.push_back(std::move(values[k]));
          ++k;
        }
        wake = k > before && receivers_waiting_ > 0;
        tell_items();
      }
      if (wake) not_empty_.notify_one();
    }
    return k;
  }

  RecvResult<T> recv_one(bool block, const Deadline* deadline) EXCLUDES(mu_) {
    std::optional<T> got;
    RecvStatus status;
    bool wake = false;
    {
      MutexLock lock(mu_);
      status = await_item(lock, block, deadline);
      if (status == RecvStatus::kReceived) {
        got.emplace(std::move(queue_.front()));
        queue_.pop_front();
        wake = blocked_senders_ > 0;
        tell_room(queue_.size() + 1);
      }
    }
    if (wake) not_full_.notify_one();
    if (!got) return RecvResult<T>(status);
    return RecvResult<T>(std::move(*got));
  }

  RecvStatus recv_many(std::vector<T>& out, std::size_t max, bool block,
                       const Deadline* deadline) EXCLUDES(mu_) {
    std::size_t taken = 0;
    bool wake = false;
    {
      MutexLock lock(mu_);
      const RecvStatus status = await_item(lock, block && max > 0, deadline);
      if (status != RecvStatus::kReceived) return status;
      if (max == 0) return RecvStatus::kEmpty;
      taken = std::min(max, queue_.size());
      // The only step that can throw, and nothing has been taken yet; after
      // it the moves below neither allocate nor throw.
      out.reserve(out.size() + taken);
      for (std::size_t i = 0; i < taken; ++i) {
        out.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      wake = blocked_senders_ > 0;
      tell_room(queue_.size() + taken);
    }
    if (wake) {
      if (taken == 1) {
        not_full_.notify_one();
      } else {
        not_full_.notify_all();
      }
    }
    return RecvStatus::kReceived;
  }

  bool send_closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  bool recv_closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_ || senders_ == 0;
  }

  std::size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return queue_.size();
  }

  std::size_t capacity() const { return capacity_; }

  void watch_room(Notify* watcher) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    room_watch_ = watcher;
  }

  void watch_items(Notify* watcher) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    item_watch_ = watcher;
  }

  std::size_t blocked_senders() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return blocked_senders_;
  }

 private:
  // Wakes the item watcher: an item arrived or the channel closed. Under
  // mu_, for the same reason as tell_room.
  void tell_items() REQUIRES(mu_) {
    if (item_watch_ != nullptr) item_watch_->notify_one();
  }

  // Wakes the room watcher when a take brought the queue from above half
  // the capacity to half or below. Under mu_, so that clearing the watcher
  // guarantees no later call reaches it.
  void tell_room(std::size_t before) REQUIRES(mu_) {
    if (room_watch_ == nullptr || capacity_ == 0) return;
    const std::size_t low = capacity_ / 2;
    if (before > low && queue_.size() <= low) room_watch_->notify_one();
  }

  // kReceived once an item is queued; otherwise kClosed, kEmpty (not
  // blocking) or kTimedOut (deadline passed), re-checked after every wake.
  RecvStatus await_item(MutexLock& lock, bool block, const Deadline* deadline)
      REQUIRES(mu_) {
    for (;;) {
      if (!queue_.empty()) return RecvStatus::kReceived;
      if (closed_ || senders_ == 0) return RecvStatus::kClosed;
      if (!block) return RecvStatus::kEmpty;
      if (deadline != nullptr && SteadyClock::now() >= *deadline) {
        return RecvStatus::kTimedOut;
      }
      ++receivers_waiting_;
      if (deadline == nullptr) {
        not_empty_.wait(lock);
      } else {
        not_empty_.wait_until(lock, *deadline);
      }
      --receivers_waiting_;
    }
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  std::size_t senders_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
  // Threads inside a wait on not_full_ / not_empty_: a change nobody waits
  // for signals nothing.
  std::size_t blocked_senders_ GUARDED_BY(mu_) = 0;
  std::size_t receivers_waiting_ GUARDED_BY(mu_) = 0;
  Notify* room_watch_ GUARDED_BY(mu_) = nullptr;
  Notify* item_watch_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace internal

template <class T>
class Sender;
template <class T>
class Receiver;

// The two ends of a new channel.
template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Channel<T> unbounded_channel();
template <class T>
Result<Channel<T>> bounded_channel(std::size_t capacity);

// A producer's handle. Copies count as producers; a default-constructed or
// moved-from Sender is detached and every send on it fails with kClosed.
// One Sender may be used from several threads at once.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      reset();
      core_ = std::move(copy.core_);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`, blocking while a bounded channel is full. kSent, or
  // kClosed with the value handed back.
  SendResult<T> send(T value) const {
    if (!core_)
      return SendResult<T>::refused(SendStatus::kClosed, std::move(value));
    return core_->send(std::move(value), true);
  }

  // Never blocks. kSent, kFull or kClosed; on failure the value is handed
  // back.
  SendResult<T> try_send(T value) const {
    if (!core_)
      return SendResult<T>::refused(SendStatus::kClosed, std::move(value));
    return core_->send(std::move(value), false);
  }

  // Never blocks: moves values[0..k) into the channel, k as many as fit, in
  // order and under one lock, waking the receiver once; returns k. The
  // values from k on stay in `values` (those before k are moved-from).
  // *refused is kSent when all went, else why the rest did not (kFull or
  // kClosed). Throws only std::bad_alloc, from the queue's growth; the
  // values moved before it stay queued.
  std::size_t try_send_many(std::vector<T>& values, SendStatus* refused) const {
    return send_some(values, refused, false);
  }

  // try_send_many without waking the receiver: for a receiver that looks
  // at least every so often, or a sender whose next send (which wakes it
  // for everything queued) comes soon. A wake costs the receiver a turn
  // for what may be one value.
  std::size_t try_send_many_quietly(std::vector<T>& values,
                                    SendStatus* refused) const {
    return send_some(values, refused, true);
  }

  // Queues every value of `values` in order (they are left moved-from),
  // blocking while a bounded channel is full; one lock and at most one
  // wake of the receiver per stretch that fits. Returns how many were
  // queued: all, or fewer once the channel closed (the rest stay in
  // `values` from that index on). Throws only std::bad_alloc, as send.
  std::size_t send_many(std::vector<T>& values) const {
    if (!core_) return 0;
    return core_->send_all(values);
  }

  // Names the Notify to wake when the receiver has drained the channel to
  // half its capacity (nullptr: none). Once a call with nullptr returns,
  // the old watcher is never touched again. No effect on an unbounded or
  // detached channel's senders beyond that.
  void watch_room(Notify* watcher) const {
    if (core_) core_->watch_room(watcher);
  }

  // True once sends can only fail (receiver closed or dropped).
  bool is_closed() const { return !core_ || core_->send_closed(); }

  // Room left now: capacity minus queued items (SIZE_MAX when unbounded, 0
  // when detached). A snapshot: the receiver may take items at once after.
  std::size_t free_slots() const {
    if (!core_) return 0;
    const std::size_t cap = core_->capacity();
    if (cap == 0) return SIZE_MAX;
    const std::size_t queued = core_->size();
    return queued >= cap ? 0 : cap - queued;
  }

 private:
  template <class U>
  friend Channel<U> unbounded_channel();
  template <class U>
  friend Result<Channel<U>> bounded_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<internal::ChannelCore<T>> core)
      : core_(std::move(core)) {}

  // try_send_many, waking the receiver unless `quietly`.
  std::size_t send_some(std::vector<T>& values, SendStatus* refused,
                        bool quietly) const {
    if (!core_) {
      *refused = values.empty() ? SendStatus::kSent : SendStatus::kClosed;
      return 0;
    }
    return core_->send_some(values, refused, quietly);
  }

  void reset() {
    if (core_) {
      core_->drop_sender();
      core_.reset();
    }
  }

  std::shared_ptr<internal::ChannelCore<T>> core_;
};

// The consumer's handle: move-only. Its methods are safe to call from any
// thread, but the channel is built for one consuming thread.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks for the next item; nullopt once closed and drained.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    RecvResult<T> r = core_->recv_one(true, nullptr);
    if (!r.ok()) return std::nullopt;
    return std::optional<T>(std::move(r).value());
  }

  // Never blocks: kReceived, kEmpty or kClosed.
  RecvResult<T> try_recv() {
    if (!core_) return RecvResult<T>(RecvStatus::kClosed);
    return core_->recv_one(false, nullptr);
  }

  // Waits up to the deadline: kReceived, kTimedOut or kClosed.
  RecvResult<T> recv_until(Deadline deadline) {
    if (!core_) return RecvResult<T>(RecvStatus::kClosed);
    return core_->recv_one(true, &deadline);
  }
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> d) {
    return recv_until(deadline_after(d));
  }

  // Batch forms: append up to `max` queued items to `out` under one lock.
  // kReceived means at least one was appended (the count is the growth of
  // `out`); otherwise the status says why none was, as for the single
  // forms. With max == 0 nothing is taken or waited for (kEmpty, or kClosed
  // once closed and drained). Throws only std::bad_alloc, taking nothing.
  RecvStatus recv_many(std::vector<T>& out, std::size_t max) {
    if (!core_) return RecvStatus::kClosed;
    return core_->recv_many(out, max, true, nullptr);
  }
  RecvStatus try_recv_many(std::vector<T>& out, std::size_t max) {
    if (!core_) return RecvStatus::kClosed;
    return core_->recv_many(out, max, false, nullptr);
  }
  RecvStatus recv_many_until(std::vector<T>& out, std::size_t max,
                             Deadline deadline) {
    if (!core_) return RecvStatus::kClosed;
    return core_->recv_many(out, max, true, &deadline);
  }
  template <class Rep, class Period>
  RecvStatus recv_many_for(std::vector<T>& out, std::size_t max,
                           std::chrono::duration<Rep, Period> d) {
    return recv_many_until(out, max, deadline_after(d));
  }

  // Refuses every later send; queued items stay receivable. Idempotent.
  void close() {
    if (core_) core_->close();
  }

  // True once no new item can arrive (closed, or every Sender dropped);
  // items may still be queued.
  bool is_closed() const { return !core_ || core_->recv_closed(); }

  // Names the Notify to wake on every send and when the channel closes
  // (nullptr: none), so that a consumer of several sources can wait on one
  // signal. Once a call with nullptr returns, the old watcher is never
  // touched again.
  void watch_items(Notify* watcher) const {
    if (core_) core_->watch_items(watcher);
  }

  // Items queued now.
  std::size_t size() const { return core_ ? core_->size() : 0; }
  // 0 for an unbounded channel.
  std::size_t capacity() const { return core_ ? core_->capacity() : 0; }

  // Senders waiting on a full channel now (tests).
  std::size_t TEST_blocked_senders() const {
    return core_ ? core_->blocked_senders() : 0;
  }

 private:
  template <class U>
  friend Channel<U> unbounded_channel();
  template <class U>
  friend Result<Channel<U>> bounded_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<internal::ChannelCore<T>> core)
      : core_(std::move(core)) {}

  void reset() {
    if (core_) {
      core_->drop_receiver();
      core_.reset();
    }
  }

  std::shared_ptr<internal::ChannelCore<T>> core_;
};

// A channel with no capacity limit: send never blocks. Cannot fail (beyond
// std::bad_alloc).
template <class T>
Channel<T> unbounded_channel() {
  auto core = std::make_shared<internal::ChannelCore<T>>(0);
  return Channel<T>{Sender<T>(core), Receiver<T>(core)};
}

// A channel holding at most `capacity` queued items. Fails with a config
// error when capacity is 0.
template <class T>
Result<Channel<T>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) {
    return CoreError::config("channel capacity must be at least 1");
  }
  auto core = std::make_shared<internal::ChannelCore<T>>(capacity);
  return Channel<T>{Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tovrin::sync
