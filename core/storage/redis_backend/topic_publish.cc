// SPDX-License-Identifier: Apache-2.0
// A topic publish on Redis: the fan-out jobs and the log message.
//
// An idempotent publish is one optimistic transaction: the unique pointers
// of its keys (and the jobs its jobs depend on) are WATCHed, their holders
// read, and then either every key is held by a live job (the publish went
// through already: its holders are the answer and nothing is written) or
// one MULTI/EXEC writes the missing jobs, their pointers and the message
// together. Of publishes racing with the same keys exactly one commits;
// the others' EXEC fails on the changed pointers, and their next look finds
// every key held. So one idempotency key logs one message however the
// publishes interleave, as on SQL, where they take turns.
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"

namespace tovrin::storage::redis_backend {

Result<std::vector<Job>> RedisBackend::publish_to_topic(
    TopicPublish publish) const {
  std::vector<Job> jobs;
  if (!publish.message && publish.jobs.empty()) return jobs;
  if (publish.idempotent && !publish.jobs.empty()) {
    return publish_keyed(std::move(publish));
  }
  // The jobs go first, all or nothing: a publish that fails stores no
  // message. A failure of the append after them leaves the jobs (they are
  // their subscribers' own deliveries) and is returned.
  if (!publish.jobs.empty()) {
    TOVRIN_ASSIGN_OR_RETURN(jobs, enqueue_batch(std::move(publish.jobs)));
  }
  if (publish.message) {
    TopicMessage& m = *publish.message;
    TOVRIN_TRY(append_topic_message(m.topic, std::move(m.payload), m.metadata,
                                    m.notes, m.expires_at));
  }
  return jobs;
}

void RedisBackend::append_topic_xadd(std::vector<Argv>& out,
                                     const TopicMessage& m) const {
  Argv xadd = {"XADD",
               keys_.topic_stream(m.topic),
               "*",
               "payload",
               std::string(m.payload.begin(), m.payload.end()),
               "created_at",
               std::to_string(m.created_at)};
  if (m.metadata) xadd.insert(xadd.end(), {"metadata", *m.metadata});
  if (m.notes) xadd.insert(xadd.end(), {"notes", *m.notes});
  if (m.expires_at) {
    xadd.insert(xadd.end(), {"expires_at", std::to_string(*m.expires_at)});
  }
  out.push_back(std::move(xadd));
}

Result<std::vector<Job>> RedisBackend::publish_keyed(
    TopicPublish publish) const {
  for (const NewJob& request : publish.jobs) TOVRIN_TRY(check_request(request));
  const std::int64_t at = now();
  std::vector<std::pair<Job, std::vector<std::string>>> built =
      jobs_from_requests(std::move(publish.jobs));
  std::vector<std::string> pointers;  // per job; empty when it has no key
  Argv watched = {"WATCH"};
  for (auto& [job, deps] : built) {
    job.created_at = at;
    pointers.push_back(job.unique_key
                           ? keys_.unique(job.namespace_, *job.unique_key)
                           : std::string());
    if (!pointers.back().empty()) watched.push_back(pointers.back());
    for (const std::string& dep : deps) watched.push_back(keys_.job(dep));
  }
  if (publish.message) publish.message->created_at = at;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    if (watched.size() > 1) {
      TOVRIN_TRY(conn->command(watched));
      conn->set_watching(true);  // a refusal below returns it still watching
    }
    // Per job, the live job holding its key, if any.
    std::vector<std::optional<Job>> holders;
    std::size_t held = 0;
    for (const std::string& pointer : pointers) {
      std::optional<Job> holder;
      if (!pointer.empty()) {
        TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command({"GET", pointer}));
        TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> id,
                                r.as_optional_text());
        if (id) {
          TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> found,
                                  read_live_job(*conn, keys_, *id));
          if (found && (found->job.status == JobStatus::kPending ||
                        found->job.status == JobStatus::kRunning)) {
            holder = std::move(found->job);
            ++held;
          }
        }
      }
      holders.push_back(std::move(holder));
    }
    std::vector<Job> answers;
    answers.reserve(built.size());
    if (held == built.size()) {
      conn->reset_state();
      for (std::optional<Job>& h : holders) answers.push_back(std::move(*h));
      return answers;
    }
    std::vector<Argv> commands;
    for (std::size_t i = 0; i < built.size(); ++i) {
      if (holders[i]) {
        answers.push_back(std::move(*holders[i]));
        continue;
      }
      const auto& [job, deps] = built[i];
      for (const std::string& dep : deps) {
        TOVRIN_TRY(check_dependency(*conn, dep, job.namespace_));
      }
      append_new_job(commands, job, deps);
      if (!pointers[i].empty()) commands.push_back({"SET", pointers[i], job.id});
      answers.push_back(job);
    }
    if (publish.message) append_topic_xadd(commands, *publish.message);
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> done,
                            conn->transaction(std::move(commands)));
    if (done) return answers;
    // A watched pointer or dependency changed between the look and the
    // write: look again.
  }
  return CoreError::redis(
      "publish kept meeting concurrent unique-key or dependency changes; "
      "gave up after " +
      std::to_string(kCasAttempts) + " attempts");
}

}  // namespace tovrin::storage::redis_backend
