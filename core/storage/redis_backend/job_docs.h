// SPDX-License-Identifier: Apache-2.0
// Job documents and the indexes kept in step with them.
//
// A live job is the JSON document at job:{id} plus its entries in the live
// indexes (one status set, by_queue, by_task, jobs:all, the queue's pending
// set while Pending, its debounce set while Pending); an archived job is
// archived:{id} plus the archived indexes. Every write of a whole document
// is a compare-and-write: the script rewrites only while the stored text is
// still the text this process read, so two writers never lose each other's
// update and a document's status never disagrees with its status set. A
// stale write answers false and the caller reads again (a bounded number of
// times, with_fresh_job).
//
//   Pending --return_to_pending--> Pending (new due time)
//   Running --return_to_pending--> Pending   (retry, requeue, reschedule)
//   any live --archive_job-------> archived  (final status already set)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/redis_backend/keys.h"

namespace tovrin::storage::redis_backend {

// A live job as read, with the exact text it was read from: the whole
// document, or (`whole` false) the ends of a large one (DocumentEnds::text(),
// `job` then has no payload) and the stored document's `length`.
struct StoredJob {
  Job job;
  std::string text;
  bool whole = true;
  std::uint64_t length = 0;
};

// What a compare-and-write did.
enum class CasResult {
  kWritten,
  kStale,      // the document changed since it was read: read again
  kClaimLost,  // the fence's claim no longer holds: nothing written
};

// How many times a compare-and-write is tried before the operation gives up
// with the redis error "job {id} kept changing".
inline constexpr int kCasAttempts = 32;

// (1000 - clamp(priority, 0, 999)) * 10^13 + scheduled_at, saturating.
std::int64_t queue_score(const Job& job);

// A job's document as looked at: whole, or (one of more than
// kWholeCompareBytes) its ends without its payload's values
// (DocumentEnds::text()); `length` is the stored document's.
struct LookedAt {
  std::string text;
  bool whole = true;
  std::uint64_t length = 0;
};
// The documents of ids[from, from + n), in order (none where absent). A
// large document comes without its payload: a job that waits (not due, its
// dependencies, another namespace) or goes back costs no more to look at
// for its size, and the jobs around it do not wait for it. One whose ends
// do not tell its payload apart is read whole, a piece at a time
// (read_document).
Result<std::vector<std::optional<LookedAt>>> look_at_jobs(
    RedisConnection& conn, const KeySpace& keys,
    const std::vector<std::string>& ids, std::size_t from, std::size_t n);
// The same for any job document keys, live or archived (dead letters:
// look_at_entries, dead_letter_docs.h).
Result<std::vector<std::optional<LookedAt>>> look_at_keys(RedisConnection& conn,
                                                          Argv keys);
// The jobs of `keys`, in order (none where absent), a large one decoded
// from its ends without its payload: for the reads that judge a job by its
// fields (a sweep, a dependency) and never hand its payload on.
Result<std::vector<std::optional<Job>>> read_job_fields(RedisConnection& conn,
                                                        Argv keys);

// The document at `key` (none when absent). One of more than
// kDocumentPieceBytes is read a piece at a time: one GET of hundreds of
// megabytes held every client of the server for seconds while it copied
// the reply. A document changed between its pieces is read again.
inline constexpr std::size_t kDocumentPieceBytes = 4u << 20;
Result<std::optional<std::string>> read_document(RedisConnection& conn,
                                                 const std::string& key);

// Reads job:{id} (read_document) and decodes it; none when absent; the
// json error when the document does not decode.
Result<std::optional<StoredJob>> read_live_job(RedisConnection& conn,
                                               const KeySpace& keys,
                                               const std::string& id);
// read_live_job for a write that keeps the payload as it stands (a retry,
// a progress, an archive move): a large document is read by its ends
// (StoredJob::whole false), so its payload neither travels nor is decoded.
Result<std::optional<StoredJob>> read_live_fields(RedisConnection& conn,
                                                  const KeySpace& keys,
                                                  const std::string& id);
// The edit that turns the document `read` into that of `updated` (the job
// decoded from it with its changes; its id, queue and task name unchanged).
// `updated` is left as given.
Result<DocumentEdit> edit_of(const StoredJob& read, Job& updated);
// Reads archived:{id} (read_document); the debounce key is always cleared.
Result<std::optional<Job>> read_archived_job(RedisConnection& conn,
                                             const KeySpace& keys,
                                             const std::string& id);
// read_archived_job for the reads that judge an archived job by its fields
// (the purges, the expiry index, a cascade's root): a large one comes
// without its payload (read_job_fields).
Result<std::optional<Job>> read_archived_fields(RedisConnection& conn,
                                                const KeySpace& keys,
                                                const std::string& id);
// The refusal of a new job's dependency: "dependency not found: dependency
// not found or already dead/cancelled".
CoreError dependency_refused();
// True when a given namespace matches the job's (none passes everything).
bool in_namespace(const Job& job, const std::optional<std::string>& ns);

// Whether an archive move leaves a cascade to the job's Pending dependents
// to run. kPending records the job in unfinished_cascades in the same step
// as the move; the cascade removes it once it has walked every dependent,
// and the pending-expiry sweep finishes a cascade that an error or a crash
// cut short. So no dependent of a cancelled or dead job waits for good.
enum class Cascade { kNone, kPending };

// With a fence, the caller has checked the job as read (Running at the
// attempt, in its namespace); the script checks the claim key itself, in
// the same atomic step as the write (a missing claim fails a fence that
// carries an epoch).
//
// Moves `read` to the archive as `final_job` (its final status, times and
// error already set): archived document and indexes written, live document,
// live index entries, execution claim and cancel request removed. A large
// document is renamed to the archive and its end edited there: its payload
// never leaves the server.
// `final_job` (and `pending`, `updated` below) is left as given.
Result<CasResult> archive_job(RedisConnection& conn, const KeySpace& keys,
                              const StoredJob& read, Job& final_job,
                              std::int64_t now,
                              const std::optional<ClaimFence>& fence = {},
                              Cascade cascade = Cascade::kNone);
// Writes `pending` (status Pending) over `read`: status sets, the queue's
// pending set (score of its scheduled_at) and the debounce set follow. With
// release_claim the execution claim goes too; with clear_cancel the cancel
// request.
Result<CasResult> return_to_pending(
    RedisConnection& conn, const KeySpace& keys, const StoredJob& read,
    Job& pending, bool release_claim, bool clear_cancel,
    const std::optional<ClaimFence>& fence = {});
// return_to_pending of many Running jobs, each given back (claim released)
// under its fence (fences[i]) as `pending[i]` by `edits[i]` (a large
// document's payload stays where it is), in one script: per job in order,
// written, stale or claim lost. The caller has checked each job as read
// against its fence. The edits' texts are moved out.
Result<std::vector<CasResult>> give_back_running(
    RedisConnection& conn, const KeySpace& keys,
    const std::vector<Job>& pending, std::vector<DocumentEdit>& edits,
    const std::vector<ClaimFence>& fences);
// Rewrites the document of a job whose status does not change. False when
// it changed since it was read.
Result<bool> rewrite_job(RedisConnection& conn, const KeySpace& keys,
                         const StoredJob& read, Job& updated);
// Lua: dependencies_hold(ids, live job key prefix, archived key prefix):
// true while every dependency is live and neither Dead nor Cancelled, or
// archived Complete. The insert scripts judge the dependencies of a new job
// with it in the same step as the write, so a cancel's cascade, which reads
// the dependents after the cancel, never misses a Pending dependent. (The
// namespace of a job never changes: the caller's check before the script
// judges it.) It reads documents with job_fields (job_fields_lua(), which
// goes before it in the script).
extern const char* const kDependencyRuleLua;

// Writes a new live job and its live indexes; false when the id exists.
// A job with has_deps has its depends_on set (written first) judged in the
// same step: "dependency not found: ..." when one is no longer live and
// not Dead or Cancelled, or archived Complete (its dependency sets go).
Result<bool> insert_live_job(RedisConnection& conn, const KeySpace& keys,
                             const Job& job);

// The EVAL commands of archive_job and insert_live_job (without the fence),
// for an operation that writes other records in the same MULTI/EXEC. The
// caller WATCHes the job key first, so the compare in the script holds.
// With `built`, the insert renames that key, the job's document built
// beside and WATCHed whole (payload_copy.h), into place.
Result<Argv> archive_job_command(const KeySpace& keys, const StoredJob& read,
                                 Job& final_job, std::int64_t now,
                                 Cascade cascade = Cascade::kNone);
Argv insert_live_job_command(
    const KeySpace& keys, const Job& job,
    const std::optional<std::string>& built = std::nullopt);

// How with_fresh_job reads: the whole document, or a large one by its ends
// (read_live_fields), for steps that write only through archive_job,
// return_to_pending and rewrite_job.
enum class ReadForm { kWhole, kFields };

// Reads job:{id} and hands it to `step`, which answers the outcome or none
// for "the document changed under me, read again". Not found is passed to
// `step` as none-job. Gives up after kCasAttempts.
template <class T, class Step>
Result<T> with_fresh_job(RedisConnection& conn, const KeySpace& keys,
                         const std::string& id, Step step,
                         ReadForm form = ReadForm::kWhole) {
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> read,
                            form == ReadForm::kFields
                                ? read_live_fields(conn, keys, id)
                                : read_live_job(conn, keys, id));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<T> done, step(read));
    if (done) return std::move(*done);
  }
  return CoreError::redis("job " + id + " kept changing; gave up after " +
                          std::to_string(kCasAttempts) + " attempts");
}

}  // namespace tovrin::storage::redis_backend
