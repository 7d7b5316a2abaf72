// SPDX-License-Identifier: Apache-2.0
// A topic publish: the log message and the fan-out jobs written in one
// writing transaction, so a publish that fails leaves neither
// and a retry cannot add the message a second time. The append and the job
// inserts are the bodies their own operations run (shared_writes.h).
#include <utility>

#include "core/storage/sql/session.h"
#include "core/storage/sql/shared_writes.h"
#include "core/storage/sql/sql_backend.h"

namespace tovrin::storage::sqlops {

Result<std::vector<Job>> SqlBackend::publish_to_topic(
    TopicPublish publish) const {
  using Jobs = std::vector<Job>;
  TOVRIN_TRY(check_requests(publish.jobs));
  if (!publish.message && publish.jobs.empty()) return Jobs();
  if (!publish.idempotent) {
    PlannedBatch batch = plan_batch(std::move(publish.jobs));
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
    Session& conn = *lease;
    TOVRIN_TRY(with_transaction(conn, TxKind::kWrite, [&]() -> Status {
      if (publish.message) {
        TOVRIN_TRY(append_message(conn, std::move(*publish.message), now()));
      }
      return store_batch(conn, batch);
    }));
    return std::move(batch.jobs);
  }
  const std::vector<PlannedJob> planned =
      jobs_from_requests(std::move(publish.jobs));
  // Each attempt is a whole transaction, so the message is appended at most
  // once however many attempts run. Contention reads as the idempotent
  // batch enqueue's, which this publish is to its callers.
  return retry_unique_race("enqueue_unique_batch", [&]() -> Result<Jobs> {
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
    Session& conn = *lease;
    return with_transaction(conn, TxKind::kWrite, [&]() -> Result<Jobs> {
      if (publish.message) {
        // Every key held means this publish went through already: its
        // message is in the log once and stays so. The holders are read in
        // the topic's append turn, so a racing publish of the same keys has
        // committed its jobs (or not begun) by then; read before the turn,
        // both would find no holder and both append.
        TOVRIN_TRY(take_append_turn(conn, publish.message->topic));
        TOVRIN_ASSIGN_OR_RETURN(std::optional<Jobs> held,
                                live_key_holders(conn, planned));
        if (held) return std::move(*held);
        TOVRIN_TRY(append_message(conn, *publish.message, now()));
      }
      TOVRIN_ASSIGN_OR_RETURN(UniqueAnswers answers,
                              store_unique_batch(conn, planned));
      Jobs jobs;
      jobs.reserve(answers.size());
      for (auto& answer : answers) jobs.push_back(std::move(answer.first));
      return jobs;
    });
  });
}

}  // namespace tovrin::storage::sqlops
