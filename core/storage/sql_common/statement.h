// SPDX-License-Identifier: Apache-2.0
// Statement: the SQL text and its ordered bound values for one dialect, built
// in a single walk. Every marker is written by value(), which appends the
// marker and the value together, so the n-th value always belongs to the
// n-th marker. Built per execution on the operation's thread and dropped
// after it; nothing is shared between statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/dialect.h"
#include "core/storage/sql_common/sql_value.h"

namespace tovrin::sql {

class Statement {
 public:
  explicit Statement(Dialect dialect) : dialect_(dialect) {}

  Dialect dialect() const { return dialect_; }
  bool is_postgres() const { return dialect_ == Dialect::kPostgres; }
  const std::string& text() const { return text_; }
  const std::vector<SqlValue>& binds() const { return binds_; }
  std::vector<SqlValue> take_binds() && { return std::move(binds_); }
  // False when the text depends on the values (a SQLite IN list), so a
  // prepared form is not worth keeping.
  bool cacheable() const { return cacheable_; }

  // Room for `text_bytes` more bytes of text and `values` more bound values,
  // so a statement whose size is known up front (a multi-row insert) is
  // built without regrowing either buffer.
  void reserve(std::size_t text_bytes, std::size_t values) {
    text_.reserve(text_.size() + text_bytes);
    binds_.reserve(binds_.size() + values);
  }
  // Back to an empty statement of the same dialect, keeping the room of both
  // buffers: a loop that runs many statements of one size builds each in
  // the memory of the last.
  void clear() {
    text_.clear();
    binds_.clear();
    markers_ = 0;
    qualify_ = true;
    cacheable_ = true;
  }
  // A literal (keyword, operator, separator), unchanged.
  void append(std::string_view literal) { text_.append(literal); }
  // The name quoted per dialect, the quote character doubled inside.
  void identifier(std::string_view name);
  // table.column while qualification is on, else the bare column.
  void column(std::string_view table, std::string_view name);
  // A marker ("?" or "$n") and its value at the end of the bound list.
  void value(SqlValue v);

  // "(" and one marker per value, separated by ", ", then ")": one row of
  // a multi-row VALUES list. The values are moved to the end of the bound
  // list in order; `values` is left holding moved-from values.
  void value_row(std::vector<SqlValue>& values);

  bool qualify_columns() const { return qualify_; }
  void set_qualify_columns(bool on) { qualify_ = on; }
  void mark_uncacheable() { cacheable_ = false; }
  // For a caller whose IN lists come in a few fixed lengths, so that the
  // text repeats after all and its prepared form is worth keeping.
  void keep_prepared() { cacheable_ = true; }

  // The text followed by the bind types and lengths, never the values:
  // for logs and error details.
  std::string debug_string() const;

 private:
  Dialect dialect_;
  std::string text_;
  std::vector<SqlValue> binds_;
  std::uint32_t markers_ = 0;
  bool qualify_ = true;
  bool cacheable_ = true;
};

// The quoted identifier alone (for callers outside a statement).
std::string quote_identifier(Dialect dialect, std::string_view name);

}  // namespace tovrin::sql
