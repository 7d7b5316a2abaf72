// SPDX-License-Identifier: Apache-2.0
// Completing jobs on Redis: complete_job (one success) and complete_batch
// (many, one success metric each).
//
// Both run one optimistic transaction: WATCH the documents and claims of
// the jobs and read them (one exchange), check every job (Running, in the
// namespace, and, for a fenced attempt, still holding its claim), then
// archive them all (and write their metrics) in one MULTI/EXEC. A batch is
// all or nothing: one superseded success fails it with nothing written,
// and the caller completes the jobs one by one. When another client
// touches a watched key the transaction is dropped and tried again, a
// bounded number of times. A unique key is released afterwards
// (compare-and-delete), as it is for an archived job's delete.
//
// A job this process started (started_jobs.h) whose document is still the
// text written at its start is taken from there instead of being decoded
// again. The writes are plain commands, not a script: the server runs
// them without turning each argument into a Lua value and back.
//
// A large document is read by its ends and archived where it lies: renamed
// to the archive and its end rewritten there. Reading it whole and sending
// it back took longer than a stopping worker's drain, so its outcome was
// left for recovery and the job ran again.
#include <set>

#include "core/options/notes.h"
#include "core/records/metric.h"
#include "core/storage/job_lifecycle.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/redis_backend/document_limit.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/merged_writes.h"
#include "core/storage/redis_backend/script.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 unique pointer. ARGV: 1 holder id. Deletes the pointer only
// while it names this holder.
const Script& release_unique_script() {
  static const Script s(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua");
  return s;
}

// The claim value is "owner:claimed_at.epoch". A missing claim passes only
// a fence without an epoch; a present one must name the owner and, when
// both sides carry one, the epoch.
bool claim_holds(const std::optional<std::string>& claim,
                 const ClaimFence& fence) {
  if (!claim) return !fence.epoch.has_value();
  const std::size_t colon = claim->rfind(':');
  const std::string owner =
      colon == std::string::npos ? *claim : claim->substr(0, colon);
  if (owner != fence.owner) return false;
  if (colon == std::string::npos || !fence.epoch) return true;
  const std::size_t dot = claim->find('.', colon);
  if (dot == std::string::npos) return true;
  return claim->substr(dot + 1) == std::to_string(*fence.epoch);
}

// A job's document as completion read it: whole, or (`whole` false) the
// ends of a large one (DocumentEnds::text()) and its `length`; no text when
// absent.
struct ReadDocument {
  std::optional<std::string> text;
  bool whole = true;
  std::uint64_t length = 0;
};

// The documents read by `reads` (WATCH, the claims' MGET, then one
// GETRANGE per job), from their `replies`: a reply of kWholeCompareBytes
// may be the head of a large document, whose length and tail are read
// next (the WATCH holds over both exchanges); one whose ends do not tell
// its payload apart is read whole. An absent document reads as "".
Result<std::vector<ReadDocument>> read_documents(
    RedisConnection& conn, const std::vector<Argv>& reads,
    std::vector<Reply>& replies) {
  const std::size_t n = reads.size() - 2;
  std::vector<ReadDocument> docs(n);
  std::vector<std::size_t> long_ones;
  for (std::size_t i = 0; i < n; ++i) {
    TOVRIN_ASSIGN_OR_RETURN(std::string text, replies[2 + i].as_text());
    if (text.size() == kWholeCompareBytes) long_ones.push_back(i);
    if (!text.empty()) docs[i].text = std::move(text);
  }
  if (long_ones.empty()) return docs;
  std::vector<Argv> more;
  more.reserve(long_ones.size() * 2);
  for (std::size_t i : long_ones) {
    const std::string& key = reads[2 + i][1];
    more.push_back({"STRLEN", key});
    more.push_back({"GETRANGE", key, "-" + std::to_string(kTailBytes), "-1"});
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> got, conn.pipeline(more));
  for (std::size_t k = 0; k < long_ones.size(); ++k) {
    ReadDocument& doc = docs[long_ones[k]];
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t length, got[2 * k].as_int());
    if (static_cast<std::uint64_t>(length) <= kWholeCompareBytes) continue;
    TOVRIN_ASSIGN_OR_RETURN(std::string last, got[2 * k + 1].as_text());
    if (std::optional<DocumentEnds> ends = document_ends(
            std::string_view(*doc.text).substr(0, kHeadBytes), last)) {
      doc.text = ends->text();
      doc.whole = false;
      doc.length = static_cast<std::uint64_t>(length);
      continue;
    }
    TOVRIN_ASSIGN_OR_RETURN(
        Reply whole, conn.command({"GET", reads[2 + long_ones[k]][1]}));
    TOVRIN_ASSIGN_OR_RETURN(doc.text, whole.as_optional_text());
  }
  return docs;
}

}  // namespace

Status RedisBackend::append_archive(FoldedWrites& out, const Job& done,
                                    JobStatus from, std::int64_t at,
                                    std::optional<std::string> text,
                                    DocumentEdit* in_place,
                                    std::vector<Argv>* moves) const {
  const std::string& id = done.id;
  std::string document;
  if (in_place != nullptr) {
    TOVRIN_TRY(check_finished_document_fits(
        done, in_place->at + in_place->new_tail.size(), max_document_bytes_));
    moves->push_back({"RENAME", keys_.job(id), keys_.archived(id)});
    moves->push_back({"SETRANGE", keys_.archived(id),
                      std::to_string(in_place->at),
                      std::move(in_place->new_tail)});
  } else {
    document = text ? std::move(*text) : json::encode(done);
    TOVRIN_TRY(check_finished_document_fits(done, document.size(),
                                            max_document_bytes_));
    out.del(keys_.job(id));
  }
  const std::int64_t archived_at = done.completed_at.value_or(at);
  out.member("SREM", keys_.status_set(from), id);
  out.member("SREM", keys_.by_queue(done.queue), id);
  out.member("SREM", keys_.by_task(done.task_name), id);
  out.member("ZREM", keys_.jobs_all(), id);
  // A job that started left its queue's pending set then.
  if (from == JobStatus::kPending) {
    out.member("ZREM", keys_.queue_pending(done.queue), id);
  }
  if (done.debounce_key) {
    out.member("ZREM", keys_.debounce(done.namespace_, *done.debounce_key), id);
  }
  out.del(keys_.job_steps(id));
  out.del(keys_.exec_claim(id));
  out.member("ZREM", keys_.exec_claims_by_time(), id);
  out.member("SREM", keys_.cancel_requested(), id);
  if (in_place == nullptr) out.set(keys_.archived(id), std::move(document));
  out.member("SADD", keys_.archived_status_set(done.status), id);
  out.member("SADD", keys_.archived_by_queue(done.queue), id);
  out.scored(keys_.archived_all(), std::to_string(archived_at), id);
  if (done.result_ttl_ms) {
    // Left out when the expiry would not fit.
    if (*done.result_ttl_ms <= 0 ||
        archived_at <= INT64_MAX - *done.result_ttl_ms) {
      out.scored(keys_.archived_expiry(),
                 std::to_string(archived_at + *done.result_ttl_ms), id);
    }
  }
  if (auto tag = notes_topic_origin(done.notes)) {
    out.member("ZREM", keys_.sub_backlog("pending", tag->first, tag->second),
               id);
    out.member("SREM", keys_.sub_backlog("running", tag->first, tag->second),
               id);
    if (done.status == JobStatus::kDead) {
      out.member("SADD", keys_.sub_backlog("dead", tag->first, tag->second),
                 id);
    }
  }
  return ok_status();
}

Status RedisBackend::release_unique_key(RedisConnection& conn,
                                        const std::optional<std::string>& ns,
                                        const std::string& unique_key,
                                        const std::string& job_id) const {
  TOVRIN_TRY(run_script(conn, release_unique_script(),
                        {keys_.unique(ns, unique_key)}, {job_id}));
  return ok_status();
}

Status RedisBackend::finish_successes(const std::vector<CompletedJob>& items,
                                      const std::optional<std::string>& ns,
                                      bool record_metrics) const {
  if (items.empty()) return ok_status();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::vector<std::string> ids;
  ids.reserve(items.size());
  for (const CompletedJob& item : items) ids.push_back(item.job_id);
  // The jobs this process started, each with the text it wrote then: a
  // document still equal to it needs no decoding.
  std::vector<std::optional<StoredJob>> started = started_.take(ids);
  // Under WATCH: the claims, and each document up to kWholeCompareBytes,
  // which is all of it but for a large one.
  std::vector<Argv> reads;
  reads.reserve(2 + items.size());
  reads.push_back({"WATCH"});
  reads.push_back({"MGET"});
  reads[0].reserve(1 + items.size() * 2);
  reads[1].reserve(1 + items.size());
  for (const CompletedJob& item : items) {
    std::string job_key = keys_.job(item.job_id);
    std::string claim_key = keys_.exec_claim(item.job_id);
    reads[0].push_back(job_key);
    reads[0].push_back(claim_key);
    reads[1].push_back(std::move(claim_key));
    reads.push_back({"GETRANGE", std::move(job_key), "0",
                     std::to_string(kWholeCompareBytes - 1)});
  }
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    const std::int64_t at = now();
    conn->set_watching(true);
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn->pipeline(reads));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> claims,
                            std::move(replies[1]).as_optional_texts());
    if (claims.size() != items.size() ||
        replies.size() != 2 + items.size()) {
      return CoreError::redis("MGET answered the wrong number of values");
    }
    TOVRIN_ASSIGN_OR_RETURN(std::vector<ReadDocument> docs,
                            read_documents(*conn, reads, replies));
    FoldedWrites writes;
    std::vector<Argv> moves;
    std::vector<Job> finished;
    finished.reserve(items.size());
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const CompletedJob& item = items[i];
      std::optional<Job> job;
      ReadDocument& doc = docs[i];
      // A large document keeps its payload's text as it stands: decoding
      // and writing it again would cost seconds past a stop's deadline.
      bool spliced = false;
      // A job named again is archived by its first mention.
      if (doc.text && seen.insert(item.job_id).second) {
        if (!doc.whole) {
          TOVRIN_ASSIGN_OR_RETURN(job, json::decode<Job>(*doc.text));
        } else if (started[i] && started[i]->text == *doc.text) {
          job = std::move(started[i]->job);
          started[i].reset();  // a second round decodes
        } else if ((job = decode_without_payload(*doc.text))) {
          spliced = true;
        } else {
          TOVRIN_ASSIGN_OR_RETURN(job, json::decode<Job>(*doc.text));
        }
      }
      if (item.fence) {
        const ClaimFence& f = *item.fence;
        if (!job || job->status != JobStatus::kRunning ||
            job->retry_count != f.attempt || !in_namespace(*job, ns) ||
            !claim_holds(claims[i], f)) {
          return CoreError::claim_lost(item.job_id);
        }
      }
      if (!job || !in_namespace(*job, ns) ||
          job->status != JobStatus::kRunning) {
        return CoreError::job_not_found(item.job_id);
      }
      Job& done = finished.emplace_back(std::move(*job));
      set_status(done, JobStatus::kComplete);
      done.completed_at = at;
      done.result = item.result;
      std::optional<DocumentEdit> edit;
      if (!doc.whole && !(edit = edit_ends(*doc.text, doc.length, done))) {
        return CoreError::redis("job " + item.job_id +
                                " cannot be edited around its payload");
      }
      TOVRIN_TRY(append_archive(
          writes, done, JobStatus::kRunning, at,
          spliced ? std::optional<std::string>(with_payload_of(*doc.text, done))
                  : std::nullopt,
          edit ? &*edit : nullptr, &moves));
      if (record_metrics) {
        append_metric(writes, MetricEntry{new_uuid_v7(), item.task_name,
                                          item.job_id, item.wall_time_ns, 0,
                                          true, at, done.namespace_});
      }
    }
    std::vector<Argv> commands = writes.take();
    commands.insert(commands.end(), std::make_move_iterator(moves.begin()),
                    std::make_move_iterator(moves.end()));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<Reply>> exec,
                            conn->transaction(std::move(commands)));
    if (!exec) continue;  // a watched key changed: read again
    for (const Job& job : finished) {
      if (job.unique_key) {
        TOVRIN_TRY(
            release_unique_key(*conn, job.namespace_, *job.unique_key, job.id));
      }
    }
    return ok_status();
  }
  return CoreError::redis(
      "completion kept meeting concurrent changes; gave "
      "up after " +
      std::to_string(kCasAttempts) + " attempts");
}

Status RedisBackend::complete_job(
    const std::string& id, std::optional<Bytes> result,
    const std::optional<std::string>& ns,
    const std::optional<ClaimFence>& fence) const {
  std::vector<CompletedJob> one;
  one.push_back(CompletedJob{id, std::string(), std::move(result), 0, fence});
  return finish_successes(one, ns, /*record_metrics=*/false);
}

Status RedisBackend::complete_batch(
    const std::vector<CompletedJob>& jobs,
    const std::optional<std::string>& ns) const {
  return finish_successes(jobs, ns, /*record_metrics=*/true);
}

}  // namespace tovrin::storage::redis_backend
