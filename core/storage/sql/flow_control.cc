// SPDX-License-Identifier: Apache-2.0
// Shared flow-control state: paused queues, the token buckets of rate
// limits and retry budgets, and the stored circuit-breaker rows. A bucket
// is read, refilled and written back in one transaction that holds the
// write lock (SQLite) or the bucket's row lock (PostgreSQL), so concurrent
// takers of one key are serialised and takers of different keys are not.
#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql/sql_backend.h"
#include "core/storage/statements/circuit_breakers.h"
#include "core/storage/statements/queue_state.h"
#include "core/storage/statements/rate_limits.h"

namespace tovrin::storage::sqlops {

namespace {


// The bucket's tokens after `elapsed_ms` at `rate` per second, capped at
// `cap`; a clock that went back adds nothing. Where one side of the cap is
// NaN the other is taken, as fmin does.
double refill(double tokens, std::int64_t elapsed_ms, double rate, double cap) {
  const double elapsed = static_cast<double>(std::max<std::int64_t>(elapsed_ms, 0));
  return std::fmin(tokens + elapsed / 1000.0 * rate, cap);
}

}  // namespace

Status SqlBackend::pause_queue(const std::string& queue) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::queue_state::pause(dialect(), queue, now)));
  return ok_status();
}

Status SqlBackend::resume_queue(const std::string& queue) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease,
                     sql::queue_state::delete_by_queue_name(dialect(), queue)));
  return ok_status();
}

Result<std::vector<std::string>> SqlBackend::list_paused_queues() const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::queue_state::select_paused_names(dialect())));
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(std::string name, row.text(0));
    names.push_back(std::move(name));
  }
  return names;
}

Result<bool> SqlBackend::try_acquire_token(const std::string& key,
                                           double max_tokens,
                                           double refill_rate) const {
  const std::int64_t now = this->now();
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  Session& conn = *lease;
  return with_transaction(conn, TxKind::kWrite, [&]() -> Result<bool> {
    // A new bucket starts full; made before the read so that the read always
    // finds a row to lock, and so the first takers of a new key queue on it.
    TOVRIN_TRY(execute(conn, sql::rate_limits::insert_full_if_absent(
                                 conn.dialect(), key, max_tokens, refill_rate,
                                 now)));
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<sql::SqlRow> rows,
        query(conn, sql::rate_limits::select_by_key_for_update(conn.dialect(),
                                                               key)));
    if (rows.empty()) {
      return CoreError::storage("token bucket " + key + " vanished while taken");
    }
    TOVRIN_ASSIGN_OR_RETURN(sql::rate_limits::BucketRow bucket,
                            sql::rate_limits::bucket_from_row(rows[0]));
    // The stored capacity and rate are the creation values; every refill
    // uses the ones of this call.
    double tokens = refill(bucket.tokens, sat_sub(now, bucket.last_refill),
                           refill_rate, max_tokens);
    const bool taken = tokens >= 1.0;
    if (taken) tokens -= 1.0;
    bucket.tokens = tokens;
    bucket.last_refill = now;
    TOVRIN_TRY(execute(conn, sql::rate_limits::write_bucket(conn.dialect(), bucket)));
    return taken;
  });
}

Result<std::optional<CircuitBreakerState>> SqlBackend::get_circuit_breaker(
    const std::string& task_name) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease,
            sql::circuit_breakers::select_by_task_name(dialect(), task_name)));
  if (rows.empty()) return std::optional<CircuitBreakerState>();
  TOVRIN_ASSIGN_OR_RETURN(CircuitBreakerState state,
                          sql::circuit_breakers::breaker_from_row(rows[0]));
  return std::optional<CircuitBreakerState>(std::move(state));
}

Result<std::vector<CircuitBreakerState>> SqlBackend::list_circuit_breakers()
    const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      query(*lease, sql::circuit_breakers::select_all(dialect())));
  std::vector<CircuitBreakerState> out;
  out.reserve(rows.size());
  for (const sql::SqlRow& row : rows) {
    TOVRIN_ASSIGN_OR_RETURN(CircuitBreakerState state,
                            sql::circuit_breakers::breaker_from_row(row));
    out.push_back(std::move(state));
  }
  return out;
}

Status SqlBackend::save_circuit_breaker(
    const CircuitBreakerState& state) const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, session());
  TOVRIN_TRY(execute(*lease, sql::circuit_breakers::save(dialect(), state)));
  return ok_status();
}

}  // namespace tovrin::storage::sqlops
