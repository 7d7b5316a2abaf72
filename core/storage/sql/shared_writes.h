// SPDX-License-Identifier: Apache-2.0
// Write bodies of the SQL backend that more than one operation runs: the
// log append of topics.cc and the batch inserts of enqueue.cc, each shared
// by its own operation and by publish_to_topic, which runs them together in
// one transaction. Each runs on the caller's connection inside the caller's
// writing transaction; what it wrote before a failure is undone by the
// caller's rollback.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/side_records.h"
#include "core/storage/sql/session.h"

namespace tovrin::storage::sqlops {

// A job ready to insert and the dependency ids to store beside it.
using PlannedJob = std::pair<Job, std::vector<std::string>>;
using UniqueAnswers = std::vector<std::pair<Job, bool>>;

// Refuses a request whose values would later overflow a deadline sum or
// read as nonsense; nothing is stored yet when this runs.
Status check_requests(const std::vector<NewJob>& requests);

// Waits until no other transaction appends to `topic` and keeps the turn
// until this one ends (a writer lock on PostgreSQL; SQLite's write lock is
// the turn already). Taking it again in the same transaction is free.
Status take_append_turn(Session& conn, const std::string& topic);

// Stores `draft` (topic, payload, metadata, notes, expires_at) as the
// topic's newest message with a fresh id and created_at = now, and raises
// the topic's head to it. The id is raised past the topic's head, its
// newest id and the cursors of its log subscriptions (those with an id left
// above them) when the clock or another process made a larger one: with
// the appenders of the topic taking turns (take_append_turn, which this
// takes) this keeps ids in commit order, and no reader stands beyond a new
// message. Reads the subscriptions of `draft.topic` only. Returns the
// stored message.
Result<TopicMessage> append_message(Session& conn, TopicMessage draft,
                                    std::int64_t now);

// A batch ready to insert: the jobs in request order, and the dependency
// ids of those that have any (index into `jobs`, ids in request order).
// Jobs hold their own payloads once; a batch without dependencies carries
// no per-job dependency entry.
struct PlannedBatch {
  std::vector<Job> jobs;
  std::vector<std::pair<std::size_t, std::vector<std::string>>> depends_on;
};
// Makes the jobs of `requests` (ids, created_at, Pending), moving their
// values. Cannot fail.
PlannedBatch plan_batch(std::vector<NewJob> requests);

// The body of enqueue_batch: checks every dependency in job order (in-batch
// ones must share the namespace), then inserts the rows in order, then the
// dependency rows. All or nothing with the caller's transaction.
Status store_batch(Session& conn, const PlannedBatch& batch);

// The body of enqueue_unique_batch: per job in order, the live holder of
// its unique key (true), else the job inserted (false).
Result<UniqueAnswers> store_unique_batch(Session& conn,
                                         const std::vector<PlannedJob>& planned);

// The live jobs holding the unique keys of all of `planned`, in its order;
// none when `planned` is empty or some job has no key or no live holder.
Result<std::optional<std::vector<Job>>> live_key_holders(
    Session& conn, const std::vector<PlannedJob>& planned);

// Tries of an insert that races other writers for unique keys.
inline constexpr int kUniqueAttempts = 3;

// Runs `attempt` (a whole transaction on a fresh connection) up to
// kUniqueAttempts times while it fails on the unique index: a writer that took a key after
// the lookup is found as the holder by the next attempt. Returns the first
// outcome that is not such a failure, else the contention error naming
// `what`.
template <class F>
auto retry_unique_race(std::string_view what, F&& attempt)
    -> std::invoke_result_t<F&> {
  for (int i = 0; i < kUniqueAttempts; ++i) {
    auto outcome = attempt();
    if (outcome.ok() || !is_unique_violation(outcome.error())) return outcome;
  }
  return CoreError::unique_contended(what);
}

}  // namespace tovrin::storage::sqlops
