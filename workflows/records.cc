// SPDX-License-Identifier: Apache-2.0
// Decoding workflow records from result rows by column name.
#include "workflows/records.h"

#include <string>

namespace tovrin::workflows {

namespace {

// The positional getter's error names the position ("column 3: expected
// text"); say which column it was instead.
template <class T>
Result<T> named(Result<T> r, std::string_view name) {
  // A good result passes through untouched; the rest of the function runs only for an error.
  if (r.ok()) return r;
  const std::string& detail = r.error().detail();
  // Only the first ": " is cut at, so colons later in the message survive. "column 3: expected
  // text" read for "error" becomes "column "error": expected text"; a detail without ": " is kept
  // whole.
  const std::size_t colon = detail.find(": ");
  const std::string what =
      colon == std::string::npos ? detail : detail.substr(colon + 2);
  // The rebuilt error is a storage error whatever kind the getter's own error had.
  return CoreError::storage("column \"" + std::string(name) + "\": " + what);
}

}  // namespace

// Compares names exactly, from the left, so the first of two equal column names wins.
Result<std::size_t> NamedRow::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == name) {
      // A name listed beyond the cells of the row is reported as a missing column instead of being
      // read out of range.
      if (i >= row_.size()) break;
      return i;
    }
  }
  return CoreError::storage("no column named \"" + std::string(name) +
                            "\" in the row");
}

// Each getter finds the position by name, then calls the getter of the same name on the SqlRow, so
// `fn` must exist in both classes. An error of index_of() already names the column and is returned
// without passing through named().
#define TOVRIN_NAMED_GETTER(type, fn)                        \
  Result<type> NamedRow::fn(std::string_view name) const {   \
    TOVRIN_ASSIGN_OR_RETURN(std::size_t i, index_of(name));  \
    return named(row_.fn(i), name);                          \
  }

TOVRIN_NAMED_GETTER(std::string, text)
TOVRIN_NAMED_GETTER(std::optional<std::string>, opt_text)
TOVRIN_NAMED_GETTER(std::int64_t, bigint)
TOVRIN_NAMED_GETTER(std::optional<std::int64_t>, opt_bigint)
TOVRIN_NAMED_GETTER(std::int32_t, integer)
TOVRIN_NAMED_GETTER(std::optional<std::int32_t>, opt_integer)
TOVRIN_NAMED_GETTER(Bytes, bytes)

#undef TOVRIN_NAMED_GETTER

Result<WorkflowDefinition> definition_from_row(const NamedRow& row) {
  WorkflowDefinition d;
  TOVRIN_ASSIGN_OR_RETURN(d.id, row.text("id"));
  TOVRIN_ASSIGN_OR_RETURN(d.name, row.text("name"));
  TOVRIN_ASSIGN_OR_RETURN(d.version, row.integer("version"));
  TOVRIN_ASSIGN_OR_RETURN(d.dag_data, row.bytes("dag_data"));
  // Kept as text until the remaining columns are read, so a missing created_at is reported before
  // metadata that does not parse.
  TOVRIN_ASSIGN_OR_RETURN(std::string metadata, row.text("step_metadata"));
  TOVRIN_ASSIGN_OR_RETURN(d.created_at, row.bigint("created_at"));
  auto steps = deserialize_step_metadata_map(metadata);
  if (!steps.ok()) {
    // The JSON reader's error is replaced by a serialization error that keeps its detail, position
    // included.
    return CoreError::serialization("failed to deserialize step_metadata: " +
                                    steps.error().detail());
  }
  d.step_metadata = std::move(steps).value();
  return d;
}

Result<WorkflowRun> run_from_row(const NamedRow& row) {
  WorkflowRun r;
  TOVRIN_ASSIGN_OR_RETURN(r.id, row.text("id"));
  TOVRIN_ASSIGN_OR_RETURN(r.definition_id, row.text("definition_id"));
  TOVRIN_ASSIGN_OR_RETURN(r.params, row.opt_text("params"));
  TOVRIN_ASSIGN_OR_RETURN(std::string state, row.text("state"));
  // The fallback covers unknown texts only: a NULL or missing state has already failed in text()
  // above.
  r.state = parse_run_state(state).value_or(WorkflowRunState::kPending);
  TOVRIN_ASSIGN_OR_RETURN(r.started_at, row.opt_bigint("started_at"));
  TOVRIN_ASSIGN_OR_RETURN(r.completed_at, row.opt_bigint("completed_at"));
  TOVRIN_ASSIGN_OR_RETURN(r.error, row.opt_text("error"));
  TOVRIN_ASSIGN_OR_RETURN(r.parent_run_id, row.opt_text("parent_run_id"));
  TOVRIN_ASSIGN_OR_RETURN(r.parent_node_name, row.opt_text("parent_node_name"));
  TOVRIN_ASSIGN_OR_RETURN(r.created_at, row.bigint("created_at"));
  return r;
}

Result<WorkflowNode> node_from_row(const NamedRow& row) {
  WorkflowNode n;
  TOVRIN_ASSIGN_OR_RETURN(n.id, row.text("id"));
  TOVRIN_ASSIGN_OR_RETURN(n.run_id, row.text("run_id"));
  TOVRIN_ASSIGN_OR_RETURN(n.node_name, row.text("node_name"));
  TOVRIN_ASSIGN_OR_RETURN(n.job_id, row.opt_text("job_id"));
  TOVRIN_ASSIGN_OR_RETURN(std::string status, row.text("status"));
  // Matching is exact, so "Completed" with a capital reads as pending, a status that is_final()
  // counts as still open.
  n.status = parse_node_status(status).value_or(WorkflowNodeStatus::kPending);
  TOVRIN_ASSIGN_OR_RETURN(n.result_hash, row.opt_text("result_hash"));
  TOVRIN_ASSIGN_OR_RETURN(n.fan_out_count, row.opt_integer("fan_out_count"));
  TOVRIN_ASSIGN_OR_RETURN(n.started_at, row.opt_bigint("started_at"));
  TOVRIN_ASSIGN_OR_RETURN(n.completed_at, row.opt_bigint("completed_at"));
  TOVRIN_ASSIGN_OR_RETURN(n.error, row.opt_text("error"));
  TOVRIN_ASSIGN_OR_RETURN(n.compensation_job_id,
                          row.opt_text("compensation_job_id"));
  TOVRIN_ASSIGN_OR_RETURN(n.compensation_started_at,
                          row.opt_bigint("compensation_started_at"));
  TOVRIN_ASSIGN_OR_RETURN(n.compensation_completed_at,
                          row.opt_bigint("compensation_completed_at"));
  TOVRIN_ASSIGN_OR_RETURN(n.compensation_error,
                          row.opt_text("compensation_error"));
  return n;
}

namespace {

// Shared by both collectors. The NamedRow handed to `decode` borrows `columns` and the row, so a
// decoder must return a record that owns its values, as run_from_row and node_from_row do.
template <class T, class Decode>
Result<std::vector<T>> collect(std::span<const std::string_view> columns,
                               const std::vector<sql::SqlRow>& rows,
                               Decode decode) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const sql::SqlRow& r : rows) {
    // Returns from collect() at the first bad row; the records decoded so far are dropped with
    // `out`.
    TOVRIN_ASSIGN_OR_RETURN(T item, decode(NamedRow(columns, r)));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<std::vector<WorkflowRun>> collect_workflow_runs(
    std::span<const std::string_view> columns,
    const std::vector<sql::SqlRow>& rows) {
  return collect<WorkflowRun>(columns, rows, run_from_row);
}

Result<std::vector<WorkflowNode>> collect_workflow_nodes(
    std::span<const std::string_view> columns,
    const std::vector<sql::SqlRow>& rows) {
  return collect<WorkflowNode>(columns, rows, node_from_row);
}

}  // namespace tovrin::workflows
