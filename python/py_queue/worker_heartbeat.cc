// SPDX-License-Identifier: Apache-2.0
#include "python/py_queue/worker_heartbeat.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/storage/worker_reaper.h"
#include "core/sync/thread_name.h"

namespace tovrin::py {

namespace {
constexpr const char* kTarget = "_tovrin::py_queue::worker";
}  // namespace

WorkerHeartbeat::WorkerHeartbeat(storage::Storage storage,
                                 std::string worker_id,
                                 std::shared_ptr<LiveWorker> live)
    : storage_(std::move(storage)),
      worker_id_(std::move(worker_id)),
      live_(std::move(live)),
      thread_([this] { run(); }) {}

WorkerHeartbeat::~WorkerHeartbeat() {
  give_up_by(std::chrono::steady_clock::now());
  stopping_.store(true, std::memory_order_release);
  wake_.notify_one();
  thread_.join();
}

void WorkerHeartbeat::give_up_by(std::chrono::steady_clock::time_point at) {
  const std::int64_t ns = storage::steady_ns(at);
  std::int64_t was = give_up_at_.load(std::memory_order_relaxed);
  while (ns < was && !give_up_at_.compare_exchange_weak(
                         was, ns, std::memory_order_release,
                         std::memory_order_relaxed)) {
  }
}

void WorkerHeartbeat::run() {
  sync::set_current_thread_name("tovrin-heartbeat");
  const storage::StorageWaitBound bounded(give_up_at_);
  for (;;) {
    // The interval is read at each wait: a test may shorten it.
    wake_.wait_for(
        std::chrono::milliseconds(storage::worker_heartbeat_interval_ms()));
    if (stopping_.load(std::memory_order_acquire)) return;
    // A row reaped during a stall is written again from the registration.
    Status beat = live_->beat(
        [&](const storage::WorkerRegistration& row) {
          return storage_->renew_worker(row, std::nullopt);
        },
        [&] { return storage_->worker_heartbeat(worker_id_, std::nullopt); });
    if (!beat.ok()) {
      TOVRIN_LOG_STORE_ERROR(storage_->reach(), log::Level::kWarn, kTarget,
                             beat.error(),
                             "worker heartbeat failed: " +
                                 beat.error().message());
      continue;
    }
    storage_->reach().reached();
    // Others are judged by their heartbeats only once this worker's have
    // reached the store for a whole window (after an outage, every
    // heartbeat is old and the others are about to beat again).
    if (live_->steady_for(monotonic_ms(), storage::worker_dead_after_ms())) {
      storage::reap_dead_workers(*storage_, worker_id_, &storage_->reach());
    }
  }
}

}  // namespace tovrin::py
