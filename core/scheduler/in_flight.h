// SPDX-License-Identifier: Apache-2.0
// The in-flight table (every job sent to the pool and not yet finished, the
// per-task counts, the dispatches whose outcome the result handler is
// applying, and the last 1024 finished dispatches for late outcomes) and
// the lease table the worker pool reads. The dispatch path, the result
// handler and the timeout sweep meet here.
//
// A dispatch's record moves dispatched -> settling (an outcome reached the
// result handler) -> recent (it was applied, held or refused), node by
// node, so the moves allocate nothing. The timeout sweep judges a job of
// this worker by it: an attempt begins when its body begins (start, or
// begin for a runner that says itself when its body begins), so a job
// never started here is not timed out, one started is timed out from its
// start, one whose body returned (returned) is judged by its start and
// that return alone, and one whose outcome came first is left to that
// outcome (sweep_timeout marks the dispatch it fails; an outcome prepared
// after that is too late).
//
// Design: each table has its own mutex and the two are never held together;
// every operation takes its mutex once and does in-memory work only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/util/thread_annotations.h"

namespace tovrin::scheduler {

struct DispatchRecord {
  std::optional<std::int64_t> epoch;
  std::string task_name;
  std::string claim_owner;
  std::int32_t attempt = 0;
  // False only when the job's metadata cannot name a workflow node, so its
  // outcome needs no workflow bookkeeping (and no read of the job).
  bool maybe_workflow_step = true;
  // The pool runs the job as a coroutine (its async slots), not on a thread.
  bool coroutine = false;
  // The claim left the job's payload in the store (a large job): what
  // gives it back may have to write that payload again.
  bool payload_in_store = false;
  // The pool has started the job's attempt (InFlightTable::start or
  // begin), at `started_at_ms` (wall clock, as the store's times).
  bool started = false;
  std::int64_t started_at_ms = 0;
  // The gate let the job go to a runner that says itself when the body
  // begins (InFlightTable::hand_off); it has not said so yet. Neither the
  // stop nor a claim's move takes such a job from the pool: the runner may
  // be about to begin it, and the pool gives it back if it never does.
  bool handed_off = false;
  // The body returned at this instant (wall clock); its outcome follows
  // (InFlightTable::returned).
  std::optional<std::int64_t> returned_at_ms;
  // When the dispatch was tracked (the scheduler's monotonic clock, ms): a
  // job that waits long before its start may have been recovered by
  // another worker meanwhile.
  std::int64_t tracked_at_ms = 0;
  // The timeout sweep failed this attempt (InFlightTable::sweep_timeout):
  // an outcome of it that comes later is too late.
  bool swept = false;

  bool operator==(const DispatchRecord&) const = default;
};

inline constexpr std::size_t kRecentCapacity = 1024;

// The lease of a dispatch: the epoch as 8 big-endian bytes in URL-safe
// base64 without padding, always 11 characters. Cannot fail.
std::string encode_lease(std::int64_t epoch);

// The epoch of a lease encode_lease wrote; none for any other text (the
// check re-encodes, so exactly one text decodes to each epoch). Cannot fail.
std::optional<std::int64_t> decode_lease(std::string_view lease);

class InFlightTable {
 public:
  // What a removal found, whether the table was at `max_in_flight` before
  // it, and whether it lowered the table to half of `max_in_flight` (the
  // caller wakes the tick loop on either: a deep pool, such as a prefork
  // pool holding jobs for its children, is refilled before it runs dry).
  // `other_attempt`: the job is in flight under another epoch than the one
  // asked for; nothing was removed.
  struct Removed {
    std::optional<DispatchRecord> record;
    bool was_full = false;
    bool refill = false;
    bool other_attempt = false;
  };

  // What the timeout sweep may do with a Running job of this worker that
  // the store lists past its timeout counted from the claim.
  enum class SweepVerdict {
    kFail,       // no dispatch of it is known here: fail it as the store says
    kUnstarted,  // its body has not begun: not charged (it starts or goes back)
    kRunning,    // its body began within its timeout, or returned within
                 // it (its outcome is on its way)
    kSettling,   // an outcome of it came first and is being applied
    kTimedOut,   // its body ran past its timeout: marked swept, fail it
  };

  // Jobs in flight on threads and as coroutines.
  struct Lanes {
    std::size_t threads = 0;
    std::size_t coroutines = 0;
  };

  // Records a dispatch, replacing an earlier record of the job; forgets the
  // job's recent entry. Cannot fail.
  void track(const std::string& job_id, DispatchRecord record) EXCLUDES(mu_);
  // Removes a finished dispatch and keeps its record in `recent`.
  Removed finish(const std::string& job_id,
                 std::optional<std::uint64_t> max_in_flight) EXCLUDES(mu_);
  // finish for each job in order, under one acquisition of the mutex. With
  // `epochs` (one per job), a job whose dispatch carries another epoch than
  // the one given for it stays in flight and is reported `other_attempt`.
  // With `settling` the records wait among the outcomes under way until
  // settled() (the result handler's), else they go to `recent` at once.
  std::vector<Removed> finish_many(
      const std::vector<std::string>& job_ids,
      std::optional<std::uint64_t> max_in_flight,
      const std::vector<std::optional<std::int64_t>>* epochs = nullptr,
      bool settling = false) EXCLUDES(mu_);
  // The outcomes of these jobs that finish_many left settling were
  // applied, held or refused: their records go to `recent`. Ids not
  // settling are skipped. Cannot fail.
  void settled(const std::vector<std::string>& job_ids) EXCLUDES(mu_);
  // The start gate. A pool about to start a job asks here first, right
  // before its body begins: true (the job's dispatch is marked started at
  // `now_ms`) while the job is in flight and the gate is open; false once
  // the gate is closed (a stop has begun) or the job is no longer in flight
  // (given back, superseded), when it must not start. Cannot fail.
  bool start(const std::string& job_id, std::int64_t now_ms) EXCLUDES(mu_);
  // The start gate for a job going to a runner that says itself when its
  // body begins (a prefork child): true (the dispatch is marked handed off,
  // not started) while the job is in flight and the gate is open; false as
  // for start. Cannot fail.
  bool hand_off(const std::string& job_id) EXCLUDES(mu_);
  // The runner says the job's body began at `now_ms`: the attempt counts
  // from here, whether or not the gate has closed since the hand-off (the
  // body runs). False when the job is no longer in flight. Cannot fail.
  bool begin(const std::string& job_id, std::int64_t now_ms) EXCLUDES(mu_);
  // The job's body returned at `now_ms`; its outcome follows (what encodes,
  // queues and stores it is no part of the body's time). Nothing for a job
  // not in flight or not started. Cannot fail.
  void returned(const std::string& job_id, std::int64_t now_ms) EXCLUDES(mu_);
  // The timeout sweep's look at a job it found Running past `timeout_ms`
  // since its claim, at `now_ms`: kTimedOut marks the dispatch swept, so an
  // outcome prepared after it is too late. Cannot fail.
  SweepVerdict sweep_timeout(const std::string& job_id,
                             std::int64_t timeout_ms, std::int64_t now_ms)
      EXCLUDES(mu_);
  // The pool gives these jobs back: their bodies never began, whatever the
  // gate let through (start, hand_off). Their dispatches in flight are
  // unstarted again, so a stop's close_starts lists them. Cannot fail.
  void unstart(std::span<const std::string> job_ids) EXCLUDES(mu_);
  // Clears the swept mark of the job's dispatch while it is in flight.
  void unsweep(const std::string& job_id) EXCLUDES(mu_);
  // Whether the job is in flight here (dispatched, its outcome not come).
  bool dispatched(const std::string& job_id) const EXCLUDES(mu_);
  // When the job's dispatch in flight was tracked (DispatchRecord::
  // tracked_at_ms); none when it is not in flight. Copies nothing.
  std::optional<std::int64_t> tracked_at(const std::string& job_id) const
      EXCLUDES(mu_);
  // Closes the gate for good: no job starts from now on. The jobs in
  // flight that never started, with their records, are returned: they
  // will not start here (a job handed off is not among them: its pool
  // gives it back if its body never begins). Cannot fail.
  std::vector<std::pair<std::string, DispatchRecord>> close_starts()
      EXCLUDES(mu_);
  // close_starts without the list. Cannot fail.
  void stop_starts() EXCLUDES(mu_);
  // Moves an unstarted dispatch to the claim `owner` and `epoch` it was
  // moved to in the store, while it is still in flight under `old_epoch`,
  // neither started nor handed off (false: nothing changed). Cannot fail.
  bool move_claim(const std::string& job_id,
                  std::optional<std::int64_t> old_epoch,
                  const std::string& owner, std::optional<std::int64_t> epoch)
      EXCLUDES(mu_);
  // Forgets a dispatch whose send failed, from `dispatched` and `recent`.
  void forget(const std::string& job_id) EXCLUDES(mu_);
  // The job's record in `dispatched`, else among the outcomes settling,
  // else in `recent`.
  std::optional<DispatchRecord> find(const std::string& job_id) const
      EXCLUDES(mu_);

  std::size_t in_flight() const EXCLUDES(mu_);
  Lanes lanes() const EXCLUDES(mu_);
  std::uint64_t per_task(const std::string& task_name) const EXCLUDES(mu_);
  std::size_t recent_size() const EXCLUDES(mu_);
  bool in_recent(const std::string& job_id) const EXCLUDES(mu_);

 private:
  void remove_dispatched(const std::string& job_id,
                         std::optional<DispatchRecord>* out) REQUIRES(mu_);
  Removed finish_locked(const std::string& job_id,
                        std::optional<std::uint64_t> max_in_flight,
                        std::optional<std::int64_t> epoch, bool settling)
      REQUIRES(mu_);
  using Records = std::unordered_map<std::string, DispatchRecord>;
  // Puts a finished dispatch's node into `recent`, evicting the oldest.
  void remember(Records::node_type node) REQUIRES(mu_);

  mutable Mutex mu_;
  Records dispatched_ GUARDED_BY(mu_);
  // Finished dispatches whose outcome the result handler is applying.
  Records settling_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::uint64_t> per_task_ GUARDED_BY(mu_);
  std::size_t coroutines_ GUARDED_BY(mu_) = 0;  // of dispatched_
  bool starts_closed_ GUARDED_BY(mu_) = false;
  Records recent_ GUARDED_BY(mu_);
  // The ids of `recent_` oldest first, as a ring of kRecentCapacity slots
  // (an empty slot: the entry was forgotten or tracked again). The slots
  // and the evicted entry's node are reused, so a finish allocates nothing
  // once the ring is full.
  std::vector<std::string> recent_order_ GUARDED_BY(mu_) =
      std::vector<std::string>(kRecentCapacity);
  std::size_t recent_next_ GUARDED_BY(mu_) = 0;
};

// job id -> lease text, read by the worker pool.
class LeaseTable {
 public:
  void insert(const std::string& job_id, std::string lease) EXCLUDES(mu_);
  void remove(const std::string& job_id) EXCLUDES(mu_);
  // Removes the entry only while it equals `lease` (a newer dispatch of the
  // same job keeps its own).
  void remove_if_equal(const std::string& job_id, const std::string& lease)
      EXCLUDES(mu_);
  // remove_if_equal for each (job id, lease), under one acquisition.
  void remove_each_if_equal(
      const std::vector<std::pair<const std::string*, std::string>>& entries)
      EXCLUDES(mu_);
  std::optional<std::string> get(const std::string& job_id) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::string> leases_ GUARDED_BY(mu_);
};

}  // namespace tovrin::scheduler
