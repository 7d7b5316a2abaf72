// SPDX-License-Identifier: Apache-2.0
// AttachedSteps: the channel one job run by an attached executor opens its
// durable steps over. Built in the prefork child from what came with the
// dispatch (the job frame's header line, the step snapshot shipped ahead
// of it, whether the scheduler offers a step store, the relay to the
// parent); it opens sessions only for that job and attempt, each over a
// RelayStepStore sharing the one snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/job.h"
#include "core/result.h"
#include "core/steps/relay_step_store.h"
#include "core/steps/step_session.h"

namespace tovrin::steps {

class AttachedSteps {
 public:
  // Fails (kPlain, raised as ValueError) with "the dispatch frame could not
  // be read back: {}" or "durable steps need the job's own dispatch frame,
  // not a control frame".
  static Result<AttachedSteps> create(std::shared_ptr<StepRelay> relay,
                                      std::string_view job_frame,
                                      std::shared_ptr<const Bytes> snapshot,
                                      bool supported);

  // A session for `job_id` at `attempt`, which must be the dispatched job
  // and its retry count (else the claim-lost error); refused as
  // unavailable when the scheduler offers no step store. A snapshot that
  // does not decode or has a hole fails the open.
  Result<StepSession> open_step_session(const std::string& job_id,
                                        std::int32_t attempt) const;

  const Job& job() const { return job_; }

 private:
  AttachedSteps(Job job, std::shared_ptr<StepRelay> relay,
                std::shared_ptr<const Bytes> snapshot, bool supported)
      : job_(std::move(job)),
        relay_(std::move(relay)),
        snapshot_(std::move(snapshot)),
        supported_(supported) {}

  Job job_;
  std::shared_ptr<StepRelay> relay_;
  std::shared_ptr<const Bytes> snapshot_;
  bool supported_;
};

}  // namespace tovrin::steps
