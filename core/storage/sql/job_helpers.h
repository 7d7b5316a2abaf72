// SPDX-License-Identifier: Apache-2.0
// Pieces shared by the job operations of the SQL backend, each run on the
// caller's connection inside the caller's transaction: the dependency rule
// of enqueue, the dependency rule of claiming, the archived lookup and
// listing page, and the error values that several operations return.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/sql/session.h"

namespace tovrin::storage::sqlops {

// True when the job may depend on `dependency_id`: a live job that is not
// Dead or Cancelled, or an archived Complete one, of the same namespace.
Result<bool> check_dependency(Session& conn,
                              const std::string& dependency_id,
                              const std::optional<std::string>& ns);

// True when every dependency of the job is Complete in either table or
// exists in neither.
Result<bool> dependencies_satisfied(Session& conn,
                                    const std::string& job_id);

// The archived row by id, or none.
Result<std::optional<Job>> find_archived_job(Session& conn,
                                             const std::string& id);

// The archived jobs an archive listing statement selects (its summary
// columns: no payload, no result).
Result<std::vector<Job>> archived_page(Session& conn, const sql::Statement& st);

// Cancels the pending jobs that depend on `root` directly or indirectly,
// archiving each with the error "{reason}: {root}". Whatever ends a job
// calls this in the same transaction: a dependent of a job that will never
// complete could never run. (cancel.cc)
Status cancel_pending_dependents(Session& conn, const std::string& root,
                                 const std::string& reason,
                                 const std::optional<std::string>& ns,
                                 std::int64_t now);

// "dependency not found: dependency not found or already dead/cancelled".
CoreError dependency_rejected();

}  // namespace tovrin::storage::sqlops
