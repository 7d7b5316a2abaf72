// SPDX-License-Identifier: Apache-2.0
// Running a Statement on a raw libpq connection. Every parameter travels in
// binary form with its explicit type OID, arrays included, so no value is
// ever parsed out of text; results are requested in binary form and decoded
// by column type into SqlRow. Runs on the caller's thread and connection.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::storage::postgres {

// The libpq parameter arrays of a statement; the pointers point into
// `buffers`, so keep the object alive (and unmoved) while it is in use.
struct PgParams {
  std::vector<Oid> types;
  std::vector<std::string> buffers;
  std::vector<const char*> values;  // nullptr for NULL
  std::vector<int> lengths;
  std::vector<int> formats;  // all 1 (binary)
};
// Encodes the binds of `statement`. Cannot fail.
void pg_params(const sql::Statement& statement, PgParams& out);

// PostgreSQL text cannot hold a NUL byte (bytea can). Refuses `text`, the
// value of parameter $`number`, when it contains one, with a storage error
// that is not retryable and shows no part of the value; libpq would
// otherwise cut text parameters at the NUL and write what is left.
Status refuse_nul_in_text(std::string_view text, std::size_t number);

// Fails as refuse_nul_in_text does when a text or text-array bind of
// `statement` contains a NUL byte; nothing is sent to the server then.
// query_pg and execute_pg check this first.
Status check_pg_text_binds(const sql::Statement& statement);

// Runs the statement; returns its rows (none for a write without RETURNING).
Result<std::vector<sql::SqlRow>> query_pg(PGconn* conn,
                                         const sql::Statement& statement);
// Runs a write; returns the number of rows it changed (PQcmdTuples).
Result<std::int64_t> execute_pg(PGconn* conn, const sql::Statement& statement);

}  // namespace tovrin::storage::postgres
