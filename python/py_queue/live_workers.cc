// SPDX-License-Identifier: Apache-2.0
#include "python/py_queue/live_workers.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tovrin::py {

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Status LiveWorker::beat(
    const std::function<Status(const storage::WorkerRegistration&)>& renew,
    const std::function<Status()>& plain) {
  MutexLock lock(beat_mu_);
  if (stopped_) return plain();
  // The instant before the write: a renewal that stalled on its way wrote
  // a timestamp at least this old, and the gate must not count it younger.
  const std::int64_t started = monotonic_ms();
  Status done = renew(row_);
  if (done.ok()) advance(started);
  return done;
}

void LiveWorker::registered(std::int64_t started_ms) {
  advance(started_ms);
}

void LiveWorker::advance(std::int64_t at_ms) {
  // Never 0, which means "no heartbeat yet".
  const std::int64_t at = std::max<std::int64_t>(at_ms, 1);
  std::int64_t last = last_beat_ms_.load();
  while (last < at && !last_beat_ms_.compare_exchange_weak(last, at)) {
  }
  // Beats of one worker come from one thread at a time (the registration,
  // then the heartbeat's), so these two reads and the write do not race.
  if (last == 0 || at - last > stale_after_ms_.load()) {
    steady_since_ms_.store(at);
  }
}

void LiveWorker::stop() {
  MutexLock lock(beat_mu_);
  stopped_ = true;
}

bool LiveWorker::steady_for(std::int64_t now_ms, std::int64_t window_ms) const {
  const std::int64_t since = steady_since_ms_.load();
  if (since == 0) return false;
  const std::int64_t last = last_beat_ms_.load();
  return now_ms - last <= stale_after_ms_.load() && now_ms - since >= window_ms;
}

bool LiveWorker::fresh(std::int64_t now_ms) const {
  const std::int64_t last = last_beat_ms_.load();
  return last == 0 || now_ms - last <= stale_after_ms_.load();
}

std::shared_ptr<LiveWorker> LiveWorkers::add(storage::WorkerRegistration row) {
  std::string id = row.worker_id;
  auto worker = std::make_shared<LiveWorker>(std::move(row));
  MutexLock lock(mu_);
  workers_.insert_or_assign(std::move(id), worker);
  return worker;
}

void LiveWorkers::remove(const std::string& worker_id,
                         const std::shared_ptr<LiveWorker>& worker) {
  MutexLock lock(mu_);
  auto it = workers_.find(worker_id);
  if (it != workers_.end() && it->second == worker) workers_.erase(it);
}

std::shared_ptr<LiveWorker> LiveWorkers::find(const std::string& worker_id) const {
  MutexLock lock(mu_);
  auto it = workers_.find(worker_id);
  return it == workers_.end() ? nullptr : it->second;
}

}  // namespace tovrin::py
