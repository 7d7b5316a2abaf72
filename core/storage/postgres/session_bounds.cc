// SPDX-License-Identifier: Apache-2.0
#include "core/storage/postgres/session_bounds.h"

#include "core/storage/worker_reaper.h"
#include "core/util/test_duration.h"

namespace tovrin::storage::postgres {

// A frozen worker's locks go well before the others count it dead and
// recover its running jobs.
static_assert(kIdleTransactionBound.count() * 3 <= kWorkerDeadAfterMs);

namespace {
util::TestDuration bound_override;
}  // namespace

std::chrono::milliseconds idle_transaction_bound() {
  return bound_override.or_built_in(kIdleTransactionBound);
}

void TEST_set_idle_transaction_bound_ms(std::int64_t ms) {
  bound_override.set(ms);
}

std::string idle_transaction_bound_sql() {
  const std::string ms = std::to_string(idle_transaction_bound().count());
  // pg_settings gives the value in the setting's unit (ms); 0 is none.
  return "SELECT set_config('idle_in_transaction_session_timeout', '" + ms +
         "', false) FROM pg_settings WHERE name = "
         "'idle_in_transaction_session_timeout' AND (setting::bigint = 0 OR "
         "setting::bigint > " +
         ms + ")";
}

std::string lock_timeout_sql(std::int64_t ms) {
  return ms > 0 ? "SET lock_timeout = " + std::to_string(ms)
                : std::string("RESET lock_timeout");
}

}  // namespace tovrin::storage::postgres
