// SPDX-License-Identifier: Apache-2.0
// The poller: one pass moves due jobs from storage to the dispatch channel
// (single-job and batch paths), and every job it cannot send now goes back
// to Pending with a jittered delay.
//
// Put-back delays (ms): channel full or closed 100..150, claim refused or
// any storage error 250..375, concurrency limit 500..750, rate-limit or
// breaker deferral d..d + d/2.
#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "core/scheduler/scheduler.h"
#include "core/util/test_stop_point.h"

namespace tovrin::scheduler {

namespace {

const storage::TaskFilter kEveryTask = storage::TaskFilter::all();

// Whether a job's metadata may link it to a workflow node: the link is a
// "workflow_run_id" key, which JSON can spell only literally or with an
// escape. Most jobs carry no metadata at all and are settled here.
bool maybe_workflow_step(const std::optional<std::string>& metadata) {
  if (!metadata) return false;
  return metadata->find("workflow_run_id") != std::string::npos ||
         metadata->find('\\') != std::string::npos;
}

// A failed poll. One the store may mend by itself is retried at the next
// turn: a store unavailable (a lost connection, a server restarting) is
// told once by the reach, a busy lock is a warning; anything else needs a
// look.
void log_poll_error(storage::StoreReach& reach, const CoreError& error) {
  TOVRIN_LOG_STORE_ERROR(reach,
                         error.is_transient() || error.outcome_unknown()
                             ? log::Level::kWarn
                             : log::Level::kError,
                         kSchedulerTarget, error,
                         "scheduler error: " + error.message());
}

constexpr std::int64_t kChannelBase = 100, kChannelSpan = 50;
constexpr std::int64_t kErrorBase = 250, kErrorSpan = 125;
constexpr std::int64_t kLimitBase = 500, kLimitSpan = 250;
constexpr int kPutBackTries = 3;

template <class F>
Status with_tries(F&& step) {
  for (int i = 1;; ++i) {
    Status s = step();
    if (s.ok()) return s;
    // A job already gone from Running (cancelled, finished elsewhere) has
    // nothing to put back.
    if (s.error().is_not_found()) return ok_status();
    if (i == kPutBackTries) return s;
  }
}

}  // namespace

std::vector<std::string> Scheduler::paused_queues() {
  MutexLock lock(paused_mu_);
  const std::int64_t now = monotonic_->now_ms();
  if (sat_sub(now, paused_refreshed_at_) > 1000) {
    Result<std::vector<std::string>> listed =
        storage_.coordination->list_paused_queues();
    // A failed refresh keeps the last known set: a storage hiccup must not
    // un-pause every queue for a second.
    if (listed.ok()) paused_ = std::move(listed).value();
    paused_refreshed_at_ = now;
  }
  if (paused_.empty()) return queues_;
  std::vector<std::string> active;
  active.reserve(queues_.size());
  for (const std::string& q : queues_) {
    if (std::find(paused_.begin(), paused_.end(), q) == paused_.end()) {
      active.push_back(q);
    }
  }
  return active;
}

bool Scheduler::give_back_lost_claims() {
  while (!lost_claims_.empty()) {
    const auto [from, to] = lost_claims_.front();
    Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>>
        claims = storage_.claims->claims_written_between(claim_owner_, from, to);
    if (!claims.ok()) {
      TOVRIN_LOG_STORE_ERROR(reach(), log::Level::kWarn, kPollerTarget,
                             claims.error(),
                             "could not look for the jobs of a claim whose "
                             "reply was lost: " + claims.error().message());
      return false;
    }
    for (const auto& [id, epoch] : claims.value()) {
      // A job dispatched under this very claim is known here already.
      if (std::optional<DispatchRecord> known = in_flight_.find(id);
          known && known->epoch == epoch) {
        continue;
      }
      Result<std::optional<Job>> job = storage_.jobs->get_job_state(id, ns_);
      if (!job.ok()) {
        TOVRIN_LOG_STORE_ERROR(reach(), log::Level::kWarn, kPollerTarget,
                               job.error(),
                               "could not look for the jobs of a claim whose "
                               "reply was lost: " + job.error().message());
        return false;
      }
      if (!job.value() || job.value()->status != JobStatus::kRunning) continue;
      Status given =
          release_claimed(id, job.value()->retry_count, epoch,
                          due_after(clock_->now_ms(), kChannelBase, kChannelSpan));
      if (!given.ok()) {
        TOVRIN_LOG_STORE_ERROR(reach(), log::Level::kWarn, kPollerTarget,
                               given.error(),
                               "could not give job " + id +
                                   " back: " + given.error().message());
        return false;
      }
      TOVRIN_LOG_INFO(kPollerTarget,
                      "gave job " + id +
                          " back: claimed by a call whose reply was lost");
    }
    lost_claims_.pop_front();
    reach().reached();
  }
  return true;
}

bool Scheduler::poll_once(const sync::Sender<Job>& dispatch) {
  // What a claim whose reply was lost took goes back first; until it can,
  // nothing more is claimed.
  if (!lost_claims_.empty() && !give_back_lost_claims()) return false;
  if (claim_gate_) {
    const bool open = claim_gate_();
    if (!open && !gate_closed_) {
      // In an outage already told, the heartbeat not landing is part of it.
      gate_closing_told_ = !reach().is_lost();
      TOVRIN_LOG(gate_closing_told_ ? log::Level::kWarn : log::Level::kDebug,
                 kSchedulerTarget,
                 "not claiming: this worker's heartbeat has not reached "
                 "the store lately, so other workers may count it dead");
    } else if (open && gate_closed_) {
      TOVRIN_LOG(gate_closing_told_ ? log::Level::kInfo : log::Level::kDebug,
                 kSchedulerTarget,
                 "claiming again: the heartbeat reached the store");
    }
    gate_closed_ = !open;
    if (!open) return false;
  }
  // While the store refuses the outcomes this worker owes it, a claim
  // would only add jobs whose outcomes wait too. Held give-backs do not
  // stop claims: their jobs stay under this worker's claim until the store
  // takes them back, and a refusal about one job (a trigger, a document)
  // must not idle the worker for good.
  if (held_.holds_outcomes()) return false;
  const std::int64_t now = clock_->now_ms();
  // The jobs whose give-back the store refused are this worker's still:
  // they take the free slots before anything new is claimed.
  const bool ran_held = run_held_here(dispatch, now);
  const std::vector<std::string> active = paused_queues();
  if (active.empty()) return ran_held;
  const bool polled = config_.batch_size <= 1
                          ? poll_single(active, now, dispatch)
                          : poll_batch(active, now, dispatch);
  return polled || ran_held;
}

bool Scheduler::poll_single(const std::vector<std::string>& active,
                            std::int64_t now,
                            const sync::Sender<Job>& dispatch) {
  const ClaimRoom room = claim_room();
  // One job fits either lane: a claim for one lane's tasks only when the
  // other has no room (or found nothing lately).
  const storage::TaskFilter* tasks = &kEveryTask;
  std::optional<Lane> only;
  if (!room.split) {
    if (room.threads && *room.threads == 0) return false;
  } else {
    const bool threads = lane_open(Lane::kThreads, *room.threads);
    const bool coroutines = lane_open(Lane::kCoroutines, room.coroutines);
    if (!threads && !coroutines) return false;
    if (threads != coroutines) {
      only = threads ? Lane::kThreads : Lane::kCoroutines;
      tasks = &lane_tasks(*only);
    }
  }
  if (dispatch.free_slots() == 0) return false;
  Result<std::optional<Job>> dequeued =
      storage_.claims->dequeue(active, now, ns_, lifo_queues_, *tasks);
  if (!dequeued.ok()) {
    log_poll_error(reach(), dequeued.error());
    return false;
  }
  reach().reached();
  if (!dequeued.value()) {
    if (only) lane_found_nothing(*only);
    return false;
  }
  std::vector<Job> jobs;
  jobs.push_back(std::move(*dequeued.value()));
  Result<std::vector<Job>> kept = codel_check(jobs, now);
  if (!kept.ok()) {
    log_poll_error(reach(), kept.error());
    put_back_all(jobs, now, false);
    return false;
  }
  if (kept.value().empty()) return false;
  PassCounts counts;
  Result<bool> sent = claim_and_dispatch(std::move(kept.value().front()), now,
                                         counts, dispatch);
  if (!sent.ok()) {
    log_poll_error(reach(), sent.error());
    return false;
  }
  return sent.value();
}

bool Scheduler::poll_batch(const std::vector<std::string>& active,
                           std::int64_t now,
                           const sync::Sender<Job>& dispatch) {
  const std::size_t free = dispatch.free_slots();
  if (free == 0) return false;
  const ClaimRoom room = claim_room();
  if (!room.split) {
    std::uint64_t limit = std::min<std::uint64_t>(config_.batch_size, free);
    if (room.threads) {
      if (*room.threads == 0) return false;
      limit = std::min(limit, *room.threads);
    }
    return claim_batch(active, now, limit, kEveryTask, dispatch).did;
  }
  // A claim per lane with room, each for its own tasks: neither kind of
  // slot takes more than its own room.
  bool did = false;
  for (const Lane lane : {Lane::kThreads, Lane::kCoroutines}) {
    // A stop that came during the claim before (a large job's, seconds on
    // SQLite): no more claims, whose jobs could only go back.
    if (stop_requested_.load(std::memory_order_acquire)) break;
    const std::uint64_t lane_room =
        lane == Lane::kThreads ? *room.threads : room.coroutines;
    if (!lane_open(lane, lane_room)) continue;
    const std::size_t left = dispatch.free_slots();
    if (left == 0) break;
    const std::uint64_t limit = std::min<std::uint64_t>(
        std::min<std::uint64_t>(config_.batch_size, left), lane_room);
    const BatchClaim claimed =
        claim_batch(active, now, limit, lane_tasks(lane), dispatch);
    did = did || claimed.did;
    // A failed claim is looked into before the next (poll_once).
    if (!claimed.got) break;
    if (*claimed.got == 0) lane_found_nothing(lane);
  }
  return did;
}

Scheduler::BatchClaim Scheduler::claim_batch(
    const std::vector<std::string>& active, std::int64_t now,
    std::uint64_t limit, const storage::TaskFilter& tasks,
    const sync::Sender<Job>& dispatch) {
  // Claim rows are written with the dequeue, in one transaction where the
  // backend can: CoDel then sheds claimed jobs, and the dead-lettering
  // deletes their claims with them.
  Result<storage::ClaimedBatch> dequeued =
      storage_.claims->dequeue_and_claim_batch(
          active, now, ns_, limit, lifo_queues_, claim_owner_, tasks);
  if (!dequeued.ok()) {
    log_poll_error(reach(), dequeued.error());
    // A claim whose reply was lost may have gone through: its jobs are
    // this worker's, Running, and nobody would run them. Its claims carry
    // an instant within the call, by the clock `now` came from.
    if (dequeued.error().is_transient() || dequeued.error().outcome_unknown()) {
      lost_claims_.emplace_back(sat_sub(now, 1), sat_add(clock_->now_ms(), 1));
    }
    return {};
  }
  reach().reached();
  storage::ClaimedBatch& batch = dequeued.value();
  // The call failed after these jobs: what it claimed next is looked for
  // as after a lost reply.
  if (batch.failed_after && (batch.failed_after->is_transient() ||
                             batch.failed_after->outcome_unknown())) {
    lost_claims_.emplace_back(sat_sub(now, 1), sat_add(clock_->now_ms(), 1));
  }
  BatchClaim out;
  out.got = batch.jobs.size();
  out.did = dispatch_claimed(batch, now, dispatch);
  return out;
}

bool Scheduler::dispatch_claimed(storage::ClaimedBatch& batch, std::int64_t now,
                                 const sync::Sender<Job>& dispatch) {
  if (batch.jobs.empty()) return false;
  PassCounts counts;
  bool any = false;
  if (batch.claim_error) {
    TOVRIN_LOG_STORE_ERROR(reach(), log::Level::kWarn, kPollerTarget,
                           *batch.claim_error,
                           "batch claim failed; dispatching per job: " +
                               batch.claim_error->message());
    Result<std::vector<Job>> kept = codel_check(batch.jobs, now);
    if (!kept.ok()) {
      log_poll_error(reach(), kept.error());
      put_back_all(batch.jobs, now, true);
      return false;
    }
    // A failed batch may have claimed some jobs: their own per-job claim is
    // refused and they are put back with the claim cleared.
    for (Job& job : kept.value()) {
      Result<bool> sent =
          claim_and_dispatch(std::move(job), now, counts, dispatch);
      if (!sent.ok()) {
        TOVRIN_LOG_STORE_ERROR(reach(), log::Level::kWarn, kPollerTarget,
                               sent.error(),
                               "batch dispatch failed for a claimed job: " +
                                   sent.error().message());
      } else if (sent.value()) {
        any = true;
      }
    }
    return any;
  }
  std::vector<Job> jobs;
  std::vector<std::optional<std::int64_t>> epochs;
  if (codel_settings_.empty()) {
    jobs = std::move(batch.jobs);
    epochs = std::move(batch.epochs);
  } else {
    // CoDel keeps the order of the jobs it keeps; match their epochs by id.
    std::unordered_map<std::string, std::optional<std::int64_t>> epoch_of;
    for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
      epoch_of.emplace(batch.jobs[i].id, batch.epochs[i]);
    }
    Result<std::vector<Job>> kept = codel_check(batch.jobs, now);
    if (!kept.ok()) {
      log_poll_error(reach(), kept.error());
      put_back_all(batch.jobs, now, true);
      return false;
    }
    jobs = std::move(kept).value();
    for (const Job& job : jobs) epochs.push_back(epoch_of[job.id]);
  }
  if (jobs.empty()) return false;
  std::vector<Job> outbox;
  outbox.reserve(jobs.size());
  std::size_t trues = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::optional<std::int64_t>& epoch = epochs[i];
    // No epoch: a claim row left from an earlier attempt; the job was
    // Pending, so the row is stale. Clear it and put the job back rather
    // than leave it Running for the timeout sweep.
    Result<bool> sent = epoch ? decide_claimed(std::move(jobs[i]), now, *epoch,
                                               counts, dispatch, &outbox)
                              : refused(jobs[i], now);
    if (!sent.ok()) {
      TOVRIN_LOG_STORE_ERROR(
          reach(), log::Level::kWarn, kPollerTarget, sent.error(),
          "batch dispatch failed for a claimed job: " + sent.error().message());
    } else if (sent.value()) {
      ++trues;
    }
  }
  // trues counts the rate-limit drops and the jobs queued in the outbox.
  const std::size_t queued = outbox.size();
  const std::size_t delivered = flush_outbox(outbox, now, dispatch);
  return trues - queued + delivered > 0;
}

std::size_t Scheduler::flush_outbox(std::vector<Job>& outbox, std::int64_t now,
                                    const sync::Sender<Job>& dispatch) {
  if (outbox.empty()) return 0;
  sync::SendStatus why = sync::SendStatus::kSent;
  const std::size_t k = dispatch.try_send_many(outbox, &why);
  for (std::size_t i = k; i < outbox.size(); ++i) {
    Status back = unsent(outbox[i].id, why == sync::SendStatus::kClosed, now);
    if (!back.ok()) {
      TOVRIN_LOG_STORE_ERROR(
          reach(), log::Level::kWarn, kPollerTarget, back.error(),
          "batch dispatch failed for a claimed job: " + back.error().message());
    }
  }
  return k;
}

Status Scheduler::unsent(const std::string& job_id, bool closed,
                         std::int64_t now) {
  if (closed) {
    TOVRIN_LOG_WARN(kPollerTarget, "worker channel closed; rescheduling job " +
                                       job_id + " (worker pool shutting down)");
  } else {
    TOVRIN_LOG_WARN(kPollerTarget, "worker channel full; rescheduling job " +
                                       job_id + " (worker pool is behind)");
  }
  return give_back_dispatched(job_id, now);
}

Status Scheduler::give_back_dispatched(const std::string& job_id,
                                       std::int64_t now) {
  return give_back_dispatched(std::span<const std::string>(&job_id, 1), now);
}

bool Scheduler::stopping_by_deadline() const {
  return stop_deadline_.load(std::memory_order_acquire) !=
         storage::kNoStorageWaitBound;
}

Status Scheduler::give_back_dispatched(std::span<const std::string> job_ids,
                                       std::int64_t now, bool told) {
  return give_back_dispatched(job_ids, now, kChannelBase, kChannelSpan, told);
}

Status Scheduler::give_back_dispatched(std::span<const std::string> job_ids,
                                       std::int64_t now, std::int64_t base,
                                       std::int64_t span, bool told) {
  std::vector<std::optional<DispatchRecord>> records;
  {
    // After the stop's move of unstarted claims, or before it: never
    // beside it (the fence is the claim as the move left it).
    MutexLock lock(stop_marks_mu_);
    // Left in flight, unstarted, to the stop's marks (one thread's writes).
    // A job the pool had handed to a runner (or started at its gate) and
    // gives back never began: the marks take it up as unstarted.
    if (marks_to_come_ && stopping_by_deadline()) {
      in_flight_.unstart(job_ids);
      return ok_status();
    }
    records =
        track_results(std::vector<std::string>(job_ids.begin(), job_ids.end()));
  }
  // A stop does not give back a job whose payload the give-back would write
  // again (seconds for a large one on SQLite, beyond the stop's deadline):
  // its claim goes to the unstarted owner, a small write, and the next
  // worker's recovery gives it back uncharged.
  const bool leave_large = stopping_by_deadline() &&
                           storage_.claims->give_back_rewrites_payload();
  std::vector<HeldOutcome> backs, left;
  backs.reserve(job_ids.size());
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    if (!records[i]) continue;
    HeldOutcome back = give_back_write(
        job_ids[i], records[i]->attempt, records[i]->epoch,
        due_after(now, base, span), records[i]->coroutine,
        &records[i]->claim_owner);
    if (leave_large && records[i]->payload_in_store) {
      left.push_back(std::move(back));
    } else {
      backs.push_back(std::move(back));
    }
  }
  leave_to_recovery(std::move(left), kTooLargeAtStop, /*hold_refused=*/true);
  if (told && !backs.empty()) {
    TOVRIN_LOG_INFO(kPollerTarget,
                    "[tovrin] the stop gives back " +
                        std::to_string(backs.size()) +
                        (backs.size() == 1 ? " job" : " jobs") +
                        " it claimed and never started, uncharged");
  }
  return make_give_backs(std::move(backs));
}

std::int64_t Scheduler::due_after(std::int64_t now, std::int64_t base,
                                  std::int64_t span) {
  const std::int64_t jitter =
      span <= 0 ? 0
                : static_cast<std::int64_t>(
                      uniform_upto(*random_, static_cast<std::uint64_t>(span)));
  return sat_add(sat_add(now, base), jitter);
}

HeldOutcome Scheduler::give_back_write(const std::string& job_id,
                                       std::int32_t attempt,
                                       std::optional<std::int64_t> epoch,
                                       std::int64_t due, bool coroutine,
                                       const std::string* owner) const {
  HeldOutcome back;
  back.write = GiveBackWrite{job_id, due, coroutine};
  back.fence = storage::ClaimFence{owner != nullptr ? *owner : claim_owner_,
                                   attempt, epoch};
  return back;
}

Status Scheduler::release_claimed(const std::string& job_id,
                                  std::int32_t attempt,
                                  std::optional<std::int64_t> epoch,
                                  std::int64_t due) {
  std::vector<HeldOutcome> back;
  // Its kind is settled when it is read to run here (run_held_here).
  back.push_back(give_back_write(job_id, attempt, epoch, due, false));
  return make_give_backs(std::move(back));
}

Status Scheduler::give_back(const std::string& job_id) {
  return give_back(std::span<const std::string>(&job_id, 1));
}

Status Scheduler::give_back(std::span<const std::string> job_ids) {
  const storage::StorageWaitBound bounded(stop_deadline_);
  return give_back_dispatched(job_ids, clock_->now_ms());
}

bool Scheduler::load_payload(Job& job) {
  if (!job.payload_in_store) return true;
  stop_point("a-large-payload-read");
  const storage::StorageWaitBound bounded(stop_deadline_);
  const std::optional<DispatchRecord> record = in_flight_.find(job.id);
  // Finished or given back meanwhile.
  if (!record || !in_flight_.dispatched(job.id)) return false;
  const storage::ClaimFence fence{record->claim_owner, record->attempt,
                                  record->epoch};
  Result<std::optional<Bytes>> read =
      storage_.claims->read_payload(job.id, ns_, fence);
  if (!read.ok()) {
    // A stop gave it back during the read (and cut the read): nothing to
    // say of it.
    if (!in_flight_.dispatched(job.id)) return false;
    return payload_unread(job, fence, read.error());
  }
  read_failures_.forget(job.id);
  if (read.value()) {
    job.payload = std::move(*read.value());
    job.payload_in_store = false;
    return true;
  }
  // The stop moved its claim to the unstarted owner during the read: the
  // stop gives it back with the others it listed, in its one write and its
  // one line. Looked at under the stop's marks: never in the midst of the
  // move, when the claim has moved in the store and not yet in the table.
  std::optional<DispatchRecord> now;
  {
    MutexLock lock(stop_marks_mu_);
    now = in_flight_.find(job.id);
  }
  if (now && now->claim_owner != record->claim_owner &&
      now->epoch != record->epoch) {
    return false;
  }
  TOVRIN_LOG_INFO(kPollerTarget, "dropping job " + job.id +
                                     ": its claim was superseded before it "
                                     "started");
  track_result(job.id);
  return false;
}

bool Scheduler::payload_unread(const Job& job, const storage::ClaimFence& fence,
                               const CoreError& error) {
  // An outage says nothing of the job, nor does a read the stop cut: it
  // goes back, as it would after any failed read, and only waits longer.
  // The read's own failure may be the first sign of the outage (the
  // server restarted during it, and nobody has told that yet): a read
  // that lost its connection, or that the store refused for now, found
  // the store unavailable. A reply that did not come within the read's
  // bound does count: the store may answer every other call and never
  // this one (something between holds large replies back).
  const bool outage = error.cause() != StorageCause::kNoReply &&
                      storage::StoreReach::means_unavailable(error);
  const bool counts = !outage && !reach().is_lost() &&
                      !stopping_by_deadline() &&
                      !storage::storage_wait_bound_passed();
  const PayloadReadFailures::Tally tally =
      read_failures_.failed(job.id, counts, monotonic_->now_ms());
  if (tally.counted >= kPayloadReadsBeforeGivingUp &&
      end_unreadable(job, fence, error, tally.in_row)) {
    return false;
  }
  // A reply held back is this read's own: no outage to tell.
  TOVRIN_LOG(error.cause() == StorageCause::kNoReply
                 ? log::Level::kWarn
                 : reach().level_for(error, log::Level::kWarn),
             kPollerTarget,
             "could not read the payload of job " + job.id +
                 ", giving it back: " + error.message());
  const std::int64_t delay = PayloadReadFailures::delay_ms(tally.in_row);
  Status back = give_back_dispatched(std::span<const std::string>(&job.id, 1),
                                     clock_->now_ms(), delay, delay / 2);
  if (!back.ok()) {
    TOVRIN_LOG_WARN(kPollerTarget, "could not give job " + job.id +
                                       " back: " + back.error().message());
  }
  return false;
}

bool Scheduler::end_unreadable(const Job& job, const storage::ClaimFence& fence,
                               const CoreError& error, std::uint32_t reads) {
  if (stopping_by_deadline()) return false;  // the stop gives it back
  // Moved as it stands, uncharged: retry_dead brings it back whole once
  // the cause is mended. The move is fenced by the claim the reads were.
  Status moved = storage_.claims->move_to_dlq(
      job, "its payload could not be read: " + error.message(), std::nullopt,
      false, fence);
  if (!moved.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        reach(), log::Level::kWarn, kPollerTarget, moved.error(),
        "could not move job " + job.id +
            ", whose payload could not be read, to the dead letters: " +
            moved.error().message());
    return false;
  }
  track_result(job.id);
  read_failures_.forget(job.id);
  TOVRIN_LOG_ERROR(kPollerTarget,
                   "job " + job.id + " (task '" + job.task_name +
                       "') cannot run: its payload could not be read (" +
                       std::to_string(reads) +
                       " reads in a row failed); moved to the dead letters, "
                       "from which retry_dead brings it back once the cause "
                       "is mended. The last read failed with: " +
                       error.message());
  return true;
}

Status Scheduler::make_give_backs(std::vector<HeldOutcome> backs) {
  NewlyHeld held;
  give_back_or_hold(std::move(backs), held);
  // One line for all the jobs held by this call, however it was split.
  if (held.count > 0) {
    TOVRIN_LOG_STORE_ERROR(
        reach(), log::Level::kWarn, kPollerTarget, *held.why,
        "holding the give-back of " +
            (held.count == 1 ? "job " + held.ids
                             : std::to_string(held.count) + " jobs (" +
                                   held.ids +
                                   (held.count > 5 ? ", ...)" : ")")) +
            " until the store takes it: " + held.why->message());
  }
  return ok_status();
}

void Scheduler::give_back_or_hold(std::vector<HeldOutcome> backs,
                                  NewlyHeld& newly) {
  if (backs.empty()) return;
  std::vector<storage::GiveBackJob> jobs;
  jobs.reserve(backs.size());
  for (const HeldOutcome& back : backs) {
    jobs.push_back(storage::GiveBackJob{
        held_job_id(back), std::get<GiveBackWrite>(back.write).due_at,
        *back.fence});
  }
  Result<std::vector<bool>> given = storage_.claims->give_back_jobs(jobs, ns_);
  if (given.ok()) {
    // Given back, or (false) no longer this attempt's: recovered by another
    // worker during a stall, cancelled, finished elsewhere. Nothing to give.
    for (const HeldOutcome& back : backs) {
      if (back.failures > 0) held_.settled(held_job_id(back));
    }
    return;
  }
  // A refusal that waiting may not mend (a trigger, a permission, a
  // document) may be about one job only: each half is made on its own, so
  // the others go back and only the refused jobs are held (a write per
  // job at most twice over when every one is refused).
  if (backs.size() > 1 && !given.error().fenced_write_may_repeat()) {
    const auto half =
        backs.begin() + static_cast<std::ptrdiff_t>(backs.size() / 2);
    std::vector<HeldOutcome> second(std::make_move_iterator(half),
                                    std::make_move_iterator(backs.end()));
    backs.erase(half, backs.end());
    give_back_or_hold(std::move(backs), newly);
    give_back_or_hold(std::move(second), newly);
    return;
  }
  // Whatever the refusal, the give-back is held and made again, backed
  // off, until the store takes it: the claim is this worker's, so nobody
  // else would run the job, and dropping the write would leave it Running
  // unstarted until its timeout or this worker's death charged it an
  // attempt it never used. The sweeps leave a job with a held write alone.
  const std::int64_t now = monotonic_->now_ms();
  for (HeldOutcome& back : backs) {
    const bool again = back.failures > 0;
    if (!again) {
      if (newly.count < 5) {
        newly.ids += (newly.count == 0 ? "" : ", ") + held_job_id(back);
      }
      if (newly.count == 0) newly.why = given.error();
      ++newly.count;
    }
    held_.hold(std::move(back), now, again);
  }
}

Result<bool> Scheduler::claim_and_dispatch(Job job, std::int64_t now,
                                           PassCounts& counts,
                                           const sync::Sender<Job>& dispatch) {
  Result<DispatchDecision> decided = check_dispatch_rate(job);
  if (!decided.ok()) {
    release_counter(counts, job);
    TOVRIN_TRY(put_back(job.id, now, kErrorBase, kErrorSpan, false));
    return std::move(decided).error();
  }
  DispatchDecision& decision = decided.value();
  switch (decision.kind) {
    case DispatchDecision::Kind::kAllow:
      break;
    case DispatchDecision::Kind::kDefer: {
      release_counter(counts, job);
      const std::int64_t d = decision.delay_ms;
      TOVRIN_TRY(put_back(job.id, now, d, d >= 2 ? d / 2 : 0, false));
      return false;
    }
    case DispatchDecision::Kind::kDrop: {
      release_counter(counts, job);
      Status dropped = drop_job(job, decision.message);
      if (!dropped.ok()) {
        TOVRIN_TRY(put_back(job.id, now, kErrorBase, kErrorSpan, false));
        return std::move(dropped).error();
      }
      return true;
    }
  }
  Result<std::optional<std::int64_t>> claimed =
      storage_.claims->claim_execution(job.id, claim_owner_);
  if (!claimed.ok()) {
    TOVRIN_LOG_STORE_ERROR(reach(), log::Level::kWarn, kPollerTarget,
                           claimed.error(),
                           "claim_execution error for job " + job.id +
                               "; rolling back to Pending: " +
                               claimed.error().message());
    release_counter(counts, job);
    TOVRIN_TRY(put_back(job.id, now, kErrorBase, kErrorSpan, true));
    return false;
  }
  if (!claimed.value()) {
    release_counter(counts, job);
    return refused(job, now);
  }
  return send_to_worker(std::move(job), now, *claimed.value(), counts,
                        dispatch);
}

Result<bool> Scheduler::refused(const Job& job, std::int64_t now) {
  TOVRIN_TRY(put_back(job.id, now, kErrorBase, kErrorSpan, true));
  return false;
}

Result<bool> Scheduler::decide_claimed(Job job, std::int64_t now,
                                       std::int64_t epoch, PassCounts& counts,
                                       const sync::Sender<Job>& dispatch,
                                       std::vector<Job>* outbox) {
  Result<DispatchDecision> decided = check_dispatch_rate(job);
  if (!decided.ok()) {
    release_counter(counts, job);
    TOVRIN_TRY(release_claimed(job.id, job.retry_count, epoch,
                               due_after(now, kErrorBase, kErrorSpan)));
    return std::move(decided).error();
  }
  DispatchDecision& decision = decided.value();
  switch (decision.kind) {
    case DispatchDecision::Kind::kAllow:
      return send_to_worker(std::move(job), now, epoch, counts, dispatch,
                            outbox);
    case DispatchDecision::Kind::kDefer: {
      release_counter(counts, job);
      const std::int64_t d = decision.delay_ms;
      TOVRIN_TRY(release_claimed(job.id, job.retry_count, epoch,
                                 due_after(now, d, d >= 2 ? d / 2 : 0)));
      return false;
    }
    case DispatchDecision::Kind::kDrop: {
      release_counter(counts, job);
      // The move to the dead letters deletes the claim with the job; until
      // it is made the claim stays, so a failed move gives the job back
      // under it.
      Status dropped = drop_job(job, decision.message);
      if (!dropped.ok()) {
        TOVRIN_TRY(release_claimed(job.id, job.retry_count, epoch,
                                   due_after(now, kErrorBase, kErrorSpan)));
        return std::move(dropped).error();
      }
      return true;
    }
  }
  return false;
}

Status Scheduler::drop_job(const Job& job, const std::string& message) {
  TOVRIN_TRY(storage_.claims->move_to_dlq(
      job, message, std::string(kRateLimitShedMetadata), true));
  TOVRIN_LOG_WARN(kPollerTarget, "rate-limit shed " + job.id + " on queue '" +
                                     job.queue + "' (task '" + job.task_name +
                                     "')");
  return ok_status();
}

Result<bool> Scheduler::over_limit(const Job& job, PassCounts& counts) {
  if (auto q = queue_configs_.find(job.queue);
      q != queue_configs_.end() && q->second.max_concurrent) {
    auto cached = counts.by_queue.find(job.queue);
    if (cached == counts.by_queue.end()) {
      TOVRIN_ASSIGN_OR_RETURN(storage::QueueStats stats,
                              storage_.jobs->stats_by_queue(job.queue, ns_));
      cached = counts.by_queue.emplace(job.queue, stats.running).first;
    }
    if (cached->second > *q->second.max_concurrent) return true;
  }
  auto t = task_configs_.find(job.task_name);
  if (t == task_configs_.end()) return false;
  if (t->second.max_concurrent) {
    auto cached = counts.by_task.find(job.task_name);
    if (cached == counts.by_task.end()) {
      TOVRIN_ASSIGN_OR_RETURN(
          std::int64_t running,
          storage_.jobs->count_running_by_task(job.task_name, ns_));
      cached = counts.by_task.emplace(job.task_name, running).first;
    }
    if (cached->second > *t->second.max_concurrent) return true;
  }
  if (t->second.max_in_flight_per_task &&
      in_flight_.per_task(job.task_name) >= *t->second.max_in_flight_per_task) {
    return true;
  }
  return false;
}

Result<bool> Scheduler::send_to_worker(Job job, std::int64_t now,
                                       std::int64_t epoch, PassCounts& counts,
                                       const sync::Sender<Job>& dispatch,
                                       std::vector<Job>* outbox) {
  Result<bool> over = over_limit(job, counts);
  if (!over.ok() || over.value()) {
    release_counter(counts, job);
    const bool failed = !over.ok();
    TOVRIN_TRY(release_claimed(
        job.id, job.retry_count, epoch,
        due_after(now, failed ? kErrorBase : kLimitBase,
                  failed ? kErrorSpan : kLimitSpan)));
    if (failed) return std::move(over).error();
    return false;
  }
  const std::string id = job.id;
  // Tracked before the send, so an outcome never arrives for a job the
  // table does not know.
  track_dispatch(id, job.task_name, job.retry_count, epoch,
                 maybe_workflow_step(job.metadata), job.payload_in_store);
  if (outbox != nullptr) {
    outbox->push_back(std::move(job));
    return true;
  }
  sync::SendResult<Job> sent = dispatch.try_send(std::move(job));
  if (sent.ok()) return true;
  release_counter(counts, sent.unsent());
  TOVRIN_TRY(unsent(id, sent.is_closed(), now));
  return false;
}

void Scheduler::release_counter(PassCounts& counts, const Job& job) {
  if (auto it = counts.by_task.find(job.task_name);
      it != counts.by_task.end()) {
    --it->second;
  }
  if (auto it = counts.by_queue.find(job.queue); it != counts.by_queue.end()) {
    --it->second;
  }
}

Status Scheduler::put_back(const std::string& job_id, std::int64_t now,
                           std::int64_t base, std::int64_t span,
                           bool clear_claim) {
  const std::int64_t due = due_after(now, base, span);
  Status cleared = clear_claim ? with_tries([&] {
    return storage_.claims->clear_execution_claim(job_id, ns_);
  })
                               : ok_status();
  // Even when the claim could not be cleared the job goes back to Pending:
  // a stale claim on a Pending job is refused and cleared by the next
  // dispatch, while a Running job without a live attempt waits for the
  // timeout sweep.
  Status rescheduled = with_tries(
      [&] { return storage_.claims->reschedule_job(job_id, due, ns_); });
  if (!rescheduled.ok()) {
    cleared.ignore_error();
    TOVRIN_LOG_STORE_ERROR(reach(), log::Level::kError, kPollerTarget,
                           rescheduled.error(),
                           "failed to put job " + job_id +
                               " back to Pending: " +
                               rescheduled.error().message());
    return rescheduled;
  }
  if (!cleared.ok()) {
    TOVRIN_LOG_STORE_ERROR(reach(), log::Level::kError, kPollerTarget,
                           cleared.error(),
                           "failed to clear the claim of job " + job_id +
                               " put back to Pending: " +
                               cleared.error().message());
  }
  return cleared;
}

void Scheduler::put_back_all(const std::vector<Job>& jobs, std::int64_t now,
                             bool clear_claim) {
  for (const Job& job : jobs) {
    put_back(job.id, now, kErrorBase, kErrorSpan, clear_claim).ignore_error();
  }
}

}  // namespace tovrin::scheduler
