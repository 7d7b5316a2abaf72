// SPDX-License-Identifier: Apache-2.0
// The transaction convention of the PostgreSQL backend: "BEGIN", the body,
// "COMMIT"; a failing body is rolled back and its error returned. A nested
// transaction is a savepoint. A failed COMMIT or ROLLBACK leaves the
// connection broken, so the pool closes it rather than reuse it.
#pragma once

#include <type_traits>
#include <utility>

#include "core/result.h"
#include "core/storage/postgres/connection.h"

namespace tovrin::storage::postgres {

namespace internal {
Status tx_begin(PgConnection& conn, bool& savepoint);
Status tx_commit(PgConnection& conn, bool savepoint);
CoreError tx_rollback(PgConnection& conn, bool savepoint, CoreError body_error);
}  // namespace internal

// Runs `body()` (returning Status or Result<T>) in a transaction on `conn`.
template <class F>
auto with_transaction(PgConnection& conn, F&& body)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  bool savepoint = false;
  if (Status begun = internal::tx_begin(conn, savepoint); !begun.ok()) {
    return R(std::move(begun).error());
  }
  R result = body();
  if (!result.ok()) {
    return R(internal::tx_rollback(conn, savepoint,
                                   std::move(result).error()));
  }
  if (Status done = internal::tx_commit(conn, savepoint); !done.ok()) {
    return R(std::move(done).error());
  }
  return result;
}

}  // namespace tovrin::storage::postgres
