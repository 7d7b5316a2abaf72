// SPDX-License-Identifier: Apache-2.0
// The schema name check made before any connection is opened, and the
// identifier quoting used for the search path and CREATE SCHEMA.
#include "core/storage/postgres/schema_name.h"

#include "core/storage/sql_common/schema.h"

namespace tovrin::storage::postgres {

Status validate_schema_name(std::string_view schema) {
  if (schema.empty()) return CoreError::config("Schema name cannot be empty");
  for (char c : schema) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return CoreError::config(
          "Invalid schema name '" + std::string(schema) +
          "': only alphanumeric characters and underscores are allowed");
    }
  }
  if (schema.size() > kMaxSchemaNameBytes) {
    return CoreError::config("Invalid schema name '" + std::string(schema) +
                             "': at most 63 characters are allowed");
  }
  return ok_status();
}

std::string quote_identifier(std::string_view name) {
  return migrations::quote_identifier(name);
}

}  // namespace tovrin::storage::postgres
