// SPDX-License-Identifier: Apache-2.0
// The reader of one prefork child ("tovrin-prefork-reader-{i}"): takes the
// child's hello, then reads its frames and turns them into outcomes on the
// result channel, step refusals and dropped side frames, until the child's
// output ends.
//
// The hello: the reader starts with its child, so each child's hello is
// taken as it comes, whatever the others do. Once it has come the child
// goes live (ChildTable::go_live: the scheduler may claim for it) and
// takes a job waiting in the pool's buffer at once. A child that does not
// say hello within the pool's bound is named in one warning with its pid,
// killed, and left to the pool to start again; one that fails otherwise is
// logged as a failed spawn. A child still starting when the pool stops is
// not waited for: it is killed and handed to the reaper.
//
// Matching: an outcome counts only when it names the job the child's slot
// holds (this incarnation's), carries the lease the job was sent with (for
// a child that claimed "lease"), and that lease is still the scheduler's
// current one. Retry counters come from the slot, never from the frame.
//
// The start: a child that says when its body begins sends "started" (the
// slot's attempt and timeout count from then, and the scheduler hears of
// it) and, for a body that returns a value, "returned" (the body's time
// ends there).
//
// The end: on any read error (the child exited, or a frame that does not
// decode) the reader marks its incarnation dead, kills and reaps it, wakes
// the pool to restart it, and reports the job it was running, if any, as a
// retryable failure at once. A job whose body the child never began was
// no attempt: it goes back uncharged instead (at a stop at once; otherwise
// through the scheduler, which ends a job whose hand-offs keep failing).
// One exception: a child that was sent its shutdown frame and then exited
// with status 0 has answered every job it started (tovrin.prefork finishes
// and answers the running job before it obeys a shutdown), so a job still
// in its slot was never started: with a give-back it goes back to Pending,
// uncharged, instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/storage/storage_wait_bound.h"
#include "core/json/json.h"
#include "core/protocol/executor_message.h"
#include "core/protocol/scheduler_message.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/job_result.h"
#include "core/sync/channel.h"
#include "core/sync/notify.h"
#include "core/worker/prefork/child_process.h"
#include "core/worker/prefork/child_table.h"
#include "core/worker/prefork/executor_relay.h"
#include "core/worker/prefork/report_sink.h"

namespace tovrin::worker::prefork {

struct ReaderContext {
  std::size_t index = 0;
  std::uint64_t generation = 0;
  std::unique_ptr<ChildOutput> output;
  // The start: the child's input until its hello, when it goes to the
  // pool's table (none: the child is live already).
  std::unique_ptr<ChildInput> input;
  pid_t pid = -1;
  // When the hello must have come, and the bound that set it.
  MonoTime hello_deadline{};
  std::chrono::milliseconds hello_bound{0};
  // Offer "steps" in the hello_ack.
  bool relay_steps = false;
  // Answers true once the pool no longer wants a child still starting.
  std::function<bool()> abandon;
  // The pool's restarts at this launch, counting it (0: a first start).
  std::uint64_t restarts = 0;
  std::shared_ptr<PoolState> state;
  sync::Sender<scheduler::JobResult> results;
  // The scheduler's table; kept only when the child claims "lease".
  std::shared_ptr<const scheduler::LeaseTable> leases;
  bool lease_capable = false;
  // Executor mode: where side frames and step commits go (may be empty).
  std::shared_ptr<RelaySlot> relay;
  // A worker's pool: where a job the child never started goes back.
  GiveBack give_back;
  // Where side frames go while no relay is installed (may be null).
  std::shared_ptr<ReportSink> reports;
  // The pool's stop deadline, which the reader's storage calls keep to
  // (null: none); the pool outlives its readers.
  const storage::StorageWaitInstant* stop_bound = nullptr;
  // Told when the child has said hello or ended, so the pool hands it jobs
  // or restarts it (null: none); the pool outlives its readers.
  sync::Notify* pool_wake = nullptr;
};

// The outcome an answer frame reports for `slot`'s job: success, failure,
// cancelled and slept become their JobResult (a success's body is its
// result when the frame declared result_len); retry counters come from the
// slot. None for the other kinds. Cannot fail.
std::optional<scheduler::JobResult> outcome_from_frame(
    protocol::ExecutorMessage message, Bytes body, const ChildSlot& slot);

// Whether `lease` is current for `job_id`: true without a table or without
// an entry for the job; otherwise only when equal to the entry.
bool lease_is_current(const scheduler::LeaseTable* leases,
                      const std::string& job_id,
                      const std::optional<std::string>& lease);

// The step_ack that refuses a commit: ok and already false, the error's
// text and its failure class.
protocol::SchedulerMessage step_ack_refusal(const std::string& job_id,
                                            std::int32_t seq, std::string error,
                                            FailureKind failure);

// The thread body. Ends when the child's output ends or breaks, or when the
// result channel is closed.
void child_reader_main(ReaderContext ctx);

// Starts the reader thread, named after its child; `done` is set as the
// thread ends (so the pool may join it before its shutdown). Throws
// std::system_error when the thread cannot be started (ctx is then
// destroyed).
std::thread start_reader(ReaderContext ctx,
                         std::shared_ptr<std::atomic<bool>> done);

}  // namespace tovrin::worker::prefork
