// SPDX-License-Identifier: Apache-2.0
// A thread's bound on how long its storage calls wait: for a lock another
// writer holds (SQLite's write lock, a PostgreSQL table lock, which another
// process may keep for as long as it likes), for a pooled connection, for
// a server's reply or for a connection to open. A worker that stops gives
// its storage calls until the end of its drain budget, and not the store's
// full patience: the stop is then bounded by the budget whatever another
// process or the server does.
//
// The bound is an instant another thread may move: every wait under a
// scope looks at it again at least every kBoundLook, so a wait begun before
// the stop learns of the stop's deadline when the stop begins. A thread
// with no scope has no bound to look at, and waits for its deadline.
//
// THREAD SAFETY: the bound is the calling thread's own; the instant it
// points at may be moved by any thread (it is read at each check).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace tovrin::storage {

// An instant on the steady clock, in nanoseconds since its epoch, that
// another thread may move: kNoStorageWaitBound for none.
using StorageWaitInstant = std::atomic<std::int64_t>;
inline constexpr std::int64_t kNoStorageWaitBound =
    std::numeric_limits<std::int64_t>::max();

std::int64_t steady_ns(std::chrono::steady_clock::time_point at);

class StorageWaitBound {
 public:
  // While alive, the calling thread's storage waits end by `until`.
  // Scopes nest; the inner one holds until it ends.
  explicit StorageWaitBound(const StorageWaitInstant& until);
  ~StorageWaitBound();
  StorageWaitBound(const StorageWaitBound&) = delete;
  StorageWaitBound& operator=(const StorageWaitBound&) = delete;

 private:
  const StorageWaitInstant* previous_;
};

// While alive, what the calling thread's waits do at their bound to end
// what they started (a PostgreSQL statement's cancel) ends by the bound
// too, with no grace past it: for writes whose bound is all the time they
// have. Scopes nest.
class NoGracePastBound {
 public:
  NoGracePastBound();
  ~NoGracePastBound();
  NoGracePastBound(const NoGracePastBound&) = delete;
  NoGracePastBound& operator=(const NoGracePastBound&) = delete;

 private:
  bool previous_;
};

// Whether a NoGracePastBound scope is open on the calling thread. Cannot
// fail.
bool no_grace_past_bound();

// While alive, the calling thread's waits for a server's answer end
// `patience` after the scope began, when the thread's bound does not end
// them first: for a call whose answer may be held back for ever while the
// server is healthy (a proxy that holds large replies, a link gone silent,
// which TCP gives up on after hours), and for which a retry is safe (a
// read). At that end a wait does what it does at the bound (a PostgreSQL
// statement is cancelled, its socket shut when no answer follows within
// the cancel's grace), and ran_out() then says so. The waits of a
// PostgreSQL connection keep to it; SQLite has no server to wait for, and
// a Redis call has a reply bound of its own. Scopes nest: the inner one
// holds until it ends.
class ReplyPatience {
 public:
  explicit ReplyPatience(std::chrono::milliseconds patience);
  ~ReplyPatience();
  ReplyPatience(const ReplyPatience&) = delete;
  ReplyPatience& operator=(const ReplyPatience&) = delete;

  // Whether a wait under this scope ended at its end (reply_wait_ended).
  bool ran_out() const { return ran_out_; }

 private:
  friend std::optional<std::chrono::steady_clock::time_point>
  reply_wait_bound();
  friend void reply_wait_ended();

  ReplyPatience* previous_;
  std::chrono::steady_clock::time_point until_;
  bool ran_out_ = false;
};

// The instant the calling thread's waits for a server's answer end by: its
// storage wait bound, or a ReplyPatience's end when that comes first.
// Cannot fail.
std::optional<std::chrono::steady_clock::time_point> reply_wait_bound();

// Told by a wait that ended at reply_wait_bound(): when that was the
// patience's end, not the thread's bound, the scope ran out. Cannot fail.
void reply_wait_ended();

// The instant the calling thread's storage waits must end by, if
// bounded now. Cannot fail.
std::optional<std::chrono::steady_clock::time_point> storage_wait_bound();

// Whether the calling thread's bound (a stopping worker's deadline) has
// passed. Cannot fail.
bool storage_wait_bound_passed();

// `patience` from now, or the thread's bound when that comes first.
std::chrono::steady_clock::time_point storage_wait_deadline(
    std::chrono::steady_clock::duration patience);
// Whether a wait that began with storage_wait_deadline's `deadline` is over:
// the deadline passed, or the thread's bound (which another thread may
// have brought forward since) did.
bool storage_wait_over(std::chrono::steady_clock::time_point deadline);

// How long a wait blocks at most before it looks at the bound again.
inline constexpr std::chrono::milliseconds kBoundLook{20};
// When a wait that ends by `deadline` wakes next: under a StorageWaitBound
// scope, kBoundLook from now or `deadline` when that comes first; with no
// scope, `deadline` (no bound can come mid-wait).
std::chrono::steady_clock::time_point next_bound_look(
    std::chrono::steady_clock::time_point deadline);

enum class FdWait { kReady, kOver, kFailed };
// Waits until `fd` is ready for `events` (poll(2) flags; an error or a
// hang-up counts as ready, for the read that follows to report it):
// kReady; kOver once storage_wait_over(deadline); kFailed when poll fails
// (errno tells why).
FdWait wait_for_fd(int fd, short events,
                   std::chrono::steady_clock::time_point deadline);

}  // namespace tovrin::storage
