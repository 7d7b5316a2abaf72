// SPDX-License-Identifier: Apache-2.0
// The statement writer's primitive appends: identifiers, columns and markers.

#include "core/storage/sql_common/statement.h"

#include <algorithm>

namespace tovrin::sql {

namespace {

// Appends the quoted name to `out`, the quote character doubled inside.
void append_quoted(std::string& out, Dialect dialect, std::string_view name) {
  const char q = dialect == Dialect::kPostgres ? '"' : '`';
  out.push_back(q);
  for (char c : name) {
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
}

}  // namespace

std::string quote_identifier(Dialect dialect, std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  append_quoted(out, dialect, name);
  return out;
}

// Written in place: statements are built on every call of the hot paths.
void Statement::identifier(std::string_view name) {
  append_quoted(text_, dialect_, name);
}

void Statement::column(std::string_view table, std::string_view name) {
  if (qualify_) {
    identifier(table);
    text_.push_back('.');
  }
  identifier(name);
}

void Statement::value(SqlValue v) {
  if (dialect_ == Dialect::kPostgres) {
    ++markers_;
    text_.push_back('$');
    text_.append(std::to_string(markers_));
  } else {
    text_.push_back('?');
  }
  binds_.push_back(std::move(v));
}

void Statement::value_row(std::vector<SqlValue>& values) {
  if (dialect_ == Dialect::kPostgres) {
    text_.push_back('(');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text_.append(", ");
      value(std::move(values[i]));
    }
    text_.push_back(')');
    return;
  }
  // SQLite markers carry no number, so the row's text is one fixed run.
  static constexpr std::string_view kMarkers = "?, ?, ?, ?, ?, ?, ?, ?, ";
  text_.push_back('(');
  std::size_t left = values.size();
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, kMarkers.size() / 3);
    left -= n;
    text_.append(kMarkers.substr(0, left == 0 ? n * 3 - 2 : n * 3));
  }
  text_.push_back(')');
  for (SqlValue& v : values) binds_.push_back(std::move(v));
}

std::string Statement::debug_string() const {
  std::string out = text_;
  out.append(" -- binds [");
  for (std::size_t i = 0; i < binds_.size(); ++i) {
    const SqlValue& b = binds_[i];
    if (i > 0) out.append(", ");
    out.append(sql_type_name(b.type()));
    if (b.is_null()) {
      out.append(" null");
    } else if (b.type() == SqlType::kText) {
      out.append("(" + std::to_string(b.as_text().size()) + ")");
    } else if (b.type() == SqlType::kBytes) {
      out.append("(" + std::to_string(b.as_bytes().size()) + ")");
    } else if (b.type() == SqlType::kTextArray ||
               b.type() == SqlType::kIntArray) {
      out.append("(" + std::to_string(b.array_size()) + ")");
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace tovrin::sql
