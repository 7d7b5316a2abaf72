// SPDX-License-Identifier: Apache-2.0
// The workflow migration list, recorded in "workflow_schema_migrations": the
// tables of workflow definitions, runs and nodes beside the core tables of
// the same database or schema.
#include <string>
#include <vector>

#include "core/storage/sql_common/migration.h"
#include "core/storage/sql_common/schema.h"

namespace tovrin::storage::migrations {

namespace {

using T = ColumnType;
using Stmts = std::vector<MigrationStatement>;

// Defaults are SQL text, so a string default carries its own quotes ('pending' in the two tables
// below) while the version default here is a bare 1. The three arrays feed only w0001, so a column
// added to one later never reaches a database that has already recorded 0001; it needs a migration
// of its own.
constexpr ColumnDef kDefinitions[] = {
    {"id", T::kText, true, {}, true},
    {"name", T::kText, true},
    {"version", T::kInt, true, "1"},
    {"dag_data", T::kBytes, true},
    {"step_metadata", T::kText, true},
    {"created_at", T::kBigInt, true},
};

constexpr ColumnDef kRuns[] = {
    {"id", T::kText, true, {}, true},
    {"definition_id", T::kText, true},
    {"params", T::kText},
    {"state", T::kText, true, "'pending'"},
    {"started_at", T::kBigInt},
    {"completed_at", T::kBigInt},
    {"error", T::kText},
    {"parent_run_id", T::kText},
    {"parent_node_name", T::kText},
    {"created_at", T::kBigInt, true},
};

// The table as first created: w0001 then adds four compensation columns, and w0004 drops
// fan_in_data.
constexpr ColumnDef kNodes[] = {
    {"id", T::kText, true, {}, true},
    {"run_id", T::kText, true},
    {"node_name", T::kText, true},
    {"job_id", T::kText},
    {"status", T::kText, true, "'pending'"},
    {"result_hash", T::kText},
    {"fan_out_count", T::kInt},
    {"fan_in_data", T::kText},
    {"started_at", T::kBigInt},
    {"completed_at", T::kBigInt},
    {"error", T::kText},
};

// Tables come first because the indexes and added columns name them. The unique index on name and
// version lets versions 1 and 2 of one definition coexist but refuses a second row for version 1;
// the one on run_id and node_name allows a node name once per run.
Stmts w0001(bool pg) {
  return {
      strict(create_table_sql({"workflow_definitions", kDefinitions}, pg)),
      strict(create_table_sql({"workflow_runs", kRuns}, pg)),
      strict(create_table_sql({"workflow_nodes", kNodes}, pg)),
      strict("CREATE UNIQUE INDEX IF NOT EXISTS \"idx_wf_def_name_version\" ON "
             "\"workflow_definitions\" (\"name\", \"version\")"),
      strict("CREATE UNIQUE INDEX IF NOT EXISTS \"idx_wf_node_run_name\" ON "
             "\"workflow_nodes\" (\"run_id\", \"node_name\")"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_wf_def_name\" ON "
             "\"workflow_definitions\" (\"name\")"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_wf_run_def\" ON "
             "\"workflow_runs\" (\"definition_id\")"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_wf_run_state\" ON "
             "\"workflow_runs\" (\"state\")"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_wf_node_run\" ON "
             "\"workflow_nodes\" (\"run_id\")"),
      strict("CREATE INDEX IF NOT EXISTS \"idx_wf_node_status\" ON "
             "\"workflow_nodes\" (\"run_id\", \"status\")"),
      alter_add_column_sql("workflow_nodes", {"compensation_job_id", T::kText},
                           pg),
      alter_add_column_sql("workflow_nodes",
                           {"compensation_started_at", T::kBigInt}, pg),
      alter_add_column_sql("workflow_nodes",
                           {"compensation_completed_at", T::kBigInt}, pg),
      alter_add_column_sql("workflow_nodes", {"compensation_error", T::kText},
                           pg),
  };
}

Stmts w0002(bool) {
  return {strict(
      "CREATE INDEX IF NOT EXISTS \"idx_workflow_runs_created_at\" ON "
      "\"workflow_runs\" (\"created_at\")")};
}

// The column must exist before the index that names it. It is nullable with no default, so runs
// stored before this step read NULL.
Stmts w0003(bool pg) {
  return {
      alter_add_column_sql("workflow_runs", {"namespace", T::kText}, pg),
      strict("CREATE INDEX IF NOT EXISTS "
             "\"idx_workflow_runs_namespace_created_at\" ON \"workflow_runs\" "
             "(\"namespace\", \"created_at\")"),
  };
}

// No index created above covers fan_in_data, which matters because SQLite refuses to drop an
// indexed column.
Stmts w0004(bool pg) {
  return {alter_drop_column_sql("workflow_nodes", "fan_in_data", pg)};
}

}  // namespace

const MigrationList& workflow_migrations() {
  static const MigrationList kList = [] {
    // kAll is static because the list holds plain pointers into it; a local array would leave them
    // dangling once the lambda returns.
    static const FunctionMigration kAll[] = {
        {"0001_workflow_initial", &w0001},
        {"0002_workflow_indexes", &w0002},
        {"0003_workflow_run_namespace", &w0003},
        {"0004_workflow_drop_fan_in_data", &w0004},
    };
    MigrationList list;
    for (const FunctionMigration& m : kAll) {
      // Aliasing an empty shared_ptr gives a pointer with no owner: it never deletes the array
      // element, and copies keep nothing alive.
      list.push_back(std::shared_ptr<const Migration>(
          std::shared_ptr<const Migration>{}, &m));
    }
    return list;
  }();
  return kList;
}

}  // namespace tovrin::storage::migrations
