// SPDX-License-Identifier: Apache-2.0
// The scheduler's state, set-up, run entry, tick loop and in-flight
// bookkeeping. The poller lives in poller.cc, the gates in dispatch_rate.cc.
#include "core/scheduler/scheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/storage/storage.h"
#include "core/sync/thread_name.h"

namespace tovrin::scheduler {

SchedulerStorage SchedulerStorage::of(const storage::Storage& storage) {
  const std::shared_ptr<const storage::Backend>& b = storage.shared();
  return SchedulerStorage{
      std::shared_ptr<const storage::JobStore>(b, b.get()),
      std::shared_ptr<const storage::ClaimStore>(b, b.get()),
      std::shared_ptr<const storage::CoordinationStore>(b, b.get()),
      std::shared_ptr<const storage::HistoryStore>(b, b.get()),
      std::shared_ptr<storage::StoreReach>(b, &b->reach())};
}

std::int64_t SteadyMillisClock::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

template <class T, class D>
std::shared_ptr<T> or_default(std::shared_ptr<T> given) {
  if (given) return given;
  return std::make_shared<D>();
}

SchedulerStorage with_reach(SchedulerStorage storage) {
  if (!storage.reach) storage.reach = std::make_shared<storage::StoreReach>();
  return storage;
}

}  // namespace

Scheduler::Scheduler(SchedulerStorage storage, std::vector<std::string> queues,
                     SchedulerConfig config, std::optional<std::string> ns,
                     std::string_view worker_id, SchedulerEnv env)
    : storage_(with_reach(std::move(storage))),
      queues_(std::move(queues)),
      config_(normalized(std::move(config))),
      ns_(std::move(ns)),
      claim_owner_((config_.reap_interval == 0 ? kUnsweptClaimOwnerPrefix
                                               : kClaimOwnerPrefix) +
                   std::string(worker_id)),
      clock_(or_default<const Clock, SystemClock>(std::move(env.clock))),
      monotonic_(
          or_default<const Clock, SteadyMillisClock>(std::move(env.monotonic))),
      random_(env.random ? std::move(env.random) : default_random_source()),
      claim_ahead_(config_.claim_ahead,
                   config_.pool_slots ? config_.pool_slots->threads
                                      : config_.max_in_flight.value_or(1),
                   config_.pool_slots ? config_.pool_slots->coroutines : 0),
      breakers_(storage_.coordination, clock_) {
  MutexLock lock(paused_mu_);
  paused_refreshed_at_ = monotonic_->now_ms();
}

Status Scheduler::register_task(const std::string& name, TaskConfig config) {
  TOVRIN_TRY(check_task_config(config));
  if (config.max_in_flight_per_task && *config.max_in_flight_per_task < 1) {
    config.max_in_flight_per_task = 1;
  }
  if (config.circuit_breaker) {
    Status created = breakers_.get_or_create(name, *config.circuit_breaker);
    if (!created.ok()) {
      TOVRIN_LOG_ERROR(kSchedulerTarget,
                       "failed to register circuit breaker for " + name + ": " +
                           created.error().message());
    }
  }
  task_configs_.insert_or_assign(name, std::move(config));
  return ok_status();
}

void Scheduler::set_queue_config(const std::string& queue, QueueConfig config) {
  queue_configs_.insert_or_assign(queue, std::move(config));
}

Status Scheduler::set_codel_settings(const std::string& queue,
                                     CodelSettings settings) {
  TOVRIN_TRY(check_codel_settings(settings));
  codel_settings_.insert_or_assign(queue, settings);
  return ok_status();
}

void Scheduler::set_lifo(const std::string& queue) { lifo_queues_[queue] = 1; }

void Scheduler::set_coroutine_tasks(std::vector<std::string> names) {
  MutexLock lock(coroutine_mu_);
  for (std::string& name : names) coroutine_tasks_.insert(std::move(name));
  has_coroutines_.store(!coroutine_tasks_.empty());
  if (!coroutine_tasks_.empty()) claim_ahead_.count_coroutines();
}

void Scheduler::note_coroutine_task(const std::string& name) {
  {
    MutexLock lock(coroutine_mu_);
    coroutine_tasks_.insert(name);
  }
  has_coroutines_.store(true);
  claim_ahead_.count_coroutines();
}

void Scheduler::set_claim_gate(std::function<bool()> open) {
  claim_gate_ = std::move(open);
}

void Scheduler::set_maintenance(std::function<bool()> pass) {
  maintenance_ = std::move(pass);
}

void Scheduler::stop() {
  stop_requested_.store(true, std::memory_order_release);
  wake_.notify_one();
}

void Scheduler::wake() { wake_.notify_one(); }

void Scheduler::set_stop_deadline(
    std::chrono::steady_clock::time_point deadline) {
  stop_deadline_.store(storage::steady_ns(deadline), std::memory_order_release);
}

Status Scheduler::run(sync::Sender<Job> dispatch,
                      std::function<void()> pool_driver) {
  auto guarded = [](const char* what, auto&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      TOVRIN_LOG_ERROR(
          kSchedulerTarget,
          std::string(what) + " ended by an exception: " + e.what());
    } catch (...) {
      TOVRIN_LOG_ERROR(kSchedulerTarget,
                       std::string(what) + " ended by an exception");
    }
  };
  std::thread tick;
  try {
    tick = std::thread([this, guarded, tx = std::move(dispatch)]() mutable {
      sync::set_current_thread_name("tovrin-tick");
      guarded("tick loop", [&] { tick_loop(std::move(tx)); });
    });
  } catch (const std::system_error& e) {
    return CoreError::scheduler(std::string("cannot start the tick loop: ") +
                                e.what());
  }
  std::thread pool;
  try {
    pool = std::thread([this, guarded, driver = std::move(pool_driver)] {
      sync::set_current_thread_name("tovrin-pool-drv");
      guarded("pool driver", [&] {
        if (driver) driver();
      });
      // A pool that ended by itself (it could run nothing) takes no more
      // jobs: claiming would only strand them.
      stop();
    });
  } catch (const std::system_error& e) {
    stop();
    tick.join();
    return CoreError::scheduler(std::string("cannot start the pool driver: ") +
                                e.what());
  }
  tick.join();
  pool.join();
  return ok_status();
}

void Scheduler::tick_loop(sync::Sender<Job> dispatch) {
  const storage::StorageWaitBound bounded(stop_deadline_);
  const std::chrono::milliseconds base = config_.poll_interval;
  // A base above the ceiling is lowered to it by the first idle turn.
  const std::chrono::milliseconds ceiling = kMaxIdlePollInterval;
  std::chrono::milliseconds interval = base;
  // The first turn polls at once: a worker started on a full queue should
  // not sit out a poll interval before its first claim.
  bool cut_short = true;
  auto stopping = [this] {
    return stop_requested_.load(std::memory_order_acquire);
  };
  // A turn that stopped at a full dispatch channel goes on as soon as the
  // pool has taken half of it, rather than a poll interval later: with a
  // short channel the interval would otherwise cap the dispatch rate.
  dispatch.watch_room(&wake_);
  while (!stopping()) {
    if (!cut_short) wake_.wait_for(interval);
    if (stopping()) break;
    bool did = false;
    int passes = 0;
    cut_short = false;
    while (!stopping()) {
      if (passes == kMaxPassesPerTurn) {
        cut_short = true;
        break;
      }
      ++passes;
      if (!poll_once(dispatch)) break;
      did = true;
    }
    const bool maintained = maintenance_ ? maintenance_() : false;
    if (did || maintained) {
      interval = base;
    } else {
      interval = std::min(interval * 2, ceiling);
    }
  }
  dispatch.watch_room(nullptr);
  // `dispatch` is released here: the channel closes once no sender is left.
}

bool Scheduler::is_idle() const {
  return config_.max_in_flight && in_flight_.in_flight() == 0 &&
         held_.size() == 0;
}

std::optional<std::uint64_t> Scheduler::in_flight_limit() const {
  if (!config_.max_in_flight) return std::nullopt;
  return *config_.max_in_flight + claim_ahead_.now();
}

std::optional<Scheduler::Room> Scheduler::room() const {
  const std::optional<std::uint64_t> limit = in_flight_limit();
  if (!limit) return std::nullopt;
  auto less = [](std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
  };
  const InFlightTable::Lanes lanes = in_flight_.lanes();
  const std::uint64_t n = lanes.threads + lanes.coroutines;
  const std::uint64_t ahead = less(*limit, *config_.max_in_flight);
  const std::uint64_t room = less(*limit, n);
  if (!config_.pool_slots) {
    return Room{room, less(*config_.max_in_flight, n), ahead};
  }
  // Jobs beyond the slots of their kind wait unstarted; together they stay
  // within the claim-ahead, whatever kind the next claimed jobs turn out
  // to be.
  const SchedulerConfig::PoolSlots& slots = *config_.pool_slots;
  std::uint64_t free = less(slots.threads, lanes.threads);
  std::uint64_t waiting = less(lanes.threads, slots.threads);
  if (slots.coroutines > 0 && has_coroutines_.load()) {
    free = std::min(free, less(slots.coroutines, lanes.coroutines));
    waiting += less(lanes.coroutines, slots.coroutines);
  }
  return Room{std::min(room, free + less(ahead, waiting)), free, ahead};
}

std::optional<std::uint64_t> Scheduler::claimable() const {
  const std::optional<Room> r = room();
  if (!r) return std::nullopt;
  // Every slot busy and more than half the claim-ahead still waiting: the
  // pool has work for a while, and a batch claim now would take only the
  // few jobs that have started since. The claim comes once half has
  // started, and takes half the claim-ahead at once. (Claims of one job at
  // a time gain nothing by waiting.)
  if (config_.batch_size > 1 && r->free == 0 && 2 * r->capacity < r->ahead) {
    return 0;
  }
  return r->capacity;
}

std::optional<std::uint64_t> Scheduler::claim_room() {
  // Marked before the look: a job that ends between the two then wakes the
  // loop rather than leaving it to wait out its interval.
  starved_.store(true);
  const std::optional<std::uint64_t> room = claimable();
  if (!room || *room > 0) starved_.store(false);
  return room;
}

void Scheduler::track_dispatch(const std::string& job_id,
                               const std::string& task_name,
                               std::int32_t attempt,
                               std::optional<std::int64_t> epoch,
                               bool maybe_workflow_step) {
  bool coroutine = false;
  if (has_coroutines_.load()) {
    MutexLock lock(coroutine_mu_);
    coroutine = coroutine_tasks_.count(task_name) > 0;
  }
  in_flight_.track(job_id, DispatchRecord{epoch, task_name, claim_owner_,
                                          attempt, maybe_workflow_step,
                                          coroutine});
  if (epoch) leases_.insert(job_id, encode_lease(*epoch));
}

std::optional<DispatchRecord> Scheduler::track_result(
    const std::string& job_id) {
  const std::vector<std::string> one{job_id};
  return std::move(track_results(one).front());
}

std::vector<std::optional<DispatchRecord>> Scheduler::track_results(
    const std::vector<std::string>& job_ids) {
  std::vector<InFlightTable::Removed> removed = track_removals(job_ids, {});
  std::vector<std::optional<DispatchRecord>> records;
  records.reserve(removed.size());
  for (InFlightTable::Removed& r : removed) records.push_back(std::move(r.record));
  return records;
}

std::vector<InFlightTable::Removed> Scheduler::track_removals(
    const std::vector<std::string>& job_ids,
    const std::vector<std::optional<std::int64_t>>& epochs) {
  std::vector<InFlightTable::Removed> removed = in_flight_.finish_many(
      job_ids, in_flight_limit(), epochs.empty() ? nullptr : &epochs);
  std::vector<std::pair<const std::string*, std::string>> leases;
  bool wake = false;
  bool freed = false;
  for (std::size_t i = 0; i < removed.size(); ++i) {
    const InFlightTable::Removed& r = removed[i];
    if (r.record && r.record->epoch) {
      leases.emplace_back(&job_ids[i], encode_lease(*r.record->epoch));
    }
    freed = freed || r.record.has_value();
    wake = wake || ((r.was_full || r.refill) && r.record);
  }
  // A pass that found no capacity claimed nothing and is waiting out its
  // interval: the jobs that ended here make room, so it goes on now. With
  // slots by kind the table as a whole is rarely full, so this is what
  // wakes it there; and the limit itself may have moved since that pass
  // (the claim-ahead has just seen these jobs' attempts).
  if (freed && starved_.load()) {
    const std::optional<std::uint64_t> now = claimable();
    if ((!now || *now > 0) && starved_.exchange(false)) wake = true;
  }
  if (!leases.empty()) leases_.remove_each_if_equal(leases);
  if (wake) wake_.notify_one();
  return removed;
}

void Scheduler::untrack_dispatch(const std::string& job_id) {
  in_flight_.forget(job_id);
  leases_.remove(job_id);
}

std::optional<CodelState> Scheduler::TEST_codel_state(
    const std::string& queue) {
  MutexLock lock(codel_mu_);
  auto it = codel_state_.find(queue);
  if (it == codel_state_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovrin::scheduler
