// SPDX-License-Identifier: Apache-2.0
// Opening the Redis backend, reading a job by id, the schemaless migration
// report, and the operations composed from one-queue and one-job steps.
#include "core/storage/redis_backend/backend.h"

#include <algorithm>

#include "core/storage/new_job_check.h"
#include "core/storage/redis_backend/document_limit.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/server_settings.h"
#include "core/storage/storage_composites.h"

namespace tovrin::storage::redis_backend {

namespace {
constexpr std::uint32_t kPoolSize = 16;

// A failure while the queue is opened. A server that took the connection
// and then did not answer, or dropped it (a stall, a restart), says
// nothing of the queue's settings: that is a redis error naming the
// server, which reads as the outage it is and may be retried. Anything
// else (a URL, a refused connection or login, an error reply) is the
// configuration's: the config error carrying `what`.
CoreError opening_failed(const CoreError& error, const std::string& where,
                         const std::string& what) {
  if (error.is(ErrorKind::kRedis) &&
      (error.is_transient() || error.outcome_unknown())) {
    // `what` is dropped on this path: the message is built from `where` and the error's own
    // detail, so the caller sees which server stalled instead of a settings complaint.
    return CoreError::redis(where + " while opening the queue: " +
                                error.detail(),
                            true);
  }
  return CoreError::config(what);
}
}  // namespace

// Each step returns on its first failure, so a backend exists only once the ping, the settings
// read and the breaker index move have all succeeded on one leased connection.
Result<std::shared_ptr<RedisBackend>> RedisBackend::open(
    const std::string& url, std::string prefix,
    std::shared_ptr<const Clock> clock, CommandSeam seam) {
  Result<RedisAddress> address = parse_redis_url(url);
  if (!address.ok()) {
    return CoreError::config("Redis connection error: " +
                             address.error().message());
  }
  // Taken before the address is moved into the pool below; the error messages and the eviction
  // warning still need it afterwards.
  const std::string where = address.value().describe();
  ConnectOptions options;
  options.command_timeout = reply_bound();
  options.seam = std::move(seam);
  std::shared_ptr<RedisPool> pool =
      RedisPool::create(std::move(address).value(), options, kPoolSize);
  // Declared outside the block because the limit is used after the lease has ended with it.
  ServerSettings server;
  {
    Result<RedisPool::Lease> lease = pool->checkout();
    if (!lease.ok()) {
      return opening_failed(lease.error(), where, lease.error().message());
    }
    Result<Reply> pong = (*lease.value()).command({"PING"});
    if (!pong.ok()) {
      return opening_failed(pong.error(), where,
                            "Redis ping failed: " + pong.error().detail());
    }
    // A reply did arrive here, so there is no connection failure for opening_failed to sort: this
    // is a config error outright.
    if (!pong.value().as_text().ok()) {
      return CoreError::config("Redis ping failed: the reply is not text");
    }
    Result<ServerSettings> read = read_server_settings(*lease.value());
    if (!read.ok()) {
      return opening_failed(read.error(), where,
                            "Redis connection error: " + read.error().detail());
    }
    server = std::move(read).value();
    // `prefix` is passed as it is, not moved, because the constructor call at the end still needs
    // it. The backend does not exist yet, which is why this step is static and takes its
    // connection and key space as arguments.
    Status moved = move_breaker_index(*lease.value(), KeySpace(prefix));
    if (!moved.ok()) {
      return opening_failed(
          moved.error(), where,
          "cannot move the circuit-breaker index to its new key: " +
              moved.error().message());
    }
  }
  // The same server limit goes to two places: the pool, for command arguments, and the backend,
  // where check_request holds new documents to it.
  pool->set_max_argument_bytes(server.max_bulk_bytes);
  warn_if_evicting(server, where);
  if (!clock) clock = std::make_shared<SystemClock>();
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<RedisBackend>(
      new RedisBackend(std::move(prefix), std::move(pool), std::move(clock),
                       server.max_bulk_bytes));
}

Status RedisBackend::check_request(const NewJob& request) const {
  TOVRIN_TRY(check_new_job(request));
  return check_new_job_fits(request, max_document_bytes_);
}

Result<MigrationReport> RedisBackend::apply_migrations() const {
  MigrationReport report;
  report.schemaless = true;
  return report;
}

// The live document is read first and the archive only on a miss. A job archived between the two
// reads is then found by the second; in the opposite order both reads could miss it. A job outside
// `ns` comes back empty, just like an unknown id, and not as an error.
Result<std::optional<Job>> RedisBackend::get_job(
    const std::string& id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> live,
                          read_live_job(*conn, keys_, id));
  std::optional<Job> job;
  if (live) {
    job = std::move(live->job);
  } else {
    TOVRIN_ASSIGN_OR_RETURN(job, read_archived_job(*conn, keys_, id));
  }
  if (job && !in_namespace(*job, ns)) job.reset();
  return job;
}

Result<std::optional<Job>> RedisBackend::get_job_state(
    const std::string& id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // Both in one script: a job archived between two reads is not missed.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::optional<LookedAt>> docs,
      look_at_keys(*conn, {keys_.job(id), keys_.archived(id)}));
  const bool live = docs[0].has_value();
  // The live document wins when both keys hold one. The answers follow the order of the keys
  // passed above.
  std::optional<LookedAt>& doc = live ? docs[0] : docs[1];
  if (!doc) return std::optional<Job>();
  TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(doc->text));
  // When only part of the document was read, this flag tells the caller that the payload was left
  // in the store.
  job.payload_in_store = !doc->whole;
  if (!live) job.debounce_key.reset();
  if (!in_namespace(job, ns)) return std::optional<Job>();
  return std::optional<Job>(std::move(job));
}

// Slot i of the result answers ids[i]: an unknown id or one outside `ns` leaves an empty slot, and
// a repeated id is answered each time. One failed exchange or undecodable document fails the whole
// call.
Result<std::vector<std::optional<Job>>> RedisBackend::get_jobs(
    const std::vector<std::string>& ids,
    const std::optional<std::string>& ns) const {
  std::vector<std::optional<Job>> out;
  if (ids.empty()) return out;
  out.reserve(ids.size());
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // With a batch of B, 2B + 1 ids take three exchanges, the last one asking for a single id.
  for (std::size_t at = 0; at < ids.size(); at += kHistoryBatch) {
    const std::size_t end = std::min(ids.size(), at + kHistoryBatch);
    Argv live = {"MGET"};
    Argv archived = {"MGET"};
    for (std::size_t i = at; i < end; ++i) {
      live.push_back(keys_.job(ids[i]));
      archived.push_back(keys_.archived(ids[i]));
    }
    // The live MGET goes ahead of the archived one. The pipeline is not a transaction, but its
    // commands run in order, so a job archived between them still shows up in the second reply.
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies,
                            conn->pipeline({live, archived}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> lives,
                            replies[0].as_optional_texts());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> gone,
                            replies[1].as_optional_texts());
    // The loop below pairs both replies by position, so a short one would be read past its end or
    // shift jobs onto the wrong ids.
    if (lives.size() != end - at || gone.size() != end - at) {
      return CoreError::redis(
          "unexpected reply: MGET answered the wrong "
          "number of values");
    }
    for (std::size_t i = 0; i < lives.size(); ++i) {
      std::optional<Job> job;
      if (lives[i]) {
        TOVRIN_ASSIGN_OR_RETURN(job, json::decode<Job>(*lives[i]));
      } else if (gone[i]) {
        TOVRIN_ASSIGN_OR_RETURN(job, json::decode<Job>(*gone[i]));
        job->debounce_key.reset();
      }
      // Only the value is cleared; the push still happens, which keeps the later slots lined up
      // with their ids.
      if (job && !in_namespace(*job, ns)) job.reset();
      out.push_back(std::move(job));
    }
  }
  return out;
}

Result<bool> RedisBackend::TEST_insert_job(const Job& job) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return insert_live_job(*conn, keys_, job);
}

// The move is written as if the job had been Running. Its archive time is completed_at, or
// created_at when unset: created at 100 and completed at 500 gives 500, without a completion 100.
// A document that is too long fails before a connection is taken.
Status RedisBackend::TEST_insert_archived(const Job& job) const {
  FoldedWrites writes;
  TOVRIN_TRY(append_archive(writes, job, JobStatus::kRunning,
                            job.completed_at.value_or(job.created_at)));
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> done,
                          conn->transaction(writes.take()));
  // An empty result means the transaction did not go through, so it must not pass for a successful
  // insert.
  if (!done) return CoreError::redis("archive insert interrupted");
  return ok_status();
}

Result<std::optional<Job>> RedisBackend::dequeue(
    const std::vector<std::string>& queues, std::int64_t now,
    const std::optional<std::string>& ns,
    const LifoQueues& /*lifo_queues: served in queue-score order*/,
    const TaskFilter& tasks) const {
  // Each queue is tried by a dequeue_one call of its own, so no single atomic step covers the
  // whole list.
  return dequeue_first_queue(queues, [&](const std::string& queue) {
    return dequeue_one(queue, now, ns, tasks);
  });
}

Result<std::vector<Job>> RedisBackend::publish(
    std::vector<NewJob> requests) const {
  // No transaction spans the requests: each is written by its own enqueue_unique call.
  return publish_each(
      std::move(requests), [&](NewJob request) -> Result<std::optional<Job>> {
        TOVRIN_ASSIGN_OR_RETURN(auto pair, enqueue_unique(std::move(request)));
        // The bool paired with the job is dropped, and the optional is always filled, so a request
        // that succeeds yields a job.
        return std::optional<Job>(std::move(pair.first));
      });
}

}  // namespace tovrin::storage::redis_backend
