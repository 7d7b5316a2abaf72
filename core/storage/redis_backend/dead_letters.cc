// SPDX-License-Identifier: Apache-2.0
// The dead-letter store on Redis: the move of a live job into it, the
// retry that turns an entry back into a Pending job, the delete, and the
// candidates of the scheduler's automatic retry.
//
// Design
//   A dead letter is the document dlq:{id} plus its entry in dlq:all
//   (score failed_at). The move and the retry each change two records that
//   must go together, so each is one MULTI/EXEC under WATCH of the record
//   it consumes: the move WATCHes the live job (and, with a fence, its
//   claim), so the job is archived Dead in the same step that writes its
//   dead letter, and nothing is written when the job changed; the retry
//   WATCHes the entry, so of two racing retries one commits the new job
//   and the delete, and the other finds the entry gone. Every WATCH loop is
//   bounded (kCasAttempts). A large payload never leaves the server: the
//   move and the retry build the new document beside its place, its
//   payload's text copied a piece at a time (payload_copy.h), and rename it
//   into place in their MULTI/EXEC; every other reader looks at an entry
//   without its payload (dead_letter_docs.h).
#include <algorithm>
#include <limits>

#include "core/options/notes.h"
#include "core/storage/dlq_metadata.h"
#include "core/storage/job_lifecycle.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/dead_letter_docs.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/payload_copy.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// True while the claim text passes the fence: the same rule as the claim
// check of the scripts (claim_check.h).
bool fence_passes(const std::optional<std::string>& claim,
                  const ClaimFence& fence) {
  if (!claim) return !fence.epoch;
  const std::size_t colon = claim->rfind(':');
  const std::string owner =
      colon == std::string::npos ? *claim : claim->substr(0, colon);
  if (owner != fence.owner) return false;
  if (colon == std::string::npos || !fence.epoch) return true;
  const std::string tail = claim->substr(colon + 1);
  const std::size_t dot = tail.find('.');
  if (dot == std::string::npos) return true;  // a claim without an epoch
  const std::optional<std::int64_t> at =
      parse_integer<std::int64_t>(tail.substr(0, dot));
  const std::optional<std::int64_t> epoch =
      parse_integer<std::int64_t>(tail.substr(dot + 1));
  if (!at || !epoch) return true;
  return *epoch == *fence.epoch;
}

// The backlog moves of a fan-out delivery job (untagged jobs have none).
void backlog_to(const KeySpace& keys, const Job& job, JobStatus status,
                std::vector<Argv>& out) {
  const auto tag = notes_topic_origin(job.notes);
  if (!tag) return;
  const auto& [topic, sub] = *tag;
  if (status == JobStatus::kPending) {
    out.push_back({"SREM", keys.sub_backlog("running", topic, sub), job.id});
    out.push_back({"ZADD", keys.sub_backlog("pending", topic, sub),
                   std::to_string(job.created_at), job.id});
    return;
  }
  out.push_back({"ZREM", keys.sub_backlog("pending", topic, sub), job.id});
  out.push_back({"SREM", keys.sub_backlog("running", topic, sub), job.id});
  if (status == JobStatus::kDead) {
    out.push_back({"SADD", keys.sub_backlog("dead", topic, sub), job.id});
  }
}

void drop_from_dead_backlog(const KeySpace& keys,
                            const std::optional<std::string>& notes,
                            const std::string& original_job_id,
                            std::vector<Argv>& out) {
  const auto tag = notes_topic_origin(notes);
  if (!tag) return;
  out.push_back({"SREM", keys.sub_backlog("dead", tag->first, tag->second),
                 original_job_id});
}

Job job_from_entry(const DeadJobEntry& entry, std::int64_t now) {
  NewJob request;
  request.queue = entry.queue;
  request.task_name = entry.task_name;
  request.payload = entry.payload;
  request.priority = entry.priority;
  request.max_retries = entry.max_retries;
  request.timeout_ms = entry.timeout_ms;
  request.result_ttl_ms = entry.result_ttl_ms;
  request.notes = entry.notes;
  request.namespace_ = entry.namespace_;
  request.metadata = dlq_retry_metadata(entry);
  request.scheduled_at = now;
  Job job = new_job(std::move(request));
  job.created_at = now;
  return job;
}

// A building key left by a step that did not commit; it expires anyway.
void drop_built(RedisConnection& conn, const std::string& building) {
  Result<Reply> dropped = conn.command({"DEL", building});
  if (!dropped.ok()) dropped.ignore_error();
}

CoreError kept_changing(const std::string& what) {
  return CoreError::redis(what + " kept changing; gave up after " +
                          std::to_string(kCasAttempts) + " attempts");
}

}  // namespace

Status RedisBackend::move_to_dlq(const Job& job, const std::string& error,
                                 const std::optional<std::string>& metadata,
                                 bool shed,
                                 const std::optional<ClaimFence>& fence) const {
  const std::int64_t at = now();
  const DeadJobEntry entry = dead_letter_entry(job, error, metadata, shed, at);
  const std::string entry_json = json::encode(entry);
  const std::string building = keys_.building(entry.id);
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    bool moved = false;
    bool built = false;
    for (int attempt = 0; attempt < kCasAttempts && !moved; ++attempt) {
      Argv watch = {"WATCH", keys_.job(job.id)};
      if (fence) watch.push_back(keys_.exec_claim(job.id));
      TOVRIN_TRY(conn->command(watch));
      conn->set_watching(true);
      // A large document is read by its ends: its payload goes into the
      // dead letter inside the server (payload_copy.h).
      TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> live,
                              read_live_fields(*conn, keys_, job.id));
      if (fence) {
        bool holds = live && live->job.status == JobStatus::kRunning &&
                     live->job.retry_count == fence->attempt &&
                     live->job.namespace_ == job.namespace_;
        if (holds) {
          TOVRIN_ASSIGN_OR_RETURN(
              Reply c, conn->command({"GET", keys_.exec_claim(job.id)}));
          TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> claim,
                                  c.as_optional_text());
          holds = fence_passes(claim, *fence);
        }
        if (!holds) {
          conn->reset_state();
          return CoreError::claim_lost(job.id);
        }
      }
      // Someone else finished the job: a dead letter now would duplicate it.
      if (!live) {
        conn->reset_state();
        return ok_status();
      }
      std::vector<Argv> commands;
      if (live->whole) {
        std::string text = entry_json;
        if (job.payload_in_store) {
          // Claimed without its payload: the dead letter takes the stored
          // one.
          DeadJobEntry whole = entry;
          whole.payload = live->job.payload;
          text = json::encode(whole);
        }
        commands.push_back({"SET", keys_.dlq(entry.id), std::move(text)});
      } else {
        // Both documents hold the payload as their fifth field: the
        // entry's text around it is its own, the payload's text the job's.
        DeadJobEntry shell = entry;
        shell.payload.clear();
        TOVRIN_ASSIGN_OR_RETURN(
            bool ready,
            build_around_copy(*conn, building, json::encode(shell),
                              keys_.job(job.id), live->text, live->length,
                              "job " + job.id));
        built = true;
        if (!ready) {
          conn->reset_state();
          continue;
        }
        commands = place_built(building, keys_.dlq(entry.id));
      }
      Job dead = live->job;
      set_status(dead, JobStatus::kDead);
      dead.error = error;
      dead.completed_at = at;
      TOVRIN_ASSIGN_OR_RETURN(
          Argv archive,
          archive_job_command(keys_, *live, dead, at, Cascade::kPending));
      commands.push_back({"ZADD", keys_.dlq_all(), std::to_string(at),
                          entry.id});
      commands.push_back(std::move(archive));
      backlog_to(keys_, live->job, JobStatus::kDead, commands);
      TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> done,
                              conn->transaction(commands));
      moved = done.has_value();
    }
    if (!moved) {
      if (built) drop_built(*conn, building);
      return kept_changing("job " + job.id);
    }
  }
  return cancel_cascade(job.id, "dependency failed", job.namespace_);
}

Result<std::string> RedisBackend::retry_dead(
    const std::string& dead_id, const std::optional<std::string>& ns) const {
  const std::string key = keys_.dlq(dead_id);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_TRY(conn->command({"WATCH", key}));
    conn->set_watching(true);
    // A large entry is looked at without its payload, which goes to the
    // new job inside the server (payload_copy.h); a small one is read
    // whole.
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> seen,
                            look_at_entries(*conn, {key}));
    std::optional<LookedAt> doc = std::move(seen[0]);
    if (doc && !doc->whole && doc->length <= kWholeCompareBytes) {
      TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command({"GET", key}));
      TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                              std::move(r).as_optional_text());
      if (text) {
        doc->length = text->size();
        doc->text = std::move(*text);
        doc->whole = true;
      } else {
        doc.reset();
      }
    }
    if (!doc) {
      conn->reset_state();
      return CoreError::job_not_found(dead_id);
    }
    TOVRIN_ASSIGN_OR_RETURN(DeadJobEntry entry,
                            json::decode<DeadJobEntry>(doc->text));
    if (ns && entry.namespace_ != ns) {
      conn->reset_state();
      return CoreError::job_not_found(dead_id);
    }
    Job job = job_from_entry(entry, now());
    std::optional<std::string> building;
    if (doc->length > kWholeCompareBytes) {
      // Named by the new job's id: each attempt builds its own.
      building = keys_.building(job.id);
      bool ready = false;
      if (doc->whole) {
        // Not in the writer's form: its payload's text is made again.
        TOVRIN_ASSIGN_OR_RETURN(std::uint64_t length,
                                build_job_document(*conn, *building, job));
        TOVRIN_ASSIGN_OR_RETURN(ready, watch_built(*conn, *building, length));
      } else {
        TOVRIN_ASSIGN_OR_RETURN(
            ready, build_around_copy(*conn, *building, json::encode(job), key,
                                     doc->text, doc->length,
                                     "dead letter " + dead_id));
      }
      if (!ready) {
        conn->reset_state();
        drop_built(*conn, *building);
        continue;
      }
    }
    std::vector<Argv> commands = {insert_live_job_command(keys_, job, building),
                                  {"DEL", key},
                                  {"ZREM", keys_.dlq_all(), dead_id}};
    drop_from_dead_backlog(keys_, entry.notes, entry.original_job_id, commands);
    backlog_to(keys_, job, JobStatus::kPending, commands);
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> done,
                            conn->transaction(commands));
    if (done) return job.id;
    if (building) drop_built(*conn, *building);
  }
  return kept_changing("dead letter " + dead_id);
}

Status RedisBackend::remove_dead_letters(
    RedisConnection& conn,
    const std::vector<std::pair<std::string, std::optional<DeadJobEntry>>>&
        entries) const {
  if (entries.empty()) return ok_status();
  std::vector<Argv> commands;
  commands.reserve(entries.size() * 3);
  for (const auto& [id, entry] : entries) {
    commands.push_back({"DEL", keys_.dlq(id)});
    commands.push_back({"ZREM", keys_.dlq_all(), id});
    if (entry) {
      drop_from_dead_backlog(keys_, entry->notes, entry->original_job_id,
                             commands);
    }
  }
  TOVRIN_TRY(conn.pipeline(commands));
  return ok_status();
}

Result<bool> RedisBackend::delete_dead(
    const std::string& dead_id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<DeadJobEntry>> read,
                          read_entries(*conn, keys_, {dead_id}));
  if (!read[0]) return false;
  const DeadJobEntry& entry = *read[0];
  if (ns && entry.namespace_ != ns) return false;
  // DEL answers whether this call removed it: a racing delete or retry
  // that took it first leaves false here.
  std::vector<Argv> commands = {{"DEL", keys_.dlq(dead_id)},
                                {"ZREM", keys_.dlq_all(), dead_id}};
  drop_from_dead_backlog(keys_, entry.notes, entry.original_job_id, commands);
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn->pipeline(commands));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t removed, replies[0].as_int());
  return removed == 1;
}

Result<std::vector<DeadJobEntry>> RedisBackend::dlq_auto_retry_candidates(
    std::int64_t cutoff, std::uint32_t max_retries,
    const std::optional<std::string>& ns,
    const std::vector<std::string>& queues, std::int64_t limit) const {
  std::vector<DeadJobEntry> out;
  if (limit <= 0 || queues.empty()) return out;
  const std::int32_t cap = static_cast<std::int32_t>(std::min<std::uint32_t>(
      max_retries, std::numeric_limits<std::int32_t>::max()));
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"ZRANGEBYSCORE", keys_.dlq_all(), "-inf",
                              std::to_string(cutoff)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  for (std::size_t at = 0; at < ids.size(); at += kHistoryBatch) {
    const std::vector<std::string> page(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(
                          std::min(ids.size(), at + kHistoryBatch)));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> texts,
                            look_at_entries(*conn, dlq_keys(keys_, page)));
    for (const auto& text : texts) {
      if (!text) continue;
      Result<DeadJobEntry> decoded = json::decode<DeadJobEntry>(text->text);
      if (!decoded.ok()) {
        decoded.ignore_error();  // an unreadable entry is never retried
        continue;
      }
      DeadJobEntry e = std::move(decoded).value();
      // A stored count is a signed 32-bit value that saturates at its
      // maximum: a larger cap stops there too, as on the SQL engines.
      const bool below_cap = e.dlq_retry_count < cap;
      const bool served =
          std::find(queues.begin(), queues.end(), e.queue) != queues.end();
      if (e.shed || !below_cap || e.namespace_ != ns || !served) continue;
      e.payload.clear();
      e.shed = false;
      out.push_back(std::move(e));
      if (static_cast<std::int64_t>(out.size()) == limit) return out;
    }
  }
  return out;
}

}  // namespace tovrin::storage::redis_backend
