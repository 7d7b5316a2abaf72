// SPDX-License-Identifier: Apache-2.0
// The workers a PyQueue runs in this process, by worker id: the row each
// registered, so that its heartbeat can write the row again when another
// worker reaped it during a stall, and the instant of its last heartbeat
// that the store took, so that a worker whose heartbeat has gone stale
// stops claiming (others may already count it dead and take its claims).
//
// THREAD SAFETY: mu_ guards the map. Each worker's beat_mu_ orders its
// heartbeats against its stop (a heartbeat never writes the row again
// after the run removed it); it is held across the heartbeat's storage
// call, never with mu_ and never while waiting for the GIL.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/result.h"
#include "core/storage/side_records.h"
#include "core/util/thread_annotations.h"

namespace tovrin::py {

class LiveWorker {
 public:
  explicit LiveWorker(storage::WorkerRegistration row) : row_(std::move(row)) {}

  // Runs the heartbeat: `renew` with the row while the run lives,
  // `plain` once it stopped. Records, for a heartbeat that succeeded, the
  // instant it began. Without the GIL.
  Status beat(const std::function<Status(const storage::WorkerRegistration&)>& renew,
              const std::function<Status()>& plain) EXCLUDES(beat_mu_);
  // The run's registration, begun at monotonic `started_ms`, reached the
  // store: it counts as the first heartbeat.
  void registered(std::int64_t started_ms);
  // How old its last heartbeat may be before the worker counts as stale
  // (no claims), and the gap after which the next one starts a new steady
  // run. Before the first beat; until set, never stale.
  void set_stale_after(std::int64_t ms) { stale_after_ms_.store(ms); }
  // The run stops: no heartbeat writes its row again after this returns.
  void stop() EXCLUDES(beat_mu_);
  // Whether the worker may claim at monotonic `now_ms`: yes before it is
  // registered, then while its registration or last successful heartbeat
  // is at most the stale-after time old.
  bool fresh(std::int64_t now_ms) const;
  // Whether its heartbeats have reached the store, none more than the
  // stale-after time after the one before, for at least `window_ms` up to
  // `now_ms`. After an outage every worker's heartbeat is old, its own
  // included: a worker judges the others dead by theirs only once they
  // have all had a window's time to beat again.
  bool steady_for(std::int64_t now_ms, std::int64_t window_ms) const;

 private:
  const storage::WorkerRegistration row_;
  Mutex beat_mu_;
  bool stopped_ GUARDED_BY(beat_mu_) = false;
  // Moves the last heartbeat's instant forward to `at_ms`, never back; a
  // beat after a gap longer than the stale-after time starts a new steady
  // run.
  void advance(std::int64_t at_ms);

  std::atomic<std::int64_t> last_beat_ms_{0};  // monotonic; 0: none yet
  // The first beat of the current run of beats (monotonic; 0: none yet).
  std::atomic<std::int64_t> steady_since_ms_{0};
  std::atomic<std::int64_t> stale_after_ms_{INT64_MAX};
};

class LiveWorkers {
 public:
  // Registers a run under its row's worker id (replacing one of that id).
  std::shared_ptr<LiveWorker> add(storage::WorkerRegistration row) EXCLUDES(mu_);
  // Forgets the run, if `worker` is still the one under its id.
  void remove(const std::string& worker_id,
              const std::shared_ptr<LiveWorker>& worker) EXCLUDES(mu_);
  std::shared_ptr<LiveWorker> find(const std::string& worker_id) const
      EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<LiveWorker>> workers_
      GUARDED_BY(mu_);
};

// The monotonic clock the freshness checks use, in milliseconds.
std::int64_t monotonic_ms();

}  // namespace tovrin::py
