// SPDX-License-Identifier: Apache-2.0
// The SQL workflow store: one statement per operation for both engines.
#include "workflows/store/sql_store.h"

#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/postgres/connection.h"
#include "core/storage/postgres/engine.h"
#include "core/storage/sql/forwarding_session.h"
#include "core/storage/sql/session.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/sql_common/runner.h"
#include "core/storage/sql_common/statement.h"
#include "core/storage/sqlite/connection.h"
#include "workflows/workflow_error.h"

namespace tovrin::workflows {

namespace {

using sql::SqlValue;
using storage::sqlops::Session;
using storage::sqlops::SessionLease;

// The namespace condition over workflow_runs alone, and over the runs table
// joined as r. Both markers get the store's namespace (NULL for none).
constexpr std::string_view kNs = "(CAST(? AS TEXT) IS NULL OR namespace = ?)";
// Each "?" becomes a marker of its own, so callers bind the namespace twice. The cast gives the
// first marker a type, because PostgreSQL cannot infer one for a parameter that is only tested
// with IS NULL.
constexpr std::string_view kNsJoined =
    "(CAST(? AS TEXT) IS NULL OR r.namespace = ?)";

// A macro rather than a constant, so that the compiler can join it with the literals around it.
// Selected rows are read through kRunColumns and create_run binds its values in this order, so a
// column added or moved here must change in those places too.
#define TOVRIN_WF_RUN_COLUMNS                                           \
  "id, definition_id, params, state, started_at, completed_at, error, " \
  "parent_run_id, parent_node_name, created_at"
// The same ten columns in the same order as the unqualified list, because rows from both lists are
// read through kRunColumns. The "r." prefix is needed in the join: workflow_definitions also has
// id and created_at, and a bare name would be ambiguous.
#define TOVRIN_WF_RUN_COLUMNS_R                                              \
  "r.id, r.definition_id, r.params, r.state, r.started_at, r.completed_at, " \
  "r.error, r.parent_run_id, r.parent_node_name, r.created_at"
// Fourteen columns, matched by position with the values of node_values and the markers of
// kInsertNode.
#define TOVRIN_WF_NODE_COLUMNS                                          \
  "id, run_id, node_name, job_id, status, result_hash, fan_out_count, " \
  "started_at, completed_at, error, compensation_job_id, "              \
  "compensation_started_at, compensation_completed_at, compensation_error"
// Six columns, matched by position with definition_values and the markers of kInsertDefinition.
#define TOVRIN_WF_DEF_COLUMNS \
  "id, name, version, dag_data, step_metadata, created_at"

// Ends in WHERE, as the other select prefixes do, so a caller must append at least one condition.
constexpr std::string_view kSelectRuns =
    "SELECT " TOVRIN_WF_RUN_COLUMNS " FROM workflow_runs WHERE ";
// Used when runs are filtered by definition name, which only the definitions table holds. It is an
// inner join, so a run without a matching definition row is not returned.
constexpr std::string_view kSelectRunsJoined =
    "SELECT " TOVRIN_WF_RUN_COLUMNS_R
    " FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = "
    "d.id WHERE ";
constexpr std::string_view kSelectNodes =
    "SELECT " TOVRIN_WF_NODE_COLUMNS " FROM workflow_nodes WHERE ";
constexpr std::string_view kSelectDefinitions =
    "SELECT " TOVRIN_WF_DEF_COLUMNS " FROM workflow_definitions WHERE ";
// The column list comes from the macro but the markers are counted by hand: a new node column
// needs another "?" here and another value in node_values.
constexpr std::string_view kInsertNode =
    "INSERT INTO workflow_nodes (" TOVRIN_WF_NODE_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Stops after VALUES so that create_definition_if_absent can append its conflict clause.
constexpr std::string_view kInsertDefinition =
    "INSERT INTO workflow_definitions (" TOVRIN_WF_DEF_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?)";

// The statement of `text` for the engine's dialect: each "?" becomes the
// dialect's marker with the next value, in order.
sql::Statement bind(sql::Dialect dialect, std::string_view text,
                    std::vector<SqlValue> values) {
  sql::Statement s(dialect);
  s.reserve(text.size() + 8, values.size());
  std::size_t next = 0;
  std::size_t start = 0;
  // For "id = ? LIMIT ?" with two values this writes "id = ", the first value, " LIMIT ", the
  // second value, and then an empty tail.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The scan knows nothing of SQL quoting and takes every "?" as a marker, so statement text
    // must not hold one inside a literal.
    if (text[i] != '?') continue;
    s.append(text.substr(start, i - start));
    // With fewer values than markers, at() throws std::out_of_range instead of reading past the
    // end. Callers must pass exactly one value for each marker.
    s.value(std::move(values.at(next++)));
    start = i + 1;
  }
  // The text after the last marker, or the whole text when there is no marker.
  s.append(text.substr(start));
  return s;
}

// Adds no separators, so the pieces must carry their own spaces. Callers pass the returned
// temporary directly as a string_view; it lives until the end of the full expression, and so until
// the statement has run.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

SqlValue txt(const std::string& v) { return SqlValue::text(v); }

// Pushes the values in the order of TOVRIN_WF_NODE_COLUMNS. Binding is by position, so two swapped
// text values would land in each other's columns without a type error. Unset optional fields
// become NULL.
std::vector<SqlValue> node_values(const WorkflowNode& n) {
  std::vector<SqlValue> v;
  v.reserve(14);
  v.push_back(txt(n.id));
  v.push_back(txt(n.run_id));
  v.push_back(txt(n.node_name));
  v.push_back(SqlValue::nullable_text(n.job_id));
  v.push_back(SqlValue::text(std::string(text(n.status))));
  v.push_back(SqlValue::nullable_text(n.result_hash));
  v.push_back(SqlValue::nullable_integer(n.fan_out_count));
  v.push_back(SqlValue::nullable_bigint(n.started_at));
  v.push_back(SqlValue::nullable_bigint(n.completed_at));
  v.push_back(SqlValue::nullable_text(n.error));
  v.push_back(SqlValue::nullable_text(n.compensation_job_id));
  v.push_back(SqlValue::nullable_bigint(n.compensation_started_at));
  v.push_back(SqlValue::nullable_bigint(n.compensation_completed_at));
  v.push_back(SqlValue::nullable_text(n.compensation_error));
  return v;
}

// Follows the order of TOVRIN_WF_DEF_COLUMNS. The DAG is bound as raw bytes, while the step
// metadata is serialized to text first.
std::vector<SqlValue> definition_values(const WorkflowDefinition& d) {
  std::vector<SqlValue> v;
  v.push_back(txt(d.id));
  v.push_back(txt(d.name));
  v.push_back(SqlValue::integer(d.version));
  v.push_back(SqlValue::bytes(d.dag_data));
  v.push_back(SqlValue::text(serialize_step_metadata(d.step_metadata)));
  v.push_back(SqlValue::bigint(d.created_at));
  return v;
}

// One statement on one pooled session; the lease returns it on every path.
class Runner {
 public:
  // Keeps only a reference, so the engine must outlive the Runner. The callers here build one as a
  // temporary for a single statement.
  explicit Runner(const storage::sqlops::Engine& engine) : engine_(engine) {}

  Result<std::vector<sql::SqlRow>> rows(std::string_view text,
                                        std::vector<SqlValue> values) const {
    // If no session can be had, the macro returns that error at once and no statement is built.
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, engine_.session());
    // The rows are complete in the returned vector before the lease is destroyed, so callers can
    // read them after the session has gone back to the pool.
    return lease->query(bind(engine_.dialect(), text, std::move(values)));
  }
  // Returns the engine's row count, which callers compare with zero to learn whether their guarded
  // statement changed anything.
  Result<std::int64_t> execute(std::string_view text,
                               std::vector<SqlValue> values) const {
    TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, engine_.session());
    return lease->execute(bind(engine_.dialect(), text, std::move(values)));
  }

 private:
  const storage::sqlops::Engine& engine_;
};

// Takes the whole Result of a query so that callers can pass rows() straight in. A failed query
// stays an error, while no rows gives an empty optional, which keeps "not found" apart from
// "failed". Rows after the first are ignored.
Result<std::optional<WorkflowRun>> first_run(
    Result<std::vector<sql::SqlRow>> rows) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> got, std::move(rows));
  if (got.empty()) return std::optional<WorkflowRun>();
  // A row that cannot be converted is returned as an error, not as a missing run.
  TOVRIN_ASSIGN_OR_RETURN(WorkflowRun run,
                          run_from_row(NamedRow(kRunColumns, got.front())));
  return std::optional<WorkflowRun>(std::move(run));
}

// The node counterpart of first_run, with the same split between error and empty optional.
Result<std::optional<WorkflowNode>> first_node(
    Result<std::vector<sql::SqlRow>> rows) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> got, std::move(rows));
  if (got.empty()) return std::optional<WorkflowNode>();
  TOVRIN_ASSIGN_OR_RETURN(WorkflowNode node,
                          node_from_row(NamedRow(kNodeColumns, got.front())));
  return std::optional<WorkflowNode>(std::move(node));
}

// The definition counterpart of first_run. The name lookup may match several versions, and its
// ORDER BY and LIMIT decide which one arrives here.
Result<std::optional<WorkflowDefinition>> first_definition(
    Result<std::vector<sql::SqlRow>> rows) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> got, std::move(rows));
  if (got.empty()) return std::optional<WorkflowDefinition>();
  TOVRIN_ASSIGN_OR_RETURN(
      WorkflowDefinition d,
      definition_from_row(NamedRow(kDefinitionColumns, got.front())));
  return std::optional<WorkflowDefinition>(std::move(d));
}

// Passes a query error through and converts the rows in the order the statement returned them. No
// rows is an ordinary result, not an error.
Result<std::vector<WorkflowRun>> all_runs(
    Result<std::vector<sql::SqlRow>> rows) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> got, std::move(rows));
  return collect_workflow_runs(kRunColumns, got);
}

// Works as all_runs does, with the node column names.
Result<std::vector<WorkflowNode>> all_nodes(
    Result<std::vector<sql::SqlRow>> rows) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<sql::SqlRow> got, std::move(rows));
  return collect_workflow_nodes(kNodeColumns, got);
}

}  // namespace

// ---- definitions -----------------------------------------------------------

Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::get_definition(
    const std::string& id) const {
  // Definition statements carry no namespace condition, so stores with different namespaces on one
  // database see the same definitions.
  return first_definition(
      Runner(engine_).rows(cat({kSelectDefinitions, "id = ?"}), {txt(id)}));
}

Result<std::optional<WorkflowDefinition>>
SqlWorkflowStore::get_definition_by_name_version(
    const std::string& name, std::optional<std::int32_t> version) const {
  // With a version only that exact one matches. Without one the highest wins: of versions 1, 3 and
  // 2 the statement below returns 3, whatever order they were inserted in.
  if (version) {
    return first_definition(Runner(engine_).rows(
        cat({kSelectDefinitions, "name = ? AND version = ?"}),
        {txt(name), SqlValue::integer(*version)}));
  }
  return first_definition(Runner(engine_).rows(
      cat({kSelectDefinitions, "name = ? ORDER BY version DESC LIMIT 1"}),
      {txt(name)}));
}

Status SqlWorkflowStore::create_definition(
    const WorkflowDefinition& definition) const {
  // A plain insert, so a name and version that already exist violate the unique index and come
  // back as an error. Use create_definition_if_absent where a duplicate is expected.
  TOVRIN_TRY(Runner(engine_).execute(kInsertDefinition,
                                     definition_values(definition)));
  return ok_status();
}

Result<bool> SqlWorkflowStore::create_definition_if_absent(
    const WorkflowDefinition& definition) const {
  // The unique (name, version) index decides between racing registrations.
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t inserted,
      Runner(engine_).execute(
          cat({kInsertDefinition, " ON CONFLICT (name, version) DO NOTHING"}),
          definition_values(definition)));
  // True means this call inserted the row; false means the name and version were already there and
  // the stored definition was left as it is. A conflict on another constraint is still an error,
  // since the clause names only that index.
  return inserted != 0;
}

// ---- runs ------------------------------------------------------------------

Result<bool> SqlWorkflowStore::check_run_namespace(
    const std::string& run_id) const {
  // A store without a namespace sees all runs, so none is foreign to it. This also means that
  // false does not prove the run exists.
  if (!namespace_()) return false;
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<sql::SqlRow> rows,
      Runner(engine_).rows(
          "SELECT COUNT(*) AS n FROM workflow_runs WHERE id = ? AND "
          "namespace = ?",
          {txt(run_id), txt(*namespace_())}));
  // COUNT(*) gives one row even when nothing matches, so an empty result is unexpected and is
  // treated as foreign, which denies access.
  if (rows.empty()) return true;
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, rows.front().bigint(0));
  // Zero covers both a run id that does not exist and one stored under another namespace, and
  // callers cannot tell the two apart. A run stored with a NULL namespace counts as foreign too,
  // because NULL never equals the bound value.
  return n == 0;
}

Status SqlWorkflowStore::create_run(const WorkflowRun& run) const {
  // A child may only be attached to a parent this store can see. Runs without a parent skip the
  // extra query.
  if (run.parent_run_id) {
    TOVRIN_ASSIGN_OR_RETURN(bool foreign,
                            check_run_namespace(*run.parent_run_id));
    if (foreign) {
      return CoreError::plain("parent workflow run not found: " +
                              *run.parent_run_id);
    }
  }
  // Eleven values: the ten run columns in macro order, then the namespace. The namespace is taken
  // from the store and not from the run, so a caller cannot write a run into another one.
  TOVRIN_TRY(Runner(engine_).execute(
      "INSERT INTO workflow_runs (" TOVRIN_WF_RUN_COLUMNS
      ", namespace) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {txt(run.id), txt(run.definition_id), SqlValue::nullable_text(run.params),
       SqlValue::text(std::string(text(run.state))),
       SqlValue::nullable_bigint(run.started_at),
       SqlValue::nullable_bigint(run.completed_at),
       SqlValue::nullable_text(run.error),
       SqlValue::nullable_text(run.parent_run_id),
       SqlValue::nullable_text(run.parent_node_name),
       SqlValue::bigint(run.created_at),
       SqlValue::nullable_text(namespace_())}));
  return ok_status();
}

Result<std::optional<WorkflowRun>> SqlWorkflowStore::get_run(
    const std::string& run_id) const {
  // For namespace "a" the condition reads ('a' IS NULL OR namespace = 'a') and keeps only its
  // runs. For NULL the first half is true and every run passes. A run of another namespace
  // therefore looks missing.
  const SqlValue ns = SqlValue::nullable_text(namespace_());
  return first_run(Runner(engine_).rows(cat({kSelectRuns, "id = ? AND ", kNs}),
                                        {txt(run_id), ns, ns}));
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_runs(
    const std::optional<std::string>& definition_name,
    std::optional<WorkflowRunState> state, std::int64_t limit,
    std::int64_t offset) const {
  const SqlValue ns = SqlValue::nullable_text(namespace_());
  std::vector<SqlValue> values;
  std::string text;
  // Values are pushed in the same order as their markers are added to the text, so each optional
  // condition must add both together. The join is used only when a name is given.
  if (definition_name) {
    text = cat({kSelectRunsJoined, "d.name = ? AND "});
    values.push_back(txt(*definition_name));
    if (state) {
      text += "r.state = ? AND ";
      // The call is qualified because the local string named text hides the function of that name.
      values.push_back(SqlValue::text(std::string(workflows::text(*state))));
    }
    text += cat({kNsJoined, " ORDER BY r.created_at DESC LIMIT ? OFFSET ?"});
  } else {
    text = std::string(kSelectRuns);
    if (state) {
      text += "state = ? AND ";
      values.push_back(SqlValue::text(std::string(workflows::text(*state))));
    }
    text += cat({kNs, " ORDER BY created_at DESC LIMIT ? OFFSET ?"});
  }
  // Both branches end in the same four markers: the namespace twice, then limit and offset. With
  // limit 20 and offset 40 the 40 newest matching runs are skipped and the next 20 returned.
  values.push_back(ns);
  values.push_back(ns);
  values.push_back(SqlValue::bigint(limit));
  values.push_back(SqlValue::bigint(offset));
  return all_runs(Runner(engine_).rows(text, std::move(values)));
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_runs_after(
    const std::optional<std::string>& definition_name,
    std::optional<WorkflowRunState> state, std::int64_t limit,
    const std::optional<RunCursor>& after) const {
  const SqlValue ns = SqlValue::nullable_text(namespace_());
  // Without a cursor the bound is the largest 64-bit value, so "created_at < ?" holds for every
  // run below it and the same statement also serves the first page.
  const std::int64_t at =
      after ? after->created_at : std::numeric_limits<std::int64_t>::max();
  const std::string id = after ? after->id : std::string();
  std::vector<SqlValue> values;
  std::string text;
  const bool joined = definition_name.has_value();
  // One text serves both forms: the prefix is "r." in the join and empty otherwise.
  const std::string_view r = joined ? "r." : "";
  text = std::string(joined ? kSelectRunsJoined : kSelectRuns);
  if (joined) {
    text += "d.name = ? AND ";
    values.push_back(txt(*definition_name));
  }
  if (state) {
    text += cat({r, "state = ? AND "});
    values.push_back(SqlValue::text(std::string(workflows::text(*state))));
  }
  // Continues strictly after the cursor in (created_at, id) order, newest first. After a cursor of
  // created_at 100 and id "m", a run at 99 qualifies with any id, and a run at 100 qualifies with
  // id "c" but not with "m" or "t". The ORDER BY must use the same two columns in the same
  // direction, or pages would skip or repeat runs. Unlike an offset, the position does not shift
  // when newer runs are inserted.
  text += cat({joined ? kNsJoined : kNs, " AND (", r, "created_at < ? OR (", r,
               "created_at = ? AND ", r, "id < ?)) ORDER BY ", r,
               "created_at DESC, ", r, "id DESC LIMIT ?"});
  // Marker order after the optional filters: namespace twice, the cursor time twice (once for "<",
  // once for "="), the cursor id, the limit.
  values.push_back(ns);
  values.push_back(ns);
  values.push_back(SqlValue::bigint(at));
  values.push_back(SqlValue::bigint(at));
  values.push_back(txt(id));
  values.push_back(SqlValue::bigint(limit));
  return all_runs(Runner(engine_).rows(text, std::move(values)));
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::get_child_workflow_runs(
    const std::string& parent_run_id) const {
  const SqlValue ns = SqlValue::nullable_text(namespace_());
  // The statement has no ORDER BY, so callers must not rely on the order of the children.
  return all_runs(
      Runner(engine_).rows(cat({kSelectRuns, "parent_run_id = ? AND ", kNs}),
                           {txt(parent_run_id), ns, ns}));
}

Status SqlWorkflowStore::update_run_state(
    const std::string& run_id, WorkflowRunState state,
    const std::optional<std::string>& error) const {
  const SqlValue ns = SqlValue::nullable_text(namespace_());
  // Sets the state whatever the current one is; start_run and finish_run are the guarded changes.
  // The error column is always overwritten, so passing no error clears a stored one. The row count
  // is not reported.
  TOVRIN_TRY(Runner(engine_).execute(
      cat({"UPDATE workflow_runs SET state = ?, error = ? WHERE id = ? AND ",
           kNs}),
      {SqlValue::text(std::string(text(state))), SqlValue::nullable_text(error),
       txt(run_id), ns, ns}));
  return ok_status();
}

Result<bool> SqlWorkflowStore::start_run(const std::string& run_id) const {
  const SqlValue ns = SqlValue::nullable_text(namespace_());
  // The test for 'pending' and the change are one UPDATE, so of two callers racing to start a run
  // one changes a row and gets true, and the other gets false. A separate read and write would let
  // both go ahead.
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      Runner(engine_).execute(
          cat({"UPDATE workflow_runs SET state = 'running' WHERE id = ? AND "
               "state = 'pending' AND ",
               kNs}),
          {txt(run_id), ns, ns}));
  // False also covers a run that is missing or belongs to another namespace.
  return changed != 0;
}

Result<bool> SqlWorkflowStore::finish_run(
    const std::string& run_id, WorkflowRunState state,
    const std::optional<std::string>& error, std::int64_t completed_at) const {
  const SqlValue ns = SqlValue::nullable_text(namespace_());
  // Cancelling may also end a run that is compensating; any other target state leaves such a run
  // alone and returns false. A run whose state is outside the list is not changed, so a late
  // caller cannot replace an outcome already recorded.
  const std::string_view from =
      state == WorkflowRunState::kCancelled
          ? "state IN ('pending', 'running', 'paused', 'compensating') AND "
          : "state IN ('pending', 'running', 'paused') AND ";
  // The marker order is state, error, completion time, run id, then the namespace twice. The state
  // list in between holds literals only, so it needs no values.
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      Runner(engine_).execute(
          cat({"UPDATE workflow_runs SET state = ?, error = ?, completed_at = "
               "? WHERE id = ? AND ",
               from, kNs}),
          {SqlValue::text(std::string(text(state))),
           SqlValue::nullable_text(error), SqlValue::bigint(completed_at),
           txt(run_id), ns, ns}));
  return changed != 0;
}

Status SqlWorkflowStore::set_run_completed_at(const std::string& run_id,
                                              std::int64_t completed_at) const {
  const SqlValue ns = SqlValue::nullable_text(namespace_());
  // Touches only the timestamp, leaving state and error as they are.
  TOVRIN_TRY(Runner(engine_).execute(
      cat({"UPDATE workflow_runs SET completed_at = ? WHERE id = ? AND ", kNs}),
      {SqlValue::bigint(completed_at), txt(run_id), ns, ns}));
  return ok_status();
}

// ---- nodes -----------------------------------------------------------------

Status SqlWorkflowStore::create_node(const WorkflowNode& node) const {
  // The node insert has no namespace condition of its own, so the owning run is checked first and
  // a foreign one is reported as not found.
  TOVRIN_ASSIGN_OR_RETURN(bool foreign, check_run_namespace(node.run_id));
  if (foreign) return run_not_found(node.run_id);
  TOVRIN_TRY(Runner(engine_).execute(kInsertNode, node_values(node)));
  return ok_status();
}

Status SqlWorkflowStore::create_nodes(
    const std::vector<WorkflowNode>& nodes) const {
  // Remembers the run ids already checked: a hundred nodes of one run cost one namespace query,
  // not a hundred.
  std::set<std::string, std::less<>> checked;
  for (const WorkflowNode& node : nodes) {
    if (!checked.insert(node.run_id).second) continue;
    TOVRIN_ASSIGN_OR_RETURN(bool foreign, check_run_namespace(node.run_id));
    // All runs are checked before the first insert, so a foreign run anywhere in the list means no
    // node is written.
    if (foreign) return run_not_found(node.run_id);
  }
  // Taken only after the checks, since each of them borrows a session and returns it. This way the
  // call never holds two sessions at once.
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, engine_.session());
  Session& s = *lease;
  // All inserts share one write transaction on this session. They go through s directly, because a
  // Runner would lease another session and write outside the transaction.
  return storage::sqlops::with_transaction(
      s, storage::sqlops::TxKind::kWrite, [&]() -> Status {
        for (const WorkflowNode& node : nodes) {
          // The first failed insert leaves the lambda with its error, and the remaining nodes are
          // not tried.
          TOVRIN_TRY(s.execute(
              bind(engine_.dialect(), kInsertNode, node_values(node))));
        }
        return ok_status();
      });
}

Result<std::optional<WorkflowNode>> SqlWorkflowStore::get_node(
    const std::string& run_id, const std::string& node_name) const {
  TOVRIN_ASSIGN_OR_RETURN(bool foreign, check_run_namespace(run_id));
  // A node of a foreign run looks the same as a node that does not exist, and the caller gets no
  // error.
  if (foreign) return std::optional<WorkflowNode>();
  return first_node(
      Runner(engine_).rows(cat({kSelectNodes, "run_id = ? AND node_name = ?"}),
                           {txt(run_id), txt(node_name)}));
}

Result<std::vector<WorkflowNode>> SqlWorkflowStore::get_nodes(
    const std::string& run_id) const {
  TOVRIN_ASSIGN_OR_RETURN(bool foreign, check_run_namespace(run_id));
  // A foreign run gives an empty list, just like a run that has no nodes.
  if (foreign) return std::vector<WorkflowNode>();
  return all_nodes(
      Runner(engine_).rows(cat({kSelectNodes, "run_id = ?"}), {txt(run_id)}));
}

// Compares the first characters of each node name with the prefix, which is bound twice: once for
// its length and once for the comparison. The prefix "map_1" cuts each name to five characters, so
// "map_1" and "map_10" match, but "map-1" and "Map_1" do not.
Result<std::vector<WorkflowNode>> SqlWorkflowStore::get_nodes_by_prefix(
    const std::string& run_id, const std::string& prefix) const {
  TOVRIN_ASSIGN_OR_RETURN(bool foreign, check_run_namespace(run_id));
  if (foreign) return std::vector<WorkflowNode>();
  // An exact, case-sensitive prefix: a LIKE pattern would let "_" and "%"
  // in a step name match other children (and ignore case on SQLite).
  return all_nodes(Runner(engine_).rows(
      cat({kSelectNodes,
           "run_id = ? AND substr(node_name, 1, length(CAST(? AS TEXT))) = ?"}),
      {txt(run_id), txt(prefix), txt(prefix)}));
}

namespace {

// A node setter: the namespace check, then one UPDATE whose last two
// markers are the run and the node; no row changed is the node-not-found
// error.
Status update_node(const SqlWorkflowStore& store,
                   const storage::sqlops::Engine& engine,
                   const std::string& run_id, const std::string& node_name,
                   std::string_view set_clause, std::vector<SqlValue> values) {
  // The UPDATE below filters by run and node only, so this check is what keeps a store from
  // changing nodes of another namespace.
  TOVRIN_ASSIGN_OR_RETURN(bool foreign, store.check_run_namespace(run_id));
  if (foreign) return node_not_found(run_id, node_name);
  // The caller's values come first because the SET clause stands before WHERE in the text. A set
  // clause must have as many markers as the values passed with it.
  values.push_back(txt(run_id));
  values.push_back(txt(node_name));
  TOVRIN_ASSIGN_OR_RETURN(
      std::int64_t changed,
      Runner(engine).execute(cat({"UPDATE workflow_nodes SET ", set_clause,
                                  " WHERE run_id = ? AND node_name = ?"}),
                             std::move(values)));
  return check_node_updated(static_cast<std::uint64_t>(changed), run_id,
                            node_name);
}

}  // namespace

Status SqlWorkflowStore::set_node_job_id(const std::string& run_id,
                                         const std::string& node_name,
                                         const std::string& job_id) const {
  // Leaves the status alone; a caller that also wants the node marked as running needs
  // set_node_running.
  return update_node(*this, engine_, run_id, node_name, "job_id = ?",
                     {txt(job_id)});
}

Status SqlWorkflowStore::set_node_status(const std::string& run_id,
                                         const std::string& node_name,
                                         WorkflowNodeStatus status) const {
  // Writes the status alone, without any timestamp or error, and does not look at the current
  // status.
  return update_node(*this, engine_, run_id, node_name, "status = ?",
                     {SqlValue::text(std::string(text(status)))});
}

Status SqlWorkflowStore::set_node_running(const std::string& run_id,
                                          const std::string& node_name,
                                          std::int64_t started_at) const {
  // Status and start time change in one UPDATE, so a reader never sees one without the other.
  return update_node(*this, engine_, run_id, node_name,
                     "status = 'running', started_at = ?",
                     {SqlValue::bigint(started_at)});
}

Status SqlWorkflowStore::set_node_completed(
    const std::string& run_id, const std::string& node_name,
    std::int64_t completed_at,
    const std::optional<std::string>& result_hash) const {
  // With no result hash the column is set to NULL, which also drops a hash stored earlier.
  return update_node(
      *this, engine_, run_id, node_name,
      "status = 'completed', completed_at = ?, result_hash = ?",
      {SqlValue::bigint(completed_at), SqlValue::nullable_text(result_hash)});
}

Status SqlWorkflowStore::set_node_failed(const std::string& run_id,
                                         const std::string& node_name,
                                         const std::string& error) const {
  // Records the error but takes no completion time, so completed_at keeps its value.
  return update_node(*this, engine_, run_id, node_name,
                     "status = 'failed', error = ?", {txt(error)});
}

Status SqlWorkflowStore::set_node_fan_out_count(const std::string& run_id,
                                                const std::string& node_name,
                                                std::int32_t count) const {
  // Setting the count also moves the node to 'running', one of the statuses from which
  // finalize_fan_out_parent can later close it.
  return update_node(*this, engine_, run_id, node_name,
                     "fan_out_count = ?, status = 'running'",
                     {SqlValue::integer(count)});
}

Status SqlWorkflowStore::set_node_compensation_job(
    const std::string& run_id, const std::string& node_name,
    const std::string& compensation_job_id, std::int64_t started_at) const {
  // Compensation has its own job id and time columns, so the node's original job id and timestamps
  // are kept.
  return update_node(*this, engine_, run_id, node_name,
                     "status = 'compensating', compensation_job_id = ?, "
                     "compensation_started_at = ?",
                     {txt(compensation_job_id), SqlValue::bigint(started_at)});
}

Status SqlWorkflowStore::set_node_compensated(const std::string& run_id,
                                              const std::string& node_name,
                                              std::int64_t completed_at) const {
  return update_node(*this, engine_, run_id, node_name,
                     "status = 'compensated', compensation_completed_at = ?",
                     {SqlValue::bigint(completed_at)});
}

Status SqlWorkflowStore::set_node_compensation_failed(
    const std::string& run_id, const std::string& node_name,
    std::int64_t completed_at, const std::string& error) const {
  // The message goes to compensation_error, which leaves the error from the node's own execution
  // readable.
  return update_node(*this, engine_, run_id, node_name,
                     "status = 'compensation_failed', "
                     "compensation_completed_at = ?, compensation_error = ?",
                     {SqlValue::bigint(completed_at), txt(error)});
}

Result<bool> SqlWorkflowStore::finalize_fan_out_parent(
    const std::string& run_id, const std::string& node_name, bool succeeded,
    const std::optional<std::string>& error, std::int64_t completed_at) const {
  TOVRIN_ASSIGN_OR_RETURN(bool foreign, check_run_namespace(run_id));
  // A foreign run gives false rather than an error, the same answer as losing the race.
  if (foreign) return false;
  // One guarded UPDATE: of racing callers the database lets one change the
  // row; the others then find a status outside the list.
  constexpr std::string_view kGuard =
      " WHERE run_id = ? AND node_name = ? AND status IN ('pending', "
      "'running', 'waiting_approval')";
  // Both texts put their single SET marker before the two markers of the guard, so the values are
  // one column value, then run, then node. The success branch ignores the error, and the failure
  // branch does not store completed_at.
  Result<std::int64_t> changed =
      succeeded
          ? Runner(engine_).execute(
                cat({"UPDATE workflow_nodes SET status = 'completed', "
                     "completed_at = ?",
                     kGuard}),
                {SqlValue::bigint(completed_at), txt(run_id), txt(node_name)})
          : Runner(engine_).execute(
                cat({"UPDATE workflow_nodes SET status = 'failed', error = ?",
                     kGuard}),
                {txt(error.value_or("fan-out child failed")), txt(run_id),
                 txt(node_name)});
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, std::move(changed));
  // True goes only to the call that changed the row, so follow-up work tied to it runs once. False
  // means the status was outside the list or the node was not found.
  return n != 0;
}

// ---- migrations ------------------------------------------------------------

Result<std::vector<std::string>> SqlWorkflowStore::migrate() const {
  TOVRIN_ASSIGN_OR_RETURN(SessionLease lease, engine_.session());
  // The lease may hold a session that wraps another. The casts below need the concrete connection,
  // so the wrappers are taken off first; casting a wrapper would be undefined behavior.
  Session& inner = storage::sqlops::innermost(*lease);
  if (engine_.kind() == storage::BackendKind::kSqlite) {
    // Every session of an SQLite pool is an SQLite connection, or wraps one.
    return storage::migrations::run_sqlite(
        static_cast<storage::sqlite::SqliteConnection&>(inner),
        storage::migrations::kWorkflowBookkeepingTable,
        storage::migrations::workflow_migrations());
  }
  // Any kind other than SQLite is taken to be PostgreSQL. The static_cast is not checked at run
  // time, so a third engine needs its own branch before this line. Both engines use the same
  // migration list and bookkeeping table.
  return storage::migrations::run_postgres(
      static_cast<storage::postgres::PgConnection&>(inner),
      storage::migrations::kWorkflowBookkeepingTable,
      storage::migrations::workflow_migrations());
}

}  // namespace tovrin::workflows
