// SPDX-License-Identifier: Apache-2.0
// The three transaction forms of the SQLite backend. A body that succeeds is
// committed; one that fails is rolled back and its error returned. A COMMIT
// or ROLLBACK that fails leaves the connection's state unknown: the
// connection is marked broken so the pool closes it instead of reusing it.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "core/storage/sqlite/connection.h"

namespace tovrin::storage::sqlite {

enum class TxKind {
  kDeferred,   // "BEGIN"; nested, a savepoint
  kImmediate,  // "BEGIN IMMEDIATE"; refused inside a transaction
  kExclusive,  // "BEGIN EXCLUSIVE"; refused inside a transaction
};

namespace internal {

// Opens the transaction (or savepoint, for a nested deferred form).
Status tx_begin(SqliteConnection& conn, TxKind kind, bool& savepoint);
Status tx_commit(SqliteConnection& conn, bool savepoint);
// Returns the error to report for a body that failed with `body_error`.
CoreError tx_rollback(SqliteConnection& conn, bool savepoint,
                      CoreError body_error);

}  // namespace internal

// Runs `body()` (returning Status or Result<T>) in a transaction on `conn`.
template <class F>
auto with_transaction(SqliteConnection& conn, TxKind kind, F&& body)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  bool savepoint = false;
  if (Status begun = internal::tx_begin(conn, kind, savepoint); !begun.ok()) {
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

}  // namespace tovrin::storage::sqlite
