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
  // A slot that comes up (a prefork child that said hello) is claimed for
  // at once.
  claim_ahead_.set_wake(&wake_);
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
  coroutine_version_.fetch_add(1);
  has_coroutines_.store(!coroutine_tasks_.empty());
  if (!coroutine_tasks_.empty()) claim_ahead_.count_coroutines();
}

void Scheduler::note_coroutine_task(const std::string& name) {
  {
    MutexLock lock(coroutine_mu_);
    if (!coroutine_tasks_.insert(name).second) return;
    coroutine_version_.fetch_add(1);
  }
  has_coroutines_.store(true);
  claim_ahead_.count_coroutines();
}

const storage::TaskFilter& Scheduler::lane_tasks(Lane lane) {
  if (coroutine_version_.load() != filters_version_) {
    MutexLock lock(coroutine_mu_);
    std::vector<std::string> names(coroutine_tasks_.begin(),
                                   coroutine_tasks_.end());
    lane_filters_[lane_index(Lane::kThreads)] =
        storage::TaskFilter::of(names, false);
    lane_filters_[lane_index(Lane::kCoroutines)] =
        storage::TaskFilter::of(std::move(names), true);
    filters_version_ = coroutine_version_.load();
  }
  return lane_filters_[lane_index(lane)];
}

bool Scheduler::lane_open(Lane lane, std::uint64_t room) const {
  return room > 0 && monotonic_->now_ms() >= lane_dry_until_[lane_index(lane)];
}

void Scheduler::lane_found_nothing(Lane lane) {
  lane_dry_until_[lane_index(lane)] =
      sat_add(monotonic_->now_ms(), kMaxIdlePollInterval.count());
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
  // Only ever brought forward: two threads may begin a stop (a signal's
  // watch and the run's own thread).
  const std::int64_t at = storage::steady_ns(deadline);
  std::int64_t seen = stop_deadline_.load(std::memory_order_acquire);
  while (at < seen && !stop_deadline_.compare_exchange_weak(
                          seen, at, std::memory_order_acq_rel)) {
  }
  // No body starts once the stop has begun.
  in_flight_.stop_starts();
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
  {
    MutexLock lock(stop_marks_mu_);
    marks_to_come_ = true;
  }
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
  auto doing = [this](const char* what, auto&& work) {
    tick_work_.store(what, std::memory_order_release);
    const auto done = work();
    tick_work_.store(nullptr, std::memory_order_release);
    return done;
  };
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
      if (!doing("a claim", [&] { return poll_once(dispatch); })) break;
      did = true;
    }
    const bool maintained =
        maintenance_ ? doing("a sweep or cleanup pass", maintenance_) : false;
    if (did || maintained) {
      interval = base;
    } else {
      interval = std::min(interval * 2, ceiling);
    }
  }
  dispatch.watch_room(nullptr);
  // Decided under the lock a give-back decides under: one that left its
  // jobs to the marks found the deadline set, and so does this.
  bool marks = false;
  {
    MutexLock lock(stop_marks_mu_);
    marks = stopping_by_deadline();
    // No stop: the give-backs that come later make their own writes.
    if (!marks) marks_to_come_ = false;
  }
  // Before the pool's give-backs meet anything slow: no pass claims more.
  if (marks) {
    doing("the marking of the jobs it had not started", [this] {
      leave_unstarted_at_stop();
      return true;
    });
  }
  // `dispatch` is released here: the channel closes once no sender is left.
}

bool Scheduler::is_idle() const {
  // A held give-back's job never started: nothing runs for it.
  return config_.max_in_flight && in_flight_.in_flight() == 0 &&
         !held_.holds_outcomes();
}

std::optional<std::uint64_t> Scheduler::in_flight_limit() const {
  if (!config_.max_in_flight) return std::nullopt;
  return *config_.max_in_flight + claim_ahead_.now();
}

Scheduler::Rooms Scheduler::rooms() const {
  Rooms r;
  if (!config_.max_in_flight) return r;
  r.limited = true;
  auto less = [](std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
  };
  const InFlightTable::Lanes lanes = in_flight_.lanes();
  const std::int64_t now_ns = steady_now_ns();
  // A slot that is down (a prefork child not yet ready) starts nothing:
  // no job is claimed for it.
  const std::uint64_t down = claim_ahead_.down_count();
  if (!config_.pool_slots) {
    const std::uint64_t n = lanes.threads + lanes.coroutines;
    const std::uint64_t ahead = claim_ahead_.at(Lane::kThreads, now_ns);
    const std::uint64_t up = less(*config_.max_in_flight, down);
    r.lanes[0] = Room{less(up + ahead, n), less(up, n), ahead};
    r.free_of_kind[0] = r.free_of_kind[1] = r.lanes[0].free;
    return r;
  }
  // Jobs beyond the slots of their kind wait unstarted; each kind's stay
  // within its own claim-ahead. Until the worker has a coroutine task every
  // job is a thread's.
  const SchedulerConfig::PoolSlots& slots = *config_.pool_slots;
  const std::uint64_t threads = less(slots.threads, down);
  const bool coroutines = slots.coroutines > 0 && has_coroutines_.load();
  // The free slots of each kind are counted here once: the lanes' rooms
  // below are made of these counts, never counted again.
  r.by_kind = true;
  r.free_of_kind[0] = less(threads, lanes.threads);
  r.free_of_kind[1] = coroutines ? less(slots.coroutines, lanes.coroutines) : 0;
  auto lane = [&](std::uint64_t slot_count, std::uint64_t in_flight,
                  Lane which) {
    const std::uint64_t ahead = claim_ahead_.at(which, now_ns);
    const std::uint64_t free = r.free_of_kind[lane_index(which)];
    return Room{free + less(ahead, less(in_flight, slot_count)), free, ahead};
  };
  r.split = coroutines && has_thread_tasks_.load();
  if (r.split) {
    r.lanes[0] = lane(threads, lanes.threads, Lane::kThreads);
    r.lanes[1] = lane(slots.coroutines, lanes.coroutines, Lane::kCoroutines);
  } else if (coroutines) {
    // Coroutine tasks alone: one claim for every task, as many jobs as
    // either kind of slot could start (a job of a task met later may turn
    // out a thread's), ahead of them what the async slots will start soon.
    const std::uint64_t ahead = claim_ahead_.at(Lane::kCoroutines, now_ns);
    const std::uint64_t free =
        std::min(r.free_of_kind[0], r.free_of_kind[1]);
    const std::uint64_t waiting = less(lanes.threads, threads) +
                                  less(lanes.coroutines, slots.coroutines);
    r.lanes[0] = Room{free + less(ahead, waiting), free, ahead};
  } else {
    r.lanes[0] = lane(threads, lanes.threads, Lane::kThreads);
  }
  return r;
}

std::uint64_t Scheduler::claimable_of(const Room& room) const {
  // Every slot busy and more than half the claim-ahead still waiting: the
  // pool has work for a while, and a batch claim now would take only the
  // few jobs that have started since. The claim comes once half has
  // started, and takes half the claim-ahead at once. (Claims of one job at
  // a time gain nothing by waiting.)
  if (config_.batch_size > 1 && room.free == 0 &&
      2 * room.capacity < room.ahead) {
    return 0;
  }
  return room.capacity;
}

namespace {

constexpr unsigned lane_bit(Lane lane) { return 1u << lane_index(lane); }
constexpr unsigned kEveryLane =
    lane_bit(Lane::kThreads) | lane_bit(Lane::kCoroutines);

}  // namespace

unsigned Scheduler::roomy_lanes(const Rooms& rooms) const {
  if (!rooms.limited) return kEveryLane;
  unsigned roomy = 0;
  if (claimable_of(rooms.lanes[0]) > 0) roomy |= lane_bit(Lane::kThreads);
  // Not split: there is no lane of coroutines to starve.
  if (!rooms.split || claimable_of(rooms.lanes[1]) > 0) {
    roomy |= lane_bit(Lane::kCoroutines);
  }
  return roomy;
}

std::optional<std::uint64_t> Scheduler::claimable() const {
  const Rooms r = rooms();
  if (!r.limited) return std::nullopt;
  return claimable_of(r.lanes[0]) + (r.split ? claimable_of(r.lanes[1]) : 0);
}

std::optional<std::uint64_t> Scheduler::claimable(Lane lane) const {
  const Rooms r = rooms();
  if (!r.limited) return std::nullopt;
  if (lane == Lane::kCoroutines && !r.split) return 0;
  return claimable_of(r.lanes[lane_index(lane)]);
}

Scheduler::ClaimRoom Scheduler::claim_room() {
  // Marked before the look: a job that ends between the two then wakes the
  // loop rather than leaving it to wait out its interval.
  starved_.store(kEveryLane);
  const Rooms r = rooms();
  starved_.fetch_and(~roomy_lanes(r));
  ClaimRoom room;
  if (!r.limited) return room;
  room.split = r.split;
  room.threads = claimable_of(r.lanes[0]);
  if (r.split) room.coroutines = claimable_of(r.lanes[1]);
  return room;
}

void Scheduler::track_dispatch(const std::string& job_id,
                               const std::string& task_name,
                               std::int32_t attempt,
                               std::optional<std::int64_t> epoch,
                               bool maybe_workflow_step,
                               bool payload_in_store) {
  DispatchRecord record{epoch,        task_name,
                        claim_owner_, attempt,
                        maybe_workflow_step, is_coroutine_task(task_name),
                        payload_in_store};
  record.tracked_at_ms = monotonic_->now_ms();
  in_flight_.track(job_id, std::move(record));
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
    const std::vector<std::optional<std::int64_t>>& epochs, bool settling) {
  std::vector<InFlightTable::Removed> removed =
      in_flight_.finish_many(job_ids, in_flight_limit(),
                             epochs.empty() ? nullptr : &epochs, settling);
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
  // A pass that found no room in a lane claimed nothing for it and is
  // waiting out its interval: the jobs that ended here make room, so it
  // goes on now. With slots by kind the table as a whole is rarely full,
  // so this is what wakes it there; and the limit itself may have moved
  // since that pass (the claim-ahead has just seen these jobs' attempts).
  if (freed && starved_.load() != 0) {
    const unsigned roomy = roomy_lanes(rooms());
    if ((starved_.fetch_and(~roomy) & roomy) != 0) wake = true;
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
