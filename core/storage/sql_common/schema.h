// SPDX-License-Identifier: Apache-2.0
// Schema descriptions and the statement builders of the migrations: logical
// column types with their type word per dialect, column and table
// definitions, and the renderers of CREATE TABLE, CREATE INDEX, ALTER TABLE
// and bookkeeping statements. Every identifier is written in double quotes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/migration.h"

namespace tovrin::storage::migrations {

enum class ColumnType : std::uint8_t {
  kText,
  kBytes,
  kInt,     // 32-bit
  kBigInt,  // 64-bit
  kDouble,
  kBool,
  kBlob1,  // "blob(1)" on SQLite, "bytea" on PostgreSQL (job_steps.result)
};

struct ColumnDef {
  std::string_view name;
  ColumnType type;
  bool not_null = false;
  // The default literal exactly as written ("'default'", "0", "0.8", "TRUE").
  std::string_view default_literal = {};
  bool primary_key = false;
};

struct TableDef {
  std::string_view name;
  std::span<const ColumnDef> columns;
  // A table-level primary key; empty when a column carries PRIMARY KEY.
  std::span<const std::string_view> primary_key = {};
};

struct IndexColumn {
  std::string_view name;
  bool descending = false;
};

struct IndexDef {
  std::string_view name;
  std::string_view table;
  std::span<const IndexColumn> columns;
  bool unique = false;
  std::string_view where = {};  // the partial index condition, as written
};

// A double quote, the name with each double quote doubled, a double quote.
std::string quote_identifier(std::string_view name);

std::string_view type_word(ColumnType type, bool is_postgres);
// "\"name\" type[ NOT NULL][ DEFAULT lit][ PRIMARY KEY]".
std::string column_definition(const ColumnDef& column, bool is_postgres);
std::string create_table_sql(const TableDef& table, bool is_postgres);
// Same text in both dialects.
std::string create_index_sql(const IndexDef& index);

std::string create_bookkeeping_table_sql(std::string_view table,
                                         bool is_postgres);
std::string select_applied_versions_sql(std::string_view table,
                                        bool is_postgres);
// `version` holds only digits, lower-case letters and underscores, so the
// literal needs no escaping.
std::string insert_applied_version_sql(std::string_view table,
                                       std::string_view version,
                                       std::int64_t applied_at,
                                       bool is_postgres);
// Tolerance DuplicateColumn.
MigrationStatement alter_add_column_sql(std::string_view table,
                                        const ColumnDef& column,
                                        bool is_postgres);
// Tolerance NoSuchColumn.
MigrationStatement alter_drop_column_sql(std::string_view table,
                                         std::string_view column,
                                         bool is_postgres);

// An UPDATE of the data backfills: "UPDATE "t" SET "c" = <value> WHERE
// <where>", the expressions as written.
struct UpdateDef {
  std::string_view table;
  std::string_view column;
  std::string value;
  std::string where;
};
MigrationStatement update_sql(const UpdateDef& update, bool is_postgres);

inline MigrationStatement strict(std::string sql) {
  return MigrationStatement{std::move(sql), StatementTolerance::kStrict};
}

}  // namespace tovrin::storage::migrations
