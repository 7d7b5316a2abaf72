// SPDX-License-Identifier: Apache-2.0
// The SQL backend's construction, its migration run, the settings store and
// the batch publish.
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/dashboard_settings.h"

#include <utility>


namespace tovrin::storage::sqlops {

// A null clock is replaced with a SystemClock, so now() can dereference clock_ without a check.
// The engine has no such fallback and must not be null, because nearly every call goes straight
// through engine_.
SqlBackend::SqlBackend(std::shared_ptr<const Engine> engine,
                       std::shared_ptr<const Clock> clock,
                       std::shared_ptr<StoreReach> reach)
    : Backend(std::move(reach)),
      engine_(std::move(engine)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

Result<MigrationReport> SqlBackend::apply_migrations() const {
  MigrationReport report;
  TOVRIN_ASSIGN_OR_RETURN(report.applied, engine_->apply_core_migrations());
  // Runs second because the archive step needs the migrated schema. If it fails, the caller gets
  // an error even though the migrations above have already been applied.
  TOVRIN_ASSIGN_OR_RETURN(report.archived_jobs, archive_old_jobs(kMaxMillis));
  return report;
}

Result<std::optional<std::string>> SqlBackend::get_setting(
    std::string_view key) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      lease->query(sql::dashboard_settings::select_by_key(lease->dialect(),
                                                          std::string(key))));
  // A missing key is a success holding an empty optional, which keeps it distinct from a stored
  // empty string and from a storage error.
  if (rows.empty()) return std::optional<std::string>();
  TOVRIN_ASSIGN_OR_RETURN(std::string value, rows.front().text(1));
  return std::optional<std::string>(std::move(value));
}

Status SqlBackend::set_setting(std::string_view key,
                               std::string_view value) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(lease->execute(sql::dashboard_settings::upsert_on_key(
      lease->dialect(), std::string(key), std::string(value), now())));
  return ok_status();
}

Result<std::vector<Job>> SqlBackend::publish(
    std::vector<NewJob> requests) const {
  // One transaction: a created job, or the live one holding its key.
  TOVRIN_ASSIGN_OR_RETURN(auto pairs, enqueue_unique_batch(std::move(requests)));
  // Keeps the order of the pairs and drops each pair's flag, so the caller cannot tell a newly
  // created job from a live one that already held the key.
  std::vector<Job> jobs;
  jobs.reserve(pairs.size());
  for (auto& pair : pairs) jobs.push_back(std::move(pair.first));
  return jobs;
}

}  // namespace tovrin::storage::sqlops
