// SPDX-License-Identifier: Apache-2.0
// Enqueue: plain, batch, unique and debounced. Each writes the job row and
// its dependency rows in one writing transaction after checking every
// dependency; the unique index is the last guard against a rival holder of
// a unique key. A debounced enqueue also locks its key until COMMIT, so
// the enqueues of one key take turns on every engine.
#include <algorithm>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/storage/new_job_check.h"
#include "core/storage/sql/job_helpers.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/shared_writes.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/execution_claims.h"
#include "core/storage/statements/job_dependencies.h"
#include "core/storage/statements/jobs.h"
#include "core/util/huge_pages.h"
#include "core/uuid7.h"

namespace tovrin::storage::sqlops {

namespace {

Status insert_dependency_rows(Session& conn, const std::string& job_id,
                              const std::vector<std::string>& depends_on) {
  for (const std::string& dep : depends_on) {
    TOVRIN_TRY(execute(conn, sql::job_dependencies::insert(
                                 conn.dialect(), new_uuid_v7(), job_id, dep)));
  }
  return ok_status();
}

Status insert_job_row(Session& conn, const Job& job,
                      const std::vector<std::string>& depends_on) {
  TOVRIN_TRY(execute(conn, sql::jobs::insert(conn.dialect(), job)));
  return insert_dependency_rows(conn, job.id, depends_on);
}

Status check_dependencies(Session& conn, const Job& job,
                          const std::vector<std::string>& depends_on) {
  for (const std::string& dep : depends_on) {
    TOVRIN_ASSIGN_OR_RETURN(bool ok,
                            check_dependency(conn, dep, job.namespace_));
    if (!ok) return dependency_rejected();
  }
  return ok_status();
}

Result<std::optional<Job>> find_unique_job(
    Session& conn, const std::string& key,
    const std::optional<std::string>& ns) {
  // A large holder comes without its payload (payload_in_store): the
  // check never moves it.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(conn, sql::jobs::find_unique_job(conn.dialect(), key, ns,
                                             kPayloadClaimBytes)));
  if (rows.empty()) return std::optional<Job>();
  TOVRIN_ASSIGN_OR_RETURN(Job job, sql::jobs::job_from_bounded_row(rows[0]));
  return std::optional<Job>(std::move(job));
}

// The oldest of the key's eight oldest Pending jobs that holds no claim.
Result<std::optional<JobSummaryRow>> find_debounce_target(
    Session& conn, const std::optional<std::string>& ns,
    const std::string& key) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(conn, sql::jobs::select_by_debounce_key(conn.dialect(), key, ns)));
  if (rows.empty()) return std::optional<JobSummaryRow>();
  TOVRIN_ASSIGN_OR_RETURN(std::vector<JobSummaryRow> candidates,
                          sql::jobs::summaries_from_rows(rows));
  std::vector<std::string> ids;
  for (const JobSummaryRow& c : candidates) ids.push_back(c.id);
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> claimed_rows,
                          query(conn, sql::execution_claims::select_job_ids_in(
                                          conn.dialect(), ids)));
  std::set<std::string> claimed;
  for (const sql::SqlRow& row : claimed_rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string id, row.text(0));
    claimed.insert(std::move(id));
  }
  for (JobSummaryRow& c : candidates) {
    if (!claimed.contains(c.id))
      return std::optional<JobSummaryRow>(std::move(c));
  }
  return std::optional<JobSummaryRow>();
}

// The lock that serialises the debounced enqueues of one key in one
// namespace: the 64-bit FNV-1a hash of "tovrin:debounce:", the namespace
// (nothing without one), a unit separator (0x1F) and the key, read as a
// signed value. Cannot fail.
std::int64_t debounce_lock_key(const std::optional<std::string>& ns,
                               const std::string& key) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto feed = [&hash](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
  };
  feed("tovrin:debounce:");
  if (ns) feed(*ns);
  feed("\x1f");
  feed(key);
  return static_cast<std::int64_t>(hash);
}

PlannedJob plan(NewJob request) {
  std::vector<std::string> deps = request.depends_on;
  return {new_job(std::move(request)), std::move(deps)};
}

}  // namespace

Status check_requests(const std::vector<NewJob>& requests) {
  for (const NewJob& r : requests) TOVRIN_TRY(check_new_job(r));
  return ok_status();
}

PlannedBatch plan_batch(std::vector<NewJob> requests) {
  PlannedBatch batch;
  // Written once from end to end and handed back to the caller: tens of
  // megabytes for a large batch.
  reserve_huge(batch.jobs, requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    NewJob& request = requests[i];
    if (!request.depends_on.empty()) {
      batch.depends_on.emplace_back(i, request.depends_on);
    }
    batch.jobs.push_back(new_job(std::move(request)));
  }
  return batch;
}

Status store_batch(Session& conn, const PlannedBatch& batch) {
  const std::vector<Job>& jobs = batch.jobs;
  if (!batch.depends_on.empty()) {
    // A dependency on a job of the same batch needs no query, only the
    // same namespace. The first job with an id is the one looked up.
    std::unordered_map<std::string_view, const std::optional<std::string>*>
        batch_ns;
    batch_ns.reserve(jobs.size());
    for (const Job& job : jobs) batch_ns.emplace(job.id, &job.namespace_);
    for (const auto& [index, depends_on] : batch.depends_on) {
      const Job& job = jobs[index];
      for (const std::string& dep : depends_on) {
        auto in_batch = batch_ns.find(dep);
        if (in_batch != batch_ns.end()) {
          if (*in_batch->second != job.namespace_) return dependency_rejected();
          continue;
        }
        TOVRIN_ASSIGN_OR_RETURN(bool ok,
                                check_dependency(conn, dep, job.namespace_));
        if (!ok) return dependency_rejected();
      }
    }
  }
  if (conn.can_copy_rows() && !jobs.empty()) {
    // The engine's bulk load takes the rows one by one as it sends them,
    // refusing what the inserts below would refuse.
    std::size_t next = 0;
    std::size_t group_left = 0;
    TOVRIN_TRY(
        conn.copy_rows(sql::jobs::kTable, sql::jobs::insert_columns(),
                       [&](std::vector<sql::SqlValue>& row) -> Result<RowMark> {
                         if (next == jobs.size()) return RowMark::kEnd;
                         RowMark mark = RowMark::kRow;
                         if (group_left == 0) {
                           group_left = sql::detail::multi_row_run(
                               jobs.size() - next, sql::jobs::kInsertManyRows);
                           mark = RowMark::kFirstOfGroup;
                         }
                         --group_left;
                         sql::jobs::insert_values(jobs[next++], row);
                         return mark;
                       }));
  } else {
    // Multi-row inserts, each statement built just before it runs and in
    // the buffers of the one before: a large batch never holds all its
    // statements (nor a second copy of its payloads) at once, and
    // allocates their room once.
    sql::Statement insert(conn.dialect());
    std::span<const Job> rest(jobs);
    TOVRIN_TRY(conn.execute_each([&]() -> Result<const sql::Statement*> {
      if (rest.empty()) return static_cast<const sql::Statement*>(nullptr);
      const std::size_t rows =
          sql::detail::multi_row_run(rest.size(), sql::jobs::kInsertManyRows);
      sql::jobs::insert_many(insert, rest.first(rows));
      rest = rest.subspan(rows);
      return &insert;
    }));
  }
  for (const auto& [index, depends_on] : batch.depends_on) {
    TOVRIN_TRY(insert_dependency_rows(conn, jobs[index].id, depends_on));
  }
  return ok_status();
}

Result<UniqueAnswers> store_unique_batch(
    Session& conn, const std::vector<PlannedJob>& planned) {
  UniqueAnswers answers;
  answers.reserve(planned.size());
  for (const PlannedJob& p : planned) {
    const Job& job = p.first;
    if (job.unique_key) {
      TOVRIN_ASSIGN_OR_RETURN(
          std::optional<Job> holder,
          find_unique_job(conn, *job.unique_key, job.namespace_));
      if (holder) {
        answers.emplace_back(std::move(*holder), true);
        continue;
      }
    }
    TOVRIN_TRY(check_dependencies(conn, job, p.second));
    TOVRIN_TRY(insert_job_row(conn, job, p.second));
    answers.emplace_back(job, false);
  }
  return answers;
}

Result<std::optional<std::vector<Job>>> live_key_holders(
    Session& conn, const std::vector<PlannedJob>& planned) {
  using Out = std::optional<std::vector<Job>>;
  if (planned.empty()) return Out();
  std::vector<Job> holders;
  holders.reserve(planned.size());
  for (const PlannedJob& p : planned) {
    if (!p.first.unique_key) return Out();
    TOVRIN_ASSIGN_OR_RETURN(
        std::optional<Job> holder,
        find_unique_job(conn, *p.first.unique_key, p.first.namespace_));
    if (!holder) return Out();
    holders.push_back(std::move(*holder));
  }
  return Out(std::move(holders));
}

Result<Job> SqlBackend::enqueue(NewJob request) const {
  TOVRIN_TRY(check_new_job(request));
  PlannedJob planned = plan(std::move(request));
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  // Built before the write lock is taken: other processes wait for every
  // microsecond it is held.
  const sql::Statement insert =
      sql::jobs::insert(conn.dialect(), planned.first);
  TOVRIN_TRY(with_transaction(conn, TxKind::kWrite, [&]() -> Status {
    TOVRIN_TRY(check_dependencies(conn, planned.first, planned.second));
    TOVRIN_TRY(execute(conn, insert));
    return insert_dependency_rows(conn, planned.first.id, planned.second);
  }));
  return std::move(planned.first);
}

Result<std::vector<Job>> SqlBackend::enqueue_batch(
    std::vector<NewJob> requests) const {
  TOVRIN_TRY(check_requests(requests));
  PlannedBatch batch = plan_batch(std::move(requests));
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  TOVRIN_TRY(with_transaction(conn, TxKind::kWrite,
                              [&] { return store_batch(conn, batch); }));
  return std::move(batch.jobs);
}

Result<std::pair<Job, bool>> SqlBackend::enqueue_unique(NewJob request) const {
  TOVRIN_TRY(check_new_job(request));
  PlannedJob planned = plan(std::move(request));
  const Job& job = planned.first;
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    Result<std::pair<Job, bool>> outcome =
        [&]() -> Result<std::pair<Job, bool>> {
      TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
      Session& conn = *lease;
      return with_transaction(
          conn, TxKind::kWrite, [&]() -> Result<std::pair<Job, bool>> {
            if (job.unique_key) {
              TOVRIN_ASSIGN_OR_RETURN(
                  std::optional<Job> holder,
                  find_unique_job(conn, *job.unique_key, job.namespace_));
              if (holder) return std::make_pair(std::move(*holder), true);
            }
            TOVRIN_TRY(check_dependencies(conn, job, planned.second));
            TOVRIN_TRY(insert_job_row(conn, job, planned.second));
            return std::make_pair(job, false);
          });
    }();
    if (outcome.ok() || !is_unique_violation(outcome.error())) return outcome;
    if (job.unique_key) {
      TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
      TOVRIN_ASSIGN_OR_RETURN(
          std::optional<Job> holder,
          find_unique_job(*lease, *job.unique_key, job.namespace_));
      if (holder) return std::make_pair(std::move(*holder), true);
    }
  }
  return CoreError::unique_contended("enqueue_unique");
}

Result<std::vector<std::pair<Job, bool>>> SqlBackend::enqueue_unique_batch(
    std::vector<NewJob> requests) const {
  TOVRIN_TRY(check_requests(requests));
  const std::vector<PlannedJob> planned =
      jobs_from_requests(std::move(requests));
  return retry_unique_race(
      "enqueue_unique_batch", [&]() -> Result<UniqueAnswers> {
        TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
        Session& conn = *lease;
        return with_transaction(conn, TxKind::kWrite, [&] {
          return store_unique_batch(conn, planned);
        });
      });
}

Result<Job> SqlBackend::enqueue_debounced(
    NewJob request, const DebounceOptions& options) const {
  TOVRIN_ASSIGN_OR_RETURN(std::string key, options.validate(request));
  TOVRIN_TRY(check_new_job(request));
  PlannedJob planned = plan(std::move(request));
  Job& job = planned.first;
  const std::int64_t now = this->now();
  job.created_at = now;
  job.scheduled_at = sat_add(now, options.window_ms);
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<Job> {
    // Two enqueues of one key must not both find no window and insert two
    // jobs: on PostgreSQL the key's lock makes them take turns, and the
    // later one sees the job the earlier committed.
    TOVRIN_TRY(conn.lock_until_commit(debounce_lock_key(job.namespace_, key)));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<JobSummaryRow> target,
                            find_debounce_target(conn, job.namespace_, key));
    if (target) {
      const std::int64_t due = std::min(
          sat_add(target->created_at, options.max_wait_ms), job.scheduled_at);
      if (options.replace_payload) {
        TOVRIN_TRY(
            execute(conn, sql::jobs::update_scheduled_at_payload_by_id(
                              conn.dialect(), target->id, due, job.payload)));
      } else {
        TOVRIN_TRY(execute(conn, sql::jobs::update_scheduled_at_by_id(
                                     conn.dialect(), target->id, due)));
      }
      return reload_job(conn, target->id);
    }
    TOVRIN_TRY(check_dependencies(conn, job, planned.second));
    if (options.max_pending) {
      TOVRIN_ASSIGN_OR_RETURN(
          std::vector<sql::SqlRow> rows,
          query(conn, sql::jobs::count_pending_in_queue(
                          conn.dialect(), job.queue, job.namespace_)));
      std::int64_t pending = 0;
      if (!rows.empty()) {
        TOVRIN_ASSIGN_OR_RETURN(pending, rows[0].bigint(0));
      }
      if (pending >= *options.max_pending) {
        return CoreError::queue_full(job.queue, pending, *options.max_pending);
      }
    }
    TOVRIN_TRY(insert_job_row(conn, job, planned.second));
    return job;
  });
}

}  // namespace tovrin::storage::sqlops
