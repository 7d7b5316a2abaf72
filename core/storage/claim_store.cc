// SPDX-License-Identifier: Apache-2.0
// The composed batch claim for backends that claim and record claims in two
// steps, and the bound of a large payload's read.
#include "core/storage/claim_store.h"

#include "core/util/test_duration.h"

namespace tovrin::storage {

namespace {
// One value for the whole process, so a bound set in one test stays in force for later ones until
// 0 is set.
util::TestDuration read_bound_override;
}  // namespace

std::chrono::milliseconds payload_read_bound() {
  return read_bound_override.or_built_in(kPayloadReadBound);
}

void TEST_set_payload_read_bound_ms(std::int64_t ms) {
  read_bound_override.set(ms);
}

Result<ClaimedBatch> ClaimStore::dequeue_and_claim_batch(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns, std::uint64_t limit,
    const LifoQueues& lifo_queues, const std::string& owner,
    const TaskFilter& tasks) const {
  ClaimedBatch batch;
  TOVRIN_ASSIGN_OR_RETURN(
      batch.jobs, dequeue_batch(queues, now, ns, limit, lifo_queues, tasks));
  // With nothing dequeued there is nothing to claim: `epochs` stays empty and `claim_error` unset.
  if (batch.jobs.empty()) return batch;
  std::vector<std::string> ids;
  ids.reserve(batch.jobs.size());
  for (const Job& job : batch.jobs) ids.push_back(job.id);
  Result<std::vector<std::optional<std::int64_t>>> claimed =
      claim_executions(ids, owner);
  if (!claimed.ok()) {
    // The dequeue has already made these jobs Running, so the failure travels inside the batch;
    // returned as a plain error, it would drop the list the caller needs to claim them one by one.
    batch.claim_error = std::move(claimed).error();
  } else if (claimed.value().size() != batch.jobs.size()) {
    // Epochs pair with jobs by position alone: with 3 jobs and 2 answers, no epoch can be tied to
    // its job, so none is kept.
    batch.claim_error =
        CoreError::storage("claim answers do not match the batch");
  } else {
    batch.epochs = std::move(claimed).value();
  }
  return batch;
}

}  // namespace tovrin::storage
