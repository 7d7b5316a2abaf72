// SPDX-License-Identifier: Apache-2.0
// Id lists of the job path's IN statements, padded for SQLite. SQLite
// writes an IN list as one marker per id, so a statement over a batch of
// ids would be parsed anew for every batch size. Padded to a power of two
// with copies of the last id (IN ignores duplicates, and an UPDATE or a
// DELETE changes each row once), the texts repeat and stay prepared.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/storage/sql_common/dialect.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::storage::sqlops {

// Lists longer than this are left as they are: one statement then still
// holds the whole padded list, so a row is never named in two of them.
inline constexpr std::size_t kMaxPaddedIds = 1024;

// `ids` (job ids, or SQLite rowids) padded as above on SQLite when it
// holds at most kMaxPaddedIds; unchanged otherwise, and on PostgreSQL,
// which binds the whole list as one array. Cannot fail.
template <class Id>
std::vector<Id> padded_ids(std::vector<Id> ids, sql::Dialect dialect) {
  if (dialect != sql::Dialect::kSqlite || ids.empty() ||
      ids.size() > kMaxPaddedIds) {
    return ids;
  }
  std::size_t n = 1;
  while (n < ids.size()) n *= 2;
  const Id last = ids.back();
  ids.resize(n, last);
  return ids;
}

// Keeps a SQLite statement over a list padded_ids padded (`count` ids)
// prepared; one over a list of any other length stays unprepared.
inline void keep_prepared(sql::Statement& st, std::size_t count) {
  const bool padded =
      count > 0 && count <= kMaxPaddedIds && (count & (count - 1)) == 0;
  if (padded && st.dialect() == sql::Dialect::kSqlite) st.keep_prepared();
}

}  // namespace tovrin::storage::sqlops
