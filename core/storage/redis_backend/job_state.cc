// SPDX-License-Identifier: Apache-2.0
// Job state changes outside the normal course on Redis: cancelling a
// Pending job and the cascade to its Pending dependents, a cancel after a
// cancel request, revoking a task, purging a queue, putting a Running job
// back to Pending (reschedule, requeue, retry, give-back) and progress
// updates.
//
// Every change is a compare-and-write of the document read (job_docs.h):
// of two racing writers one wins and the other reads again, so a status
// check made in C++ holds at the moment of the write. The cascade walks
// the dependents breadth first with a seen set, so cycles and diamonds end
// and every dependent is visited once; each dependent is cancelled by its
// own atomic archive move, which tests that it is still Pending. The root's
// own archive move lists it in unfinished_cascades until the walk is over,
// so a cascade cut short by an error or a crash is finished by the
// pending-expiry sweep (finish_cascades).
#include <deque>
#include <set>

#include "core/storage/job_lifecycle.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/redis_backend/job_docs.h"

namespace tovrin::storage::redis_backend {

namespace {

Job back_to_pending(Job job, std::int64_t at) {
  set_status(job, JobStatus::kPending);
  job.scheduled_at = at;
  job.started_at.reset();
  job.completed_at.reset();
  job.error.reset();
  return job;
}

// The job part of a claim fence: Running at the attempt, in the namespace.
bool job_passes(const Job& job, const ClaimFence& fence,
                const std::optional<std::string>& ns) {
  return job.status == JobStatus::kRunning &&
         job.retry_count == fence.attempt && in_namespace(job, ns);
}

}  // namespace

Result<bool> RedisBackend::cancel_pending(
    RedisConnection& conn, const std::string& id,
    const std::optional<std::string>& ns,
    const std::optional<std::string>& error, std::int64_t at,
    Cascade cascade) const {
  return with_fresh_job<bool>(
      conn, keys_, id,
      [&](const std::optional<StoredJob>& read) -> Result<std::optional<bool>> {
        if (!read || !in_namespace(read->job, ns) ||
            read->job.status != JobStatus::kPending) {
          return std::optional<bool>(false);
        }
        Job done = read->job;
        set_status(done, JobStatus::kCancelled);
        done.completed_at = at;
        if (error) done.error = *error;
        TOVRIN_ASSIGN_OR_RETURN(
            CasResult r,
            archive_job(conn, keys_, *read, done, at, std::nullopt, cascade));
        if (r == CasResult::kStale) return std::optional<bool>();
        return std::optional<bool>(true);
      },
      ReadForm::kFields);
}

Result<bool> RedisBackend::cancel_job(
    const std::string& id, const std::optional<std::string>& ns) const {
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    TOVRIN_ASSIGN_OR_RETURN(
        bool cancelled,
        cancel_pending(*conn, id, ns, std::nullopt, now(), Cascade::kPending));
    if (!cancelled) return false;
  }
  TOVRIN_TRY(cancel_cascade(id, "dependency cancelled", ns));
  return true;
}

Status RedisBackend::cancel_cascade(const std::string& root_id,
                                    const std::string& reason,
                                    const std::optional<std::string>& ns) const {
  const std::int64_t at = now();
  const std::string text = reason + ": " + root_id;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // A job's dependents are read only after its own cancel: an enqueue that
  // lands later judges the dependency cancelled and is refused (job_docs.h),
  // and one that landed earlier is in the set read here.
  std::vector<std::string> order{root_id};
  std::set<std::string> seen{root_id};
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) {
      TOVRIN_TRY(cancel_pending(*conn, order[i], ns, text, at, Cascade::kNone));
    }
    TOVRIN_ASSIGN_OR_RETURN(Reply r,
                            conn->command({"SMEMBERS", keys_.dependents(order[i])}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
    for (std::string& id : ids) {
      if (seen.insert(id).second) order.push_back(std::move(id));
    }
  }
  // Every dependent walked: the root's cascade is finished.
  TOVRIN_TRY(conn->command({"SREM", keys_.unfinished_cascades(), root_id}));
  return ok_status();
}

Status RedisBackend::finish_cascades() const {
  std::vector<std::string> roots;
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    TOVRIN_ASSIGN_OR_RETURN(roots, members(*conn, keys_.unfinished_cascades()));
  }
  auto finish = [&](const std::string& id) -> Status {
    std::optional<Job> root;
    {
      TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
      TOVRIN_ASSIGN_OR_RETURN(root, read_archived_fields(*conn, keys_, id));
      if (!root) {
        // Deleted from the archive: its dependency sets went with it.
        TOVRIN_TRY(conn->command({"SREM", keys_.unfinished_cascades(), id}));
        return ok_status();
      }
    }
    return cancel_cascade(id,
                          root->status == JobStatus::kDead
                              ? "dependency failed"
                              : "dependency cancelled",
                          root->namespace_);
  };
  // One cascade that keeps failing (a document that does not decode) does
  // not hold the others up: the first failure is returned at the end.
  Status first = ok_status();
  for (const std::string& id : roots) {
    Status s = finish(id);
    if (!s.ok() && first.ok()) first = std::move(s);
  }
  return first;
}

Result<std::vector<std::string>> RedisBackend::get_dependents(
    const std::string& id, const std::optional<std::string>& ns) const {
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(id, ns));
    if (!job) return std::vector<std::string>();
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command({"SMEMBERS", keys_.dependents(id)}));
  return r.as_texts();
}

Status RedisBackend::mark_cancelled(const std::string& id,
                                    const std::optional<std::string>& ns,
                                    const std::optional<ClaimFence>& fence) const {
  const std::int64_t at = now();
  bool cancelled = false;
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    TOVRIN_ASSIGN_OR_RETURN(
        cancelled,
        with_fresh_job<bool>(
            *conn, keys_, id,
            [&](const std::optional<StoredJob>& read)
                -> Result<std::optional<bool>> {
              if (fence && (!read || !job_passes(read->job, *fence, ns))) {
                return CoreError::claim_lost(id);
              }
              // Only a live job can be cancelled; an archived one already
              // has its final status.
              if (!read) return CoreError::job_not_found(id);
              if (!in_namespace(read->job, ns)) return std::optional<bool>(false);
              Job done = read->job;
              set_status(done, JobStatus::kCancelled);
              done.completed_at = at;
              done.error = "cancelled by request";
              TOVRIN_ASSIGN_OR_RETURN(
                  CasResult r, archive_job(*conn, keys_, *read, done, at, fence,
                                           Cascade::kPending));
              if (r == CasResult::kClaimLost) return CoreError::claim_lost(id);
              if (r == CasResult::kStale) return std::optional<bool>();
              return std::optional<bool>(true);
            },
            ReadForm::kFields));
  }
  if (!cancelled) return ok_status();
  return cancel_cascade(id, "dependency cancelled", ns);
}

Result<std::uint64_t> RedisBackend::cancel_all_in(const std::string& set_key,
                                                  const std::string& error) const {
  const std::int64_t at = now();
  std::vector<std::string> cancelled;
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command({"SMEMBERS", set_key}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
    for (const std::string& id : ids) {
      TOVRIN_ASSIGN_OR_RETURN(
          bool done, cancel_pending(*conn, id, std::nullopt, error, at,
                                    Cascade::kPending));
      if (done) cancelled.push_back(id);
    }
  }
  // A cancelled job's Pending dependents can never run: they go too.
  for (const std::string& id : cancelled) {
    TOVRIN_TRY(cancel_cascade(id, "dependency cancelled", std::nullopt));
  }
  return static_cast<std::uint64_t>(cancelled.size());
}

Result<std::uint64_t> RedisBackend::revoke_task(
    const std::string& task_name) const {
  return cancel_all_in(keys_.by_task(task_name), "revoked");
}

Result<std::uint64_t> RedisBackend::purge_queue(const std::string& queue) const {
  return cancel_all_in(keys_.by_queue(queue), "purged");
}

Status RedisBackend::back_to_pending_from_running(
    const std::string& id, const std::optional<std::string>& ns,
    const std::optional<ClaimFence>& fence, const PendingChange& change) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      bool done,
      with_fresh_job<bool>(
          *conn, keys_, id,
          [&](const std::optional<StoredJob>& read) -> Result<std::optional<bool>> {
            if (fence && (!read || !job_passes(read->job, *fence, ns))) {
              return CoreError::claim_lost(id);
            }
            if (!read || !in_namespace(read->job, ns) ||
                read->job.status != JobStatus::kRunning) {
              return std::optional<bool>(false);
            }
            Job pending = back_to_pending(read->job, change.due_at);
            pending.retry_count += change.add_retry;
            if (change.clear_cancel) pending.cancel_requested = false;
            TOVRIN_ASSIGN_OR_RETURN(
                CasResult r,
                return_to_pending(*conn, keys_, *read, pending,
                                  change.release_claim, change.clear_cancel,
                                  fence));
            if (r == CasResult::kClaimLost) return CoreError::claim_lost(id);
            if (r == CasResult::kStale) return std::optional<bool>();
            return std::optional<bool>(true);
          },
          ReadForm::kFields));
  if (!done) return CoreError::job_not_found(id);
  return ok_status();
}

Status RedisBackend::retry_job(const std::string& id, std::int64_t due_at,
                               const std::optional<std::string>& ns,
                               const std::optional<ClaimFence>& fence) const {
  return back_to_pending_from_running(
      id, ns, fence,
      PendingChange{due_at, /*add_retry=*/1, /*release_claim=*/true,
                    /*clear_cancel=*/false});
}

Status RedisBackend::reschedule_job(const std::string& id, std::int64_t due_at,
                                    const std::optional<std::string>& ns) const {
  // The claim stays: the poller that rolls a dispatch back clears it.
  return back_to_pending_from_running(
      id, ns, std::nullopt,
      PendingChange{due_at, 0, /*release_claim=*/false, /*clear_cancel=*/false});
}

Result<std::vector<bool>> RedisBackend::give_back_jobs(
    const std::vector<GiveBackJob>& jobs,
    const std::optional<std::string>& ns) const {
  std::vector<bool> given(jobs.size(), false);
  if (jobs.empty()) return given;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // A script per chunk: a large give-back neither builds one huge script
  // nor holds the server for all of it at once.
  for (std::size_t first = 0; first < jobs.size(); first += kGiveBackChunk) {
    TOVRIN_TRY(give_back_chunk(*conn, jobs, first,
                               std::min(jobs.size(), first + kGiveBackChunk),
                               ns, given));
  }
  return given;
}

Status RedisBackend::give_back_chunk(RedisConnection& conn,
                                     const std::vector<GiveBackJob>& jobs,
                                     std::size_t first, std::size_t last,
                                     const std::optional<std::string>& ns,
                                     std::vector<bool>& given) const {
  // The jobs not yet settled: all at first, then those whose document
  // changed between the read and the script (read again).
  std::vector<std::size_t> open;
  for (std::size_t i = first; i < last; ++i) open.push_back(i);
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    std::vector<std::string> ids;
    ids.reserve(open.size());
    for (std::size_t i : open) ids.push_back(jobs[i].job_id);
    // A large document is looked at and edited by its ends: its payload,
    // which a give-back leaves as it is, never travels, and the jobs given
    // back beside it do not wait for it.
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> docs,
                            look_at_jobs(conn, keys_, ids, 0, ids.size()));
    std::vector<std::size_t> sent;
    std::vector<Job> pending;
    std::vector<DocumentEdit> edits;
    std::vector<ClaimFence> fences;
    for (std::size_t k = 0; k < open.size(); ++k) {
      // Gone (archived, deleted): its fence no longer holds.
      if (!docs[k]) continue;
      const GiveBackJob& want = jobs[open[k]];
      TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(docs[k]->text));
      if (!job_passes(job, want.fence, ns)) continue;
      Job back = back_to_pending(std::move(job), want.due_at);
      std::optional<DocumentEdit> edit;
      if (docs[k]->whole) {
        edit = edit_document(std::move(docs[k]->text), back, 0);
      } else if (!(edit = edit_ends(docs[k]->text, docs[k]->length, back))) {
        // Ends not in this writer's form: the document is edited whole.
        TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> read,
                                read_live_job(conn, keys_, want.job_id));
        if (!read || !job_passes(read->job, want.fence, ns)) continue;
        back = back_to_pending(std::move(read->job), want.due_at);
        edit = edit_document(std::move(read->text), back, 0);
      }
      pending.push_back(std::move(back));
      edits.push_back(std::move(*edit));
      fences.push_back(want.fence);
      sent.push_back(open[k]);
    }
    if (sent.empty()) return ok_status();
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<CasResult> written,
        give_back_running(conn, keys_, pending, edits, fences));
    open.clear();
    for (std::size_t k = 0; k < sent.size(); ++k) {
      if (written[k] == CasResult::kWritten) given[sent[k]] = true;
      if (written[k] == CasResult::kStale) open.push_back(sent[k]);
    }
    if (open.empty()) return ok_status();
  }
  return CoreError::redis(
      "jobs kept changing; gave up giving them back after " +
      std::to_string(kCasAttempts) + " attempts");
}

Result<bool> RedisBackend::requeue_job(const std::string& id,
                                       std::int64_t now) const {
  Status s = back_to_pending_from_running(
      id, std::nullopt, std::nullopt,
      PendingChange{now, 0, /*release_claim=*/true, /*clear_cancel=*/true});
  if (s.ok()) return true;
  if (s.error().is_not_found()) return false;
  return std::move(s).error();
}

Status RedisBackend::update_progress(const std::string& id,
                                     std::uint32_t progress,
                                     const std::optional<std::string>& ns) const {
  if (progress > 100) {
    return CoreError::plain("progress must be between 0 and 100");
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      bool done,
      with_fresh_job<bool>(
          *conn, keys_, id,
          [&](const std::optional<StoredJob>& read) -> Result<std::optional<bool>> {
            if (!read || !in_namespace(read->job, ns)) {
              return std::optional<bool>(false);
            }
            Job updated = read->job;
            updated.progress = static_cast<std::int32_t>(progress);
            TOVRIN_ASSIGN_OR_RETURN(bool written,
                                    rewrite_job(*conn, keys_, *read, updated));
            if (!written) return std::optional<bool>();
            return std::optional<bool>(true);
          },
          ReadForm::kFields));
  if (!done) return CoreError::job_not_found(id);
  return ok_status();
}

}  // namespace tovrin::storage::redis_backend
