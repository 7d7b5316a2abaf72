// SPDX-License-Identifier: Apache-2.0
#include "core/storage/postgres/session_bounds.h"

#include <atomic>

namespace tovrin::storage::postgres {

namespace {
std::atomic<std::int64_t> bound_override{0};
}  // namespace

std::chrono::milliseconds idle_transaction_bound() {
  const std::int64_t set = bound_override.load(std::memory_order_relaxed);
  return set > 0 ? std::chrono::milliseconds(set) : kIdleTransactionBound;
}

void TEST_set_idle_transaction_bound_ms(std::int64_t ms) {
  bound_override.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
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
