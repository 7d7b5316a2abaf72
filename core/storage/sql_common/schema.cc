// SPDX-License-Identifier: Apache-2.0
// Renderers of the schema statements. The texts are fixed word for word:
// blanks, quoting and clause order are part of the statements' contract.
#include "core/storage/sql_common/schema.h"

namespace tovrin::storage::migrations {

// Turns schema descriptions into SQL text for SQLite or PostgreSQL, with is_postgres choosing the
// dialect. Table and ADD COLUMN statements go through column_definition, which joins a quoted
// name, the dialect's type word and the constraints. Identifiers pass through quote_identifier,
// which doubles inner quotes, so a"b becomes "a""b". Default literals, conditions and update
// values are instead copied as they stand and must already be valid SQL. The ALTER and UPDATE
// builders return the text together with the tolerance it is to be executed with.
std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Two logical types may share a word in one dialect: kInt and kBigInt are both integer on SQLite,
// whose integers hold 64 bits anyway, while PostgreSQL needs bigint for the wider one.
std::string_view type_word(ColumnType type, bool is_postgres) {
  switch (type) {
    case ColumnType::kText:
      return "text";
    case ColumnType::kBytes:
      return is_postgres ? "bytea" : "blob";
    case ColumnType::kInt:
      return "integer";
    case ColumnType::kBigInt:
      return is_postgres ? "bigint" : "integer";
    case ColumnType::kDouble:
      return is_postgres ? "double precision" : "double";
    case ColumnType::kBool:
      return is_postgres ? "bool" : "boolean";
    case ColumnType::kBlob1:
      return is_postgres ? "bytea" : "blob(1)";
  }
  // Reached only by a value outside the enumerators, since each enumerator returns above.
  return "text";
}

// Appends the optional parts in a fixed order. A kInt column n with not_null and default 0 gives
// "n" integer NOT NULL DEFAULT 0. An empty default_literal means no DEFAULT clause, so an
// empty-string default has to be passed as two single quotes.
std::string column_definition(const ColumnDef& column, bool is_postgres) {
  std::string out = quote_identifier(column.name);
  out.push_back(' ');
  out.append(type_word(column.type, is_postgres));
  if (column.not_null) out.append(" NOT NULL");
  if (!column.default_literal.empty()) {
    out.append(" DEFAULT ").append(column.default_literal);
  }
  if (column.primary_key) out.append(" PRIMARY KEY");
  return out;
}

// Joins the column definitions with commas and puts a table-level key last. Columns a and b of
// type kText with the key (a, b) give CREATE TABLE IF NOT EXISTS "t" ( "a" text, "b" text, PRIMARY
// KEY ("a", "b") ).
std::string create_table_sql(const TableDef& table, bool is_postgres) {
  std::string out = "CREATE TABLE IF NOT EXISTS ";
  out.append(quote_identifier(table.name)).append(" ( ");
  bool first = true;
  for (const ColumnDef& c : table.columns) {
    if (!first) out.append(", ");
    first = false;
    out.append(column_definition(c, is_postgres));
  }
  if (!table.primary_key.empty()) {
    out.append(", PRIMARY KEY (");
    for (std::size_t i = 0; i < table.primary_key.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append(quote_identifier(table.primary_key[i]));
    }
    out.push_back(')');
  }
  out.append(" )");
  return out;
}

// A column is ascending unless marked descending, and a non-empty where makes the index partial.
// For example, a unique index i on t over a descending gives CREATE UNIQUE INDEX IF NOT EXISTS "i"
// ON "t" ("a" DESC).
std::string create_index_sql(const IndexDef& index) {
  std::string out = "CREATE ";
  if (index.unique) out.append("UNIQUE ");
  out.append("INDEX IF NOT EXISTS ")
      .append(quote_identifier(index.name))
      .append(" ON ")
      .append(quote_identifier(index.table))
      .append(" (");
  for (std::size_t i = 0; i < index.columns.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(quote_identifier(index.columns[i].name));
    if (index.columns[i].descending) out.append(" DESC");
  }
  out.push_back(')');
  if (!index.where.empty()) out.append(" WHERE ").append(index.where);
  return out;
}

// The primary key on version is also what the ON CONFLICT clause of insert_applied_version_sql
// relies on: both dialects reject that clause without a matching unique constraint.
std::string create_bookkeeping_table_sql(std::string_view table,
                                         bool is_postgres) {
  std::string out = "CREATE TABLE IF NOT EXISTS ";
  out.append(quote_identifier(table))
      .append(" ( \"version\" text NOT NULL PRIMARY KEY, \"applied_at\" ")
      .append(is_postgres ? "bigint" : "integer")
      .append(" NOT NULL )");
  return out;
}

std::string select_applied_versions_sql(std::string_view table,
                                        bool /*is_postgres*/) {
  return "SELECT \"version\" FROM " + quote_identifier(table);
}

// With DO NOTHING, recording a version that is already there changes no row and raises no error,
// and the first applied_at is kept.
std::string insert_applied_version_sql(std::string_view table,
                                       std::string_view version,
                                       std::int64_t applied_at,
                                       bool /*is_postgres*/) {
  std::string out = "INSERT INTO ";
  out.append(quote_identifier(table))
      .append(" (\"version\", \"applied_at\") VALUES ('")
      .append(version)
      .append("', ")
      .append(std::to_string(applied_at))
      .append(") ON CONFLICT (\"version\") DO NOTHING");
  return out;
}

// PostgreSQL skips an existing column by itself through IF NOT EXISTS. SQLite has no such clause
// for ADD COLUMN, so there a repeat raises a duplicate-column error, the case named by the
// tolerance.
MigrationStatement alter_add_column_sql(std::string_view table,
                                        const ColumnDef& column,
                                        bool is_postgres) {
  std::string out = "ALTER TABLE ";
  out.append(quote_identifier(table))
      .append(is_postgres ? " ADD COLUMN IF NOT EXISTS " : " ADD COLUMN ")
      .append(column_definition(column, is_postgres));
  return MigrationStatement{std::move(out),
                            StatementTolerance::kDuplicateColumn};
}

// The mirror of alter_add_column_sql: IF EXISTS covers a column already gone on PostgreSQL, and
// the tolerance names that case for SQLite.
MigrationStatement alter_drop_column_sql(std::string_view table,
                                         std::string_view column,
                                         bool is_postgres) {
  std::string out = "ALTER TABLE ";
  out.append(quote_identifier(table))
      .append(is_postgres ? " DROP COLUMN IF EXISTS " : " DROP COLUMN ")
      .append(quote_identifier(column));
  return MigrationStatement{std::move(out), StatementTolerance::kNoSuchColumn};
}

MigrationStatement update_sql(const UpdateDef& update, bool /*is_postgres*/) {
  std::string out = "UPDATE ";
  out.append(quote_identifier(update.table))
      .append(" SET ")
      .append(quote_identifier(update.column))
      .append(" = ")
      .append(update.value);
  // An empty condition leaves out WHERE, so the update then touches every row of the table.
  if (!update.where.empty()) out.append(" WHERE ").append(update.where);
  return strict(std::move(out));
}

}  // namespace tovrin::storage::migrations
