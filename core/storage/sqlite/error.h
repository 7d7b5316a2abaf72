// SPDX-License-Identifier: Apache-2.0
// The one translator from SQLite result codes to the core error. Busy and
// locked databases are retryable; a full disk, an I/O failure or no memory
// refuse for now (kUnavailable); everything else is for good.
#pragma once

#include <sqlite3.h>

#include "core/error.h"

namespace tovrin::storage::sqlite {

// The storage error carrying SQLite's message for `rc` (from `db` when it is
// given and still holds that error, else the generic text of the code).
CoreError from_sqlite(int rc, sqlite3* db);

bool is_retryable_sqlite(int rc);

}  // namespace tovrin::storage::sqlite
