// SPDX-License-Identifier: Apache-2.0
// Workflow states and statuses by text, the workflow errors' texts, and the
// row decoders: columns found by name in any order, NULL only where a field
// is optional, unknown state texts read as Pending, and a definition whose
// stored step metadata no longer parses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workflows/records.h"
#include "workflows/states.h"
#include "workflows/workflow_error.h"

namespace tovrin::workflows {
namespace {

using sql::SqlRow;
using sql::SqlType;
using sql::SqlValue;

// Checks the text forms of workflow states, the workflow error texts and the decoders that turn
// SQL rows into runs, nodes and definitions. The state tests cast loop indexes to enum values, so
// their text lists must stay in the enums' numeric order. The row tests build SqlRow values by
// hand, pair them with a list of column names, and compare the decoded fields or the exact error
// text. No database is opened: a row here is just values whose order must match the names given
// beside it.
TEST(WorkflowStates, TextsParseExactlyAndRoundTrip) {
  const std::vector<std::string> runs = {
      "pending",   "running",      "paused",      "completed",
      "completed_with_failures",   "failed",      "cancelled",
      "compensating", "compensated", "compensation_failed"};
  // The index doubles as the enum's numeric value, so "paused" at index 2 must be the state with
  // value 2. Inserting or reordering an enumerator without the same change in this list fails both
  // checks from that index on.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto s = static_cast<WorkflowRunState>(i);
    EXPECT_EQ(text(s), runs[i]);
    EXPECT_EQ(parse_run_state(runs[i]), s);
  }
  // Same length as the run list but a different order and set: index 2 is "completed" here and
  // "paused" there, so the two enums' numbers can't be exchanged.
  const std::vector<std::string> nodes = {
      "pending", "running",   "completed",    "failed",      "skipped",
      "waiting_approval", "cache_hit", "compensating", "compensated",
      "compensation_failed"};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto s = static_cast<WorkflowNodeStatus>(i);
    EXPECT_EQ(text(s), nodes[i]);
    EXPECT_EQ(parse_node_status(nodes[i]), s);
  }
  // Matching is exact in case and spacing. The texts "skipped", "cache_hit" and "waiting_approval"
  // are valid for nodes only, so the run parser has to refuse them.
  for (const char* bad : {"Completed", " pending", "pending ", "skipped",
                          "cache_hit", "waiting_approval", ""}) {
    EXPECT_FALSE(parse_run_state(bad).has_value()) << bad;
  }
  // The reverse direction: "paused" and "completed_with_failures" belong to runs only and must not
  // parse as node statuses.
  for (const char* bad : {"paused", "Failed", "completed_with_failures", ""}) {
    EXPECT_FALSE(parse_node_status(bad).has_value()) << bad;
  }
}

TEST(WorkflowStates, FinishedRunsAndFinalNodes) {
  std::string finished;
  // The bound is the number of texts listed in the previous test. A state added at the end is not
  // visited until this number grows as well.
  for (int i = 0; i < 10; ++i) {
    auto s = static_cast<WorkflowRunState>(i);
    if (is_finished(s)) finished += std::string(text(s)) + " ";
  }
  // Joining the texts in numeric order checks both sides at once: a state wrongly counted as
  // finished appears in the string, and one wrongly left out goes missing. "compensating" is
  // absent because the run still has work to do, while both outcomes of compensation count as
  // finished.
  EXPECT_EQ(finished,
            "completed completed_with_failures failed cancelled compensated "
            "compensation_failed ");
  std::string final_nodes;
  for (int i = 0; i < 10; ++i) {
    auto s = static_cast<WorkflowNodeStatus>(i);
    if (is_final(s)) final_nodes += std::string(text(s)) + " ";
  }
  // For nodes, "skipped" and "cache_hit" are final although neither ran to completion, whereas
  // "waiting_approval" and "compensating" can still change.
  EXPECT_EQ(final_nodes,
            "completed failed skipped cache_hit compensated "
            "compensation_failed ");
}

TEST(WorkflowErrors, Texts) {
  EXPECT_EQ(run_not_found("r1").message(), "workflow run not found: r1");
  EXPECT_EQ(node_not_found("r1", "x").message(),
            "node 'x' not found in workflow run r1");
  EXPECT_EQ(invalid_step_metadata("m").message(), "invalid step_metadata: m");
  EXPECT_EQ(run_not_found("r1").kind(), ErrorKind::kPlain);

  // The first argument is the number of rows an update touched. Zero becomes the same error as
  // node_not_found, and any count above zero passes, including 2.
  Status missing = check_node_updated(0, "r1", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "node 'x' not found in workflow run r1");
  EXPECT_TRUE(check_node_updated(1, "r1", "x").ok());
  EXPECT_TRUE(check_node_updated(2, "r1", "x").ok());
}

// NULL values carry a column type, so a row can hold a NULL of the type its column would have.
SqlValue null_text() { return SqlValue::null(SqlType::kText); }
SqlValue null_bigint() { return SqlValue::null(SqlType::kBigInt); }

TEST(WorkflowRows, RunsAreReadByNameInAnyColumnOrder) {
  // The declared columns reversed, with one extra column a statement might
  // carry (the namespace, which is never read).
  const std::string_view cols[] = {
      "created_at", "parent_node_name", "parent_run_id", "error",
      "completed_at", "started_at", "state", "namespace", "params",
      "definition_id", "id"};
  std::vector<SqlRow> rows;
  // Values follow the reversed names above: 7 falls under created_at, 6 under completed_at, 5
  // under started_at. The three integers differ, so a decoder that read by position or mixed up
  // two columns would be caught.
  rows.emplace_back(std::vector<SqlValue>{
      SqlValue::bigint(7), SqlValue::text("n"), SqlValue::text("p"),
      SqlValue::text("boom"), SqlValue::bigint(6), SqlValue::bigint(5),
      SqlValue::text("completed_with_failures"), SqlValue::text("ns"),
      SqlValue::text("{}"), SqlValue::text("d1"), SqlValue::text("r1")});
  // Only id, definition_id, state and created_at are set here, which are the columns a run can't
  // do without. "Running" with a capital is no known state text.
  rows.emplace_back(std::vector<SqlValue>{
      SqlValue::bigint(8), null_text(), null_text(), null_text(), null_bigint(),
      null_bigint(), SqlValue::text("Running"), null_text(), null_text(),
      SqlValue::text("d1"), SqlValue::text("r2")});
  // The names are passed once for the whole batch, and rows come back in the order given, which
  // the index-based checks below depend on.
  auto runs = collect_workflow_runs(cols, rows);
  ASSERT_TRUE(runs.ok()) << runs.error().message();
  ASSERT_EQ(runs.value().size(), 2u);
  const WorkflowRun& a = runs.value()[0];
  EXPECT_EQ(a.id, "r1");
  EXPECT_EQ(a.definition_id, "d1");
  EXPECT_EQ(a.params, "{}");
  EXPECT_EQ(a.state, WorkflowRunState::kCompletedWithFailures);
  EXPECT_EQ(a.started_at, 5);
  EXPECT_EQ(a.completed_at, 6);
  EXPECT_EQ(a.error, "boom");
  EXPECT_EQ(a.parent_run_id, "p");
  EXPECT_EQ(a.parent_node_name, "n");
  EXPECT_EQ(a.created_at, 7);
  const WorkflowRun& b = runs.value()[1];
  EXPECT_EQ(b.id, "r2");
  EXPECT_EQ(b.state, WorkflowRunState::kPending);  // unknown text
  // Each optional converts to true when it holds a value, so a single field decoded as present,
  // even as 0 or an empty string, makes the whole expression true and fails the check.
  EXPECT_FALSE(b.params || b.started_at || b.completed_at || b.error ||
               b.parent_run_id || b.parent_node_name);
}

TEST(WorkflowRows, NodesDecodeEveryColumn) {
  std::vector<SqlRow> rows;
  // The order is that of kNodeColumns, fourteen values in all. The times 1, 2, 3 and 4 are
  // distinct so that the compensation times can't be confused with the node's own.
  rows.emplace_back(std::vector<SqlValue>{
      SqlValue::text("n1"), SqlValue::text("r1"), SqlValue::text("fan[0]"),
      SqlValue::text("j1"), SqlValue::text("cache_hit"), SqlValue::text("h"),
      SqlValue::integer(3), SqlValue::bigint(1), SqlValue::bigint(2),
      SqlValue::text("e"), SqlValue::text("cj"), SqlValue::bigint(3),
      SqlValue::bigint(4), SqlValue::text("ce")});
  // Optional columns are NULL and the status text is unknown, so this row must still decode, with
  // the status falling back to Pending.
  rows.emplace_back(std::vector<SqlValue>{
      SqlValue::text("n2"), SqlValue::text("r1"), SqlValue::text("x"),
      null_text(), SqlValue::text("bogus"), null_text(),
      SqlValue::null(SqlType::kInt), null_bigint(), null_bigint(), null_text(),
      null_text(), null_bigint(), null_bigint(), null_text()});
  auto nodes = collect_workflow_nodes(kNodeColumns, rows);
  ASSERT_TRUE(nodes.ok()) << nodes.error().message();
  const WorkflowNode& a = nodes.value()[0];
  EXPECT_EQ(a.node_name, "fan[0]");
  EXPECT_EQ(a.job_id, "j1");
  EXPECT_EQ(a.status, WorkflowNodeStatus::kCacheHit);
  EXPECT_EQ(a.result_hash, "h");
  EXPECT_EQ(a.fan_out_count, 3);
  EXPECT_EQ(a.started_at, 1);
  EXPECT_EQ(a.completed_at, 2);
  EXPECT_EQ(a.error, "e");
  EXPECT_EQ(a.compensation_job_id, "cj");
  EXPECT_EQ(a.compensation_started_at, 3);
  EXPECT_EQ(a.compensation_completed_at, 4);
  EXPECT_EQ(a.compensation_error, "ce");
  const WorkflowNode& b = nodes.value()[1];
  EXPECT_EQ(b.status, WorkflowNodeStatus::kPending);
  // Samples one text, one integer and one late column from the NULL row; each must be absent
  // rather than an empty string or zero.
  EXPECT_FALSE(b.job_id || b.fan_out_count || b.compensation_error);
}

TEST(WorkflowRows, BadRowsFailWithTheColumnNamed) {
  // Builds a row in kRunColumns order in which only state and created_at vary. The other values
  // are valid, so an error can come only from those two or from the list of names.
  auto run_row = [](SqlValue state, SqlValue created) {
    return SqlRow(std::vector<SqlValue>{
        SqlValue::text("r"), SqlValue::text("d"), null_text(), std::move(state),
        null_bigint(), null_bigint(), null_text(), null_text(), null_text(),
        std::move(created)});
  };
  // Names and values are kept apart so that each can be broken alone. The last case drops the
  // final name but keeps all ten values, which shows that a column is found by its name and not by
  // its position.
  struct Case {
    const char* what;
    std::vector<std::string_view> cols;
    SqlRow row;
    std::string want;
  } cases[] = {
      {"NULL where required",
       {std::begin(kRunColumns), std::end(kRunColumns)},
       run_row(null_text(), SqlValue::bigint(1)),
       "storage error: column \"state\": unexpected NULL"},
      {"wrong type",
       {std::begin(kRunColumns), std::end(kRunColumns)},
       run_row(SqlValue::text("pending"), SqlValue::text("1")),
       "storage error: column \"created_at\": expected an integer"},
      {"missing column",
       {std::begin(kRunColumns), std::end(kRunColumns) - 1},
       run_row(SqlValue::text("pending"), SqlValue::bigint(1)),
       "storage error: no column named \"created_at\" in the row"},
  };
  for (const Case& c : cases) {
    // The decoder stops with an error and returns no partly filled run. A NULL state is an error
    // even though an unknown state text is accepted as Pending.
    auto r = run_from_row(NamedRow(c.cols, c.row));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
  }

  // 3000000000 is above the 32-bit maximum of 2147483647. The column does accept a 64-bit value as
  // an integer, so the failure comes from the range check instead of the type check, and the
  // number is not wrapped to a negative count.
  SqlRow wide(std::vector<SqlValue>{
      SqlValue::text("n"), SqlValue::text("r"), SqlValue::text("x"),
      null_text(), SqlValue::text("pending"), null_text(),
      SqlValue::bigint(3000000000), null_bigint(), null_bigint(), null_text(),
      null_text(), null_bigint(), null_bigint(), null_text()});
  auto n = node_from_row(NamedRow(kNodeColumns, wide));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(),
            "storage error: column \"fan_out_count\": integer out of 32-bit "
            "range");
}

TEST(WorkflowRows, DefinitionsParseTheirStepMetadata) {
  // Only the metadata text varies; the other values follow kDefinitionColumns: id, name, version,
  // graph bytes, metadata, creation time.
  auto def_row = [](std::string metadata) {
    return SqlRow(std::vector<SqlValue>{
        SqlValue::text("d1"), SqlValue::text("etl"), SqlValue::integer(2),
        SqlValue::bytes(Bytes{'{', '}'}), SqlValue::text(std::move(metadata)),
        SqlValue::bigint(99)});
  };
  SqlRow good = def_row("{\"a\":{\"task_name\":\"t\",\"priority\":4}}");
  auto d = definition_from_row(NamedRow(kDefinitionColumns, good));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d.value().id, "d1");
  EXPECT_EQ(d.value().name, "etl");
  EXPECT_EQ(d.value().version, 2);
  // The graph comes back as the stored bytes, not as a parsed document.
  EXPECT_EQ(d.value().dag_data, (Bytes{'{', '}'}));
  EXPECT_EQ(d.value().created_at, 99);
  ASSERT_EQ(d.value().step_metadata.size(), 1u);
  EXPECT_EQ(d.value().step_metadata.at("a").priority, 4);

  // Step "a" has no task_name. Column 7 in the expected text is the brace closing the inner
  // object, the point at which the field is known to be missing.
  SqlRow bad = def_row("{\"a\":{}}");
  auto e = definition_from_row(NamedRow(kDefinitionColumns, bad));
  ASSERT_FALSE(e.ok());
  // Stored metadata that fails to parse is a serialization error, while the same parser called
  // directly on a submitted document reports a plain error with another prefix. The decoder
  // therefore rewraps the parser's message.
  EXPECT_EQ(e.error().kind(), ErrorKind::kSerialization);
  EXPECT_EQ(e.error().message(),
            "serialization error: failed to deserialize step_metadata: missing "
            "field `task_name` at line 1 column 7");
}

}  // namespace
}  // namespace tovrin::workflows
