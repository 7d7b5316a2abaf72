// SPDX-License-Identifier: Apache-2.0
// The migration interface of the two SQL backends. A migration is a stateless
// object with a version text (its identity in the bookkeeping table) and the
// ordered statements it runs for one dialect. Lists of migrations are handed
// to the runners in runner.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::storage::migrations {

// Which failure of a statement SQLite counts as success. PostgreSQL never
// consults it: its statements carry IF [NOT] EXISTS themselves.
enum class StatementTolerance : std::uint8_t {
  kStrict = 0,
  kDuplicateColumn,  // ALTER TABLE ... ADD COLUMN
  kNoSuchColumn,     // ALTER TABLE ... DROP COLUMN
};

struct MigrationStatement {
  std::string sql;  // one statement, no terminating semicolon
  StatementTolerance tolerance = StatementTolerance::kStrict;
};

class Migration {
 public:
  virtual ~Migration() = default;
  // Four digits, an underscore and a snake_case name; a constant.
  virtual std::string_view version() const = 0;
  // The statements for PostgreSQL (`is_postgres`) or SQLite. Cannot fail.
  virtual std::vector<MigrationStatement> up(bool is_postgres) const = 0;
};

using MigrationList = std::vector<std::shared_ptr<const Migration>>;

// The core migrations, "0001_initial" to "0021_topic_heads_from_cursors":
// the 17 of the first schema and four later ones (the dequeue index that
// ends in the id, the topic lease token, the topic heads, and the heads
// raised to the cursors and the cursors held at the heads).
const MigrationList& core_migrations();
// The 4 workflow migrations, "0001_workflow_initial" to
// "0004_workflow_drop_fan_in_data".
const MigrationList& workflow_migrations();

inline constexpr std::string_view kCoreBookkeepingTable = "schema_migrations";
inline constexpr std::string_view kWorkflowBookkeepingTable =
    "workflow_schema_migrations";

// A migration whose statements come from a function: the compiled lists are
// made of these. Holds only constants.
class FunctionMigration final : public Migration {
 public:
  using UpFn = std::vector<MigrationStatement> (*)(bool is_postgres);
  constexpr FunctionMigration(std::string_view version, UpFn up)
      : version_(version), up_(up) {}

  std::string_view version() const override { return version_; }
  std::vector<MigrationStatement> up(bool is_postgres) const override {
    return up_(is_postgres);
  }

 private:
  std::string_view version_;
  UpFn up_;
};

}  // namespace tovrin::storage::migrations
