// SPDX-License-Identifier: Apache-2.0
// The workflow records (definitions, runs, nodes) and their decoding from
// SQL result rows. Rows are read by column name, not by position, so a
// statement may select its columns in any order; the column lists below are
// the declared orders that the statements select.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "core/storage/sql_common/sql_row.h"
#include "workflows/states.h"
#include "workflows/step_metadata.h"

namespace tovrin::workflows {

struct WorkflowDefinition {
  std::string id;
  std::string name;
  std::int32_t version = 0;
  Bytes dag_data;  // the graph document, byte for byte as submitted
  StepMetadataMap step_metadata;
  std::int64_t created_at = 0;
};

// A run's namespace is stamped by storage and used only to filter; it is
// not a field of the record.
struct WorkflowRun {
  std::string id;
  std::string definition_id;
  std::optional<std::string> params;
  WorkflowRunState state = WorkflowRunState::kPending;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::int64_t created_at = 0;
};

struct WorkflowNode {
  std::string id;
  std::string run_id;
  std::string node_name;
  std::optional<std::string> job_id;
  WorkflowNodeStatus status = WorkflowNodeStatus::kPending;
  std::optional<std::string> result_hash;
  std::optional<std::int32_t> fan_out_count;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<std::int64_t> compensation_started_at;
  std::optional<std::int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;
};

inline constexpr std::string_view kDefinitionColumns[] = {
    "id", "name", "version", "dag_data", "step_metadata", "created_at"};
inline constexpr std::string_view kRunColumns[] = {
    "id",           "definition_id", "params",        "state",
    "started_at",   "completed_at",  "error",         "parent_run_id",
    "parent_node_name", "created_at"};
inline constexpr std::string_view kNodeColumns[] = {
    "id",
    "run_id",
    "node_name",
    "job_id",
    "status",
    "result_hash",
    "fan_out_count",
    "started_at",
    "completed_at",
    "error",
    "compensation_job_id",
    "compensation_started_at",
    "compensation_completed_at",
    "compensation_error"};

// One result row with the names of its columns (borrowed). A missing
// column, a NULL where a value is required or a value of another type fails
// with a storage error naming the column.
class NamedRow {
 public:
  NamedRow(std::span<const std::string_view> columns, const sql::SqlRow& row)
      : columns_(columns), row_(row) {}

  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> opt_text(std::string_view name) const;
  Result<std::int64_t> bigint(std::string_view name) const;
  Result<std::optional<std::int64_t>> opt_bigint(std::string_view name) const;
  Result<std::int32_t> integer(std::string_view name) const;
  Result<std::optional<std::int32_t>> opt_integer(std::string_view name) const;
  Result<Bytes> bytes(std::string_view name) const;

 private:
  Result<std::size_t> index_of(std::string_view name) const;

  std::span<const std::string_view> columns_;
  const sql::SqlRow& row_;
};

// An unknown state or status text reads as Pending. A "step_metadata" that
// does not parse fails with the serialization error "failed to deserialize
// step_metadata: <reader message>".
Result<WorkflowDefinition> definition_from_row(const NamedRow& row);
Result<WorkflowRun> run_from_row(const NamedRow& row);
Result<WorkflowNode> node_from_row(const NamedRow& row);

// Every row in order; the first failure fails the whole read.
Result<std::vector<WorkflowRun>> collect_workflow_runs(
    std::span<const std::string_view> columns,
    const std::vector<sql::SqlRow>& rows);
Result<std::vector<WorkflowNode>> collect_workflow_nodes(
    std::span<const std::string_view> columns,
    const std::vector<sql::SqlRow>& rows);

}  // namespace tovrin::workflows
