// SPDX-License-Identifier: Apache-2.0
// The reader of one prefork child ("tovrin-prefork-reader-{i}"): reads the
// child's frames and turns them into outcomes on the result channel, step
// refusals and dropped side frames, until the child's output ends.
//
// Matching: an outcome counts only when it names the job the child's slot
// holds (this incarnation's), carries the lease the job was sent with (for
// a child that claimed "lease"), and that lease is still the scheduler's
// current one. Retry counters come from the slot, never from the frame.
//
// The end: on any read error (the child exited, or a frame that does not
// decode) the reader marks its incarnation dead, kills and reaps it, wakes
// the pool to restart it, and reports the job it was running, if any, as a
// retryable failure at once.
// One exception: a child that was sent its shutdown frame and then exited
// with status 0 has answered every job it started (tovrin.prefork finishes
// and answers the running job before it obeys a shutdown), so a job still
// in its slot was never started: with a give-back it goes back to Pending,
// uncharged, instead.
#pragma once

#include <cstddef>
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
  std::shared_ptr<PoolState> state;
  sync::Sender<scheduler::JobResult> results;
  // Only when the child claimed "lease" and the scheduler gave its table.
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
  // Told when the child has ended, so the pool restarts it (null: none);
  // the pool outlives its readers.
  sync::Notify* child_ended = nullptr;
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

// Starts the reader thread, named after its child. Throws std::system_error
// when the thread cannot be started (ctx is then destroyed).
std::thread start_reader(ReaderContext ctx);

}  // namespace tovrin::worker::prefork
