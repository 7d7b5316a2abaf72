// SPDX-License-Identifier: Apache-2.0
// Opening durable-step sessions for a job an attached executor runs.
#include "core/steps/attached_steps.h"

#include "core/protocol/scheduler_message.h"

namespace tovrin::steps {

// Rebuilds the running job from its dispatch frame and opens durable-step sessions for it over a
// relay. Creation fails on a frame that does not parse or is not a job frame; whether steps are
// supported is only checked when a session is opened.
Result<AttachedSteps> AttachedSteps::create(std::shared_ptr<StepRelay> relay,
                                            std::string_view job_frame,
                                            std::shared_ptr<const Bytes> snapshot,
                                            bool supported) {
  Result<protocol::SchedulerMessage> message =
      protocol::parse_scheduler_message(job_frame);
  if (!message.ok()) {
    return CoreError::plain("the dispatch frame could not be read back: " +
                            message.error().detail());
  }
  const auto* frame = message->get_if<protocol::SchedulerMessage::Job>();
  if (frame == nullptr) {
    return CoreError::plain(
        "durable steps need the job's own dispatch frame, not a control frame");
  }
  // Fields not copied here keep their defaults, so a session that comes to need another one must
  // have it added.
  Job job;
  job.id = frame->id;
  job.task_name = frame->task_name;
  job.queue = frame->queue;
  job.namespace_ = frame->namespace_;
  job.retry_count = frame->retry_count;
  job.max_retries = frame->max_retries;
  job.timeout_ms = frame->timeout_ms;
  job.metadata = frame->metadata;
  // A null snapshot becomes an empty one, so the step store is handed a real object.
  if (!snapshot) snapshot = std::make_shared<const Bytes>();
  return AttachedSteps(std::move(job), std::move(relay), std::move(snapshot),
                       supported);
}

Result<StepSession> AttachedSteps::open_step_session(const std::string& job_id,
                                                     std::int32_t attempt) const {
  if (!supported_) {
    return CoreError::unavailable(
        "job " + job_id +
        " uses durable steps, but the scheduler this executor is attached to "
        "offers no step store");
  }
  // The attempt must equal the frame's retry_count: with 2 in the frame, attempt 2 passes, while 1
  // or 3 gets claim_lost.
  if (job_id != job_.id || attempt != job_.retry_count) {
    return CoreError::claim_lost(
        "job " + job_id + " attempt " + std::to_string(attempt) +
        " is not the dispatch this executor is running (job " + job_.id +
        " attempt " + std::to_string(job_.retry_count) + ")");
  }
  // Each call builds its own store, but they all share the same relay and snapshot.
  return StepSession::open(std::make_unique<RelayStepStore>(relay_, snapshot_),
                           job_, kSessionLimits);
}

}  // namespace tovrin::steps
