// SPDX-License-Identifier: Apache-2.0
// The workflow store and run submission on every backend: namespaces, the
// fan-out parent's compare-and-set under a race, submissions (diamond,
// cache hits, deferred steps, refusals, a failure half-way, reuse of a
// definition by concurrent submitters).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/redis_backend/backend.h"
#include "dag/graph/serialization.h"
#include "tests/cpp/storage_fixture.h"
#include "workflows/store/store.h"
#include "workflows/store/submission.h"

namespace tovrin::testing_util {
namespace {

using workflows::RunCursor;
using workflows::SubmitResult;
using workflows::Submitted;
using workflows::WorkflowNode;
using workflows::WorkflowNodeStatus;
using workflows::WorkflowRun;
using workflows::WorkflowRunState;
using workflows::WorkflowStorePtr;
using workflows::WorkflowSubmission;

// Runs the workflow store and submit_workflow against real storage. Helpers build graph documents,
// complete submissions and bare records; the fixture opens any number of stores over one storage,
// each optionally tied to a namespace. Store tests write records directly and read them back,
// while submission tests start from a valid submission, alter it, and then check the run, its
// nodes and the queued jobs together. Tests on the parameterized fixture repeat for each backend,
// so they sort results wherever order is not promised. A final group writes Redis hashes by hand
// to reach values the store itself would not write.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The graph document of `names` with the edges (from, to).
Bytes graph(const std::vector<std::string>& names,
            const std::vector<std::pair<std::string, std::string>>& edges) {
  // Nodes and edges keep the order of the arguments. The diamond test relies on this when it
  // checks that jobs are enqueued in graph order.
  dag::SerializableGraph g;
  for (const std::string& n : names) g.nodes.push_back({n, std::nullopt});
  for (const auto& [from, to] : edges) {
    g.edges.push_back({from, to, 1.0, std::nullopt});
  }
  // Goes through the library's own writer, so two calls with the same arguments give the same
  // bytes; reusing a stored definition depends on that.
  return bytes_of(dag::write_graph_json(g));
}

// A submission of the graph where every step has options and a payload.
WorkflowSubmission submission(
    std::string name, const std::vector<std::string>& steps,
    const std::vector<std::pair<std::string, std::string>>& edges) {
  WorkflowSubmission s;
  s.name = std::move(name);
  s.version = 1;
  s.dag_bytes = graph(steps, edges);
  s.queue_default = "default";
  s.default_timeout_ms = 30000;
  s.default_max_retries = 3;
  // For step "a" this sets task name "task_a" and payload "payload-a" and leaves the other options
  // unset, so the submission's defaults apply. Tests then erase or change single entries to reach
  // the case they want.
  for (const std::string& step : steps) {
    s.step_metadata[step].task_name = "task_" + step;
    s.node_payloads[step] = bytes_of("payload-" + step);
  }
  return s;
}

// A minimal run. The definition "def" is not stored by these tests, so creating a run does not
// require it to exist. started_at is filled in whatever the state, even for a Pending run.
WorkflowRun run_record(std::string id, std::int64_t created_at,
                       WorkflowRunState state = WorkflowRunState::kRunning) {
  WorkflowRun r;
  r.id = std::move(id);
  r.definition_id = "def";
  r.state = state;
  r.started_at = created_at;
  r.created_at = created_at;
  return r;
}

WorkflowNode node_record(std::string run_id, std::string name,
                         WorkflowNodeStatus status) {
  WorkflowNode n;
  // Must come before the two moves below, which leave the arguments with unspecified contents.
  n.id = run_id + "/" + name;
  n.run_id = std::move(run_id);
  n.node_name = std::move(name);
  n.status = status;
  return n;
}

// The parameterized fixture for store and submission tests, adding store opening and result
// unpacking to the storage fixture.
class WorkflowStoreTest : public StorageTest {
 protected:
  // Each call opens another store over the same storage, so a test can hold one store per
  // namespace and look at the same data through all of them. No namespace means an unrestricted
  // view.
  WorkflowStorePtr store(std::optional<std::string> ns = std::nullopt) {
    auto opened = workflows::open_workflow_store(storage(), std::move(ns),
                                                 /*migrate=*/true);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    // The failed expectation above does not stop the test, so a null pointer is returned and
    // callers assert on it before use.
    return opened.ok() ? std::move(opened).value() : nullptr;
  }

  // The submission's outcome, or the failure's text.
  static const Submitted* ok(const SubmitResult& r) {
    // Null when the result holds an error. The pointer refers into the result, so the result has
    // to outlive it.
    return std::get_if<Submitted>(&r);
  }
  static std::string failure(const SubmitResult& r) {
    // Callers stream this into their assertions, so it must work for a successful result too and
    // returns a marker then.
    const auto* e = std::get_if<workflows::SubmitError>(&r);
    return e == nullptr ? "<succeeded>" : e->text();
  }
};

// Fixes the backend to Redis and takes no parameter, which lets its tests use TEST_F and treat the
// database as a Redis backend.
class WorkflowRedisHashTest : public WorkflowStoreTest {
 protected:
  void SetUp() override { open_backend(BackendKind::kRedis); }
};

TEST_P(WorkflowStoreTest, NamespaceMatrix) {
  // Three viewers by three owners, including no namespace on either side.
  const std::optional<std::string> none, a = "a", b = "b";
  // The run each store creates, keyed by the creator's namespace.
  const std::vector<std::pair<std::optional<std::string>, std::string>> runs = {
      {none, "run-none"}, {a, "run-a"}, {b, "run-b"}};
  for (const auto& [ns, id] : runs) {
    WorkflowStorePtr s = store(ns);
    ASSERT_NE(s, nullptr);
    MUST(s->create_run(run_record(id, 100)));
    MUST(s->create_node(node_record(id, "n", WorkflowNodeStatus::kRunning)));
  }
  for (const std::optional<std::string>& viewer : {none, a, b}) {
    WorkflowStorePtr s = store(viewer);
    for (const auto& [owner, id] : runs) {
      // A store without a namespace sees all runs. A store in "a" sees only runs created in "a":
      // both "run-b" and the run with no namespace are hidden from it.
      const bool visible = !viewer || viewer == owner;
      SCOPED_TRACE(viewer.value_or("<none>") + " looks at " + id);
      EXPECT_EQ(MUST(s->get_run(id)).has_value(), visible);
      // The sense is inverted: true means the run lies outside the store's namespace.
      EXPECT_EQ(MUST(s->check_run_namespace(id)), !visible);
      EXPECT_EQ(MUST(s->get_node(id, "n")).has_value(), visible);
      // Reading the nodes of a hidden run gives an empty list and no error, the same as a run
      // without nodes.
      EXPECT_EQ(MUST(s->get_nodes(id)).size(), visible ? 1u : 0u);
      std::vector<WorkflowRun> listed =
          MUST(s->list_runs(std::nullopt, std::nullopt, 10, 0));
      EXPECT_EQ(std::ranges::count(listed, id, &WorkflowRun::id),
                visible ? 1 : 0);
      if (visible) continue;
      // Every change to a foreign run is refused or ignored, and nothing
      // moves.
      EXPECT_EQ(
          MUST_FAIL(s->set_node_status(id, "n", WorkflowNodeStatus::kFailed))
              .message(),
          "node 'n' not found in workflow run " + id);
      EXPECT_EQ(MUST_FAIL(s->create_node(node_record(
                              id, "m", WorkflowNodeStatus::kPending)))
                    .message(),
                "workflow run not found: " + id);
      // The fan-out update reports false, as it does when another caller has already finished the
      // parent, so a foreign run can't be told apart here.
      EXPECT_FALSE(
          MUST(s->finalize_fan_out_parent(id, "n", true, std::nullopt, 5)));
      // These two calls succeed without doing anything, unlike the node writes above, which fail.
      // Callers can't take their success as proof that a run was changed.
      MUST(s->update_run_state(id, WorkflowRunState::kCancelled, "x"));
      MUST(s->set_run_completed_at(id, 7));
      EXPECT_FALSE(MUST(s->start_run(id)));
      // A run may not be attached to a parent outside the store's namespace. The refusal has its
      // own text, naming the parent.
      WorkflowRun child = run_record("child-of-" + id, 200);
      child.parent_run_id = id;
      EXPECT_EQ(MUST_FAIL(s->create_run(child)).message(),
                "parent workflow run not found: " + id);
    }
  }
  // Read back by the unrestricted store: nothing foreign changed.
  WorkflowStorePtr all = store();
  // The ignored writes would have left a Cancelled state, the error "x" and completion time 7, so
  // these fields show that none of them got through.
  for (const auto& [owner, id] : runs) {
    WorkflowRun r = *MUST(all->get_run(id));
    EXPECT_EQ(r.state, WorkflowRunState::kRunning) << id;
    EXPECT_FALSE(r.error.has_value()) << id;
    EXPECT_FALSE(r.completed_at.has_value()) << id;
    std::vector<WorkflowNode> nodes = MUST(all->get_nodes(id));
    ASSERT_EQ(nodes.size(), 1u) << id;
    EXPECT_EQ(nodes[0].status, WorkflowNodeStatus::kRunning) << id;
  }
  // Still the three original runs; the four child runs attempted by the "a" and "b" stores were
  // refused before being stored.
  EXPECT_EQ(MUST(all->list_runs(std::nullopt, std::nullopt, 10, 0)).size(), 3u);
}

TEST_P(WorkflowStoreTest, CreateNodesChecksEveryRunBeforeWritingAny) {
  WorkflowStorePtr a = store("a");
  WorkflowStorePtr b = store("b");
  ASSERT_NE(a, nullptr);
  MUST(a->create_run(run_record("mine", 100)));
  MUST(b->create_run(run_record("theirs", 100)));
  // The foreign run sits in the middle. Checking and writing one node at a time would already have
  // stored "x" before reaching "theirs".
  EXPECT_EQ(
      MUST_FAIL(a->create_nodes(
                    {node_record("mine", "x", WorkflowNodeStatus::kPending),
                     node_record("theirs", "y", WorkflowNodeStatus::kPending),
                     node_record("mine", "z", WorkflowNodeStatus::kPending)}))
          .message(),
      "workflow run not found: theirs");
  EXPECT_TRUE(MUST(a->get_nodes("mine")).empty());
  EXPECT_TRUE(MUST(b->get_nodes("theirs")).empty());
  // An empty batch is valid and succeeds without naming a run.
  MUST(a->create_nodes({}));
  // Repeating the same ids shows that the refused batch left nothing behind that could conflict.
  MUST(a->create_nodes(
      {node_record("mine", "x", WorkflowNodeStatus::kPending),
       node_record("mine", "z", WorkflowNodeStatus::kPending)}));
  EXPECT_EQ(MUST(a->get_nodes("mine")).size(), 2u);
}

TEST_P(WorkflowStoreTest, FinalizeFanOutParentRaceHasOneWinner) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  MUST(s->create_run(run_record("r", 100)));
  MUST(s->create_node(node_record("r", "p", WorkflowNodeStatus::kRunning)));
  // Enough callers to overlap on one parent, half reporting success and half failure.
  constexpr int kThreads = 8;
  std::atomic<int> wins{0}, errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The result is true only for the call that changed the parent. Odd threads pass false, so
      // competing calls ask for different final statuses.
      Result<bool> won = s->finalize_fan_out_parent(
          "r", "p", i % 2 == 0, "child " + std::to_string(i), 1000 + i);
      // Counted with atomics and checked after the join, since the threads finish in an unknown
      // order. Losing the race is a normal false, so errors must stay at zero.
      if (!won.ok()) {
        errors.fetch_add(1);
      } else if (won.value()) {
        wins.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wins.load(), 1);
  WorkflowNode p = *MUST(s->get_node("r", "p"));
  // Either status is right, because any thread may win; what matters is that the parent left the
  // Running status exactly once.
  EXPECT_TRUE(p.status == WorkflowNodeStatus::kCompleted ||
              p.status == WorkflowNodeStatus::kFailed);
}

TEST_P(WorkflowStoreTest, FinalizeFanOutParentOnlyFromInFlightStatuses) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  MUST(s->create_run(run_record("r", 100)));
  // Covers all ten node statuses. Only the three in which the parent may still be waiting allow
  // the change; the rest, including Compensating, must be left as they are.
  const std::vector<std::pair<WorkflowNodeStatus, bool>> cases = {
      {WorkflowNodeStatus::kPending, true},
      {WorkflowNodeStatus::kRunning, true},
      {WorkflowNodeStatus::kWaitingApproval, true},
      {WorkflowNodeStatus::kCompleted, false},
      {WorkflowNodeStatus::kFailed, false},
      {WorkflowNodeStatus::kSkipped, false},
      {WorkflowNodeStatus::kCacheHit, false},
      {WorkflowNodeStatus::kCompensating, false},
      {WorkflowNodeStatus::kCompensated, false},
      {WorkflowNodeStatus::kCompensationFailed, false},
  };
  for (const auto& [status, changes] : cases) {
    // Naming each node after its status gives ten distinct nodes in one run.
    const std::string name = std::string(workflows::text(status));
    SCOPED_TRACE(name);
    MUST(s->create_node(node_record("r", name, status)));
    EXPECT_EQ(
        MUST(s->finalize_fan_out_parent("r", name, false, std::nullopt, 9)),
        changes);
    WorkflowNode n = *MUST(s->get_node("r", name));
    // The call reports failure without an error text, so a changed parent becomes Failed with the
    // default "fan-out child failed". A refused change must not write that text either.
    EXPECT_EQ(n.status, changes ? WorkflowNodeStatus::kFailed : status);
    EXPECT_EQ(n.error, changes
                           ? std::optional<std::string>("fan-out child failed")
                           : std::nullopt);
  }
  // A missing parent is not created by the attempt.
  EXPECT_FALSE(
      MUST(s->finalize_fan_out_parent("r", "ghost", true, std::nullopt, 9)));
  EXPECT_FALSE(MUST(s->get_node("r", "ghost")).has_value());
  // One node per case, so the attempt on "ghost" added nothing.
  EXPECT_EQ(MUST(s->get_nodes("r")).size(), cases.size());
}

TEST_P(WorkflowStoreTest, SettersNeedTheNodeAndRunWritesNeedTheRun) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  // Starts as Pending because start_run, tested below, acts only on that state.
  MUST(s->create_run(run_record("r", 100, WorkflowRunState::kPending)));
  // Node setters report a missing node by name, in contrast to the run writes that follow.
  EXPECT_EQ(MUST_FAIL(s->set_node_failed("r", "x", "boom")).message(),
            "node 'x' not found in workflow run r");
  EXPECT_FALSE(MUST(s->get_node("r", "x")).has_value());
  // Writes to a run that does not exist succeed and create nothing.
  MUST(s->update_run_state("nope", WorkflowRunState::kFailed, "e"));
  MUST(s->set_run_completed_at("nope", 5));
  EXPECT_FALSE(MUST(s->start_run("nope")));
  EXPECT_FALSE(MUST(s->get_run("nope")).has_value());
  // start_run moves Pending to Running once, and never a finished run.
  EXPECT_TRUE(MUST(s->start_run("r")));
  EXPECT_FALSE(MUST(s->start_run("r")));
  // The state can be set directly from Running; the next start_run must then refuse to bring the
  // cancelled run back.
  MUST(s->update_run_state("r", WorkflowRunState::kCancelled, std::nullopt));
  EXPECT_FALSE(MUST(s->start_run("r")));
  EXPECT_EQ(MUST(s->get_run("r"))->state, WorkflowRunState::kCancelled);
  // The state index follows the state.
  EXPECT_EQ(
      MUST(s->list_runs(std::nullopt, WorkflowRunState::kCancelled, 10, 0))
          .size(),
      1u);
  EXPECT_TRUE(
      MUST(s->list_runs(std::nullopt, WorkflowRunState::kRunning, 10, 0))
          .empty());
}

TEST_P(WorkflowStoreTest, PrefixLookupIsExact) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  MUST(s->create_run(run_record("r", 100)));
  // Each odd name out targets one way of getting prefixes wrong. "axb[0]" matches if the
  // underscore is treated as a LIKE wildcard, "A_B[0]" if case is ignored, and "a_b" is shorter
  // than the prefix.
  MUST(
      s->create_nodes({node_record("r", "a_b[0]", WorkflowNodeStatus::kPending),
                       node_record("r", "a_b[1]", WorkflowNodeStatus::kPending),
                       node_record("r", "axb[0]", WorkflowNodeStatus::kPending),
                       node_record("r", "A_B[0]", WorkflowNodeStatus::kPending),
                       node_record("r", "a_b", WorkflowNodeStatus::kPending)}));
  std::vector<WorkflowNode> children =
      MUST(s->get_nodes_by_prefix("r", "a_b["));
  std::vector<std::string> names;
  for (const WorkflowNode& n : children) names.push_back(n.node_name);
  // The lookup promises no order across backends, so only the set of names is compared.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a_b[0]", "a_b[1]"}));
}

TEST_P(WorkflowStoreTest, KeysetListingVisitsEachRunOnce) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  // Two runs share time 100, so the listing needs the id to break the tie; otherwise a page ending
  // between them could repeat or lose one.
  MUST(s->create_run(run_record("b", 100)));
  MUST(s->create_run(run_record("a", 100)));
  MUST(s->create_run(run_record("c", 90)));
  auto ids = [](const std::vector<WorkflowRun>& runs) {
    std::vector<std::string> out;
    for (const WorkflowRun& r : runs) out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::string>;
  // Newest first, and within the same time the larger id first: b, a, then c. The limit of 2 puts
  // the page break right after the tied pair.
  EXPECT_EQ(ids(MUST(s->list_runs_after(std::nullopt, std::nullopt, 2,
                                        std::nullopt))),
            (V{"b", "a"}));
  // The cursor is the last row already seen and is itself excluded. After (100, "b") come "a",
  // equal in time but smaller in id, and then "c" from time 90.
  EXPECT_EQ(ids(MUST(s->list_runs_after(std::nullopt, std::nullopt, 2,
                                        RunCursor{100, "b"}))),
            (V{"a", "c"}));
  // One row for a limit of 2: the listing has reached its end.
  EXPECT_EQ(ids(MUST(s->list_runs_after(std::nullopt, std::nullopt, 2,
                                        RunCursor{100, "a"}))),
            (V{"c"}));
}

// ---- submission -------------------------------------------------------------

TEST_P(WorkflowStoreTest, DiamondSubmissionLinksNodesJobsAndDependencies) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  // a feeds b and c, and both feed d, so one step has two dependents and another waits on two
  // jobs.
  WorkflowSubmission sub =
      submission("diamond", {"a", "b", "c", "d"},
                 {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}});
  // One queue and one priority are overridden on different steps, so an option applied to the
  // wrong step would show.
  sub.step_metadata["b"].queue = "other";
  sub.step_metadata["c"].priority = 7;
  SubmitResult result = workflows::submit_workflow(storage(), *s, sub);
  const Submitted* done = ok(result);
  ASSERT_NE(done, nullptr) << failure(result);

  WorkflowRun run = *MUST(s->get_run(done->run_id));
  EXPECT_EQ(run.state, WorkflowRunState::kRunning);
  EXPECT_EQ(run.definition_id, done->definition_id);
  // Collects each node's job under the step name, because the job ids needed for the dependency
  // checks exist only after submission.
  std::map<std::string, Job> jobs;
  for (const WorkflowNode& n : MUST(s->get_nodes(done->run_id))) {
    EXPECT_EQ(n.status, WorkflowNodeStatus::kPending) << n.node_name;
    ASSERT_TRUE(n.job_id.has_value()) << n.node_name;
    std::optional<Job> job = MUST(db().get_job(*n.job_id, std::nullopt));
    ASSERT_TRUE(job.has_value()) << n.node_name;
    // Compared as text, so the member order and escaping of the metadata are fixed too. The
    // metadata ties a job back to its run and node.
    EXPECT_EQ(job->metadata,
              workflows::workflow_job_metadata(done->run_id, n.node_name));
    EXPECT_EQ(job->task_name, "task_" + n.node_name);
    jobs.emplace(n.node_name, *job);
  }
  // Guards the lookups below: operator[] would otherwise silently add an empty job for a missing
  // step.
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs["b"].queue, "other");
  EXPECT_EQ(jobs["c"].priority, 7);
  EXPECT_EQ(jobs["a"].queue, "default");
  // Enqueued in graph order: ids are time-ordered.
  EXPECT_LT(jobs["a"].id, jobs["b"].id);
  EXPECT_LT(jobs["b"].id, jobs["c"].id);
  EXPECT_LT(jobs["c"].id, jobs["d"].id);
  std::map<std::string, std::vector<std::string>> deps;
  // Reads the links from the other side: for each job, which jobs wait on it. Sorting is needed
  // because their order is not fixed.
  for (const std::string step : {"a", "b", "c", "d"}) {
    std::vector<std::string> ids =
        MUST(db().get_dependents(jobs[step].id, std::nullopt));
    std::ranges::sort(ids);
    deps[step] = ids;
  }
  auto dependents = [&](const std::string& step) { return deps[step]; };
  std::vector<std::string> bc{jobs["b"].id, jobs["c"].id};
  std::ranges::sort(bc);
  // The edges a to b and a to c appear as two dependents of a's job, while d shows up once under
  // each of b and c and has no dependents itself.
  EXPECT_EQ(dependents("a"), bc);
  EXPECT_EQ(dependents("b"), std::vector<std::string>{jobs["d"].id});
  EXPECT_EQ(dependents("c"), std::vector<std::string>{jobs["d"].id});
  EXPECT_TRUE(dependents("d").empty());
}

TEST_P(WorkflowStoreTest, CacheHitAndDeferredStepsGetNodesButNoJobs) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  WorkflowSubmission sub =
      submission("skips", {"a", "b", "c"}, {{"a", "c"}, {"b", "c"}});
  // a is a cache hit (and also listed as deferred: the hit wins) and needs
  // neither options nor payload; b is deferred.
  sub.cache_hit_nodes["a"] = "hash-a";
  sub.deferred_node_names = {"a", "b"};
  // Erasing both entries proves they are not demanded for a cache hit; for a step that gets a job,
  // the same gaps are refused.
  sub.step_metadata.erase("a");
  sub.node_payloads.erase("a");
  SubmitResult result = workflows::submit_workflow(storage(), *s, sub);
  const Submitted* done = ok(result);
  ASSERT_NE(done, nullptr) << failure(result);
  WorkflowRun run = *MUST(s->get_run(done->run_id));

  WorkflowNode a = *MUST(s->get_node(done->run_id, "a"));
  EXPECT_EQ(a.status, WorkflowNodeStatus::kCacheHit);
  EXPECT_EQ(a.result_hash, "hash-a");
  // The hit is finished from the start, so it carries the run's creation time as its completion
  // time.
  EXPECT_EQ(a.completed_at, run.created_at);
  EXPECT_FALSE(a.job_id.has_value());
  WorkflowNode b = *MUST(s->get_node(done->run_id, "b"));
  EXPECT_EQ(b.status, WorkflowNodeStatus::kPending);
  // A deferred node looks like any pending one except that it has no job id.
  EXPECT_FALSE(b.job_id.has_value());
  WorkflowNode c = *MUST(s->get_node(done->run_id, "c"));
  ASSERT_TRUE(c.job_id.has_value());
  Job job = *MUST(db().get_job(*c.job_id, std::nullopt));
  // c has two predecessors in the graph, but neither has a job, so its own job has nothing to wait
  // on and is marked as free of dependencies.
  EXPECT_FALSE(job.has_deps);
  // Only c was enqueued.
  EXPECT_EQ(MUST(db().stats(std::nullopt)).pending, 1);
}

TEST_P(WorkflowStoreTest, EmptyGraphAndParallelEdges) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  // A graph without steps is accepted. The run is left Running with no nodes, not marked as
  // completed.
  SubmitResult empty =
      workflows::submit_workflow(storage(), *s, submission("empty", {}, {}));
  ASSERT_NE(ok(empty), nullptr) << failure(empty);
  EXPECT_EQ(MUST(s->get_run(ok(empty)->run_id))->state,
            WorkflowRunState::kRunning);
  EXPECT_TRUE(MUST(s->get_nodes(ok(empty)->run_id)).empty());

  // The edge a to b listed twice: b waits on a's job, named once.
  SubmitResult twice = workflows::submit_workflow(
      storage(), *s, submission("twice", {"a", "b"}, {{"a", "b"}, {"a", "b"}}));
  ASSERT_NE(ok(twice), nullptr) << failure(twice);
  WorkflowNode a = *MUST(s->get_node(ok(twice)->run_id, "a"));
  WorkflowNode b = *MUST(s->get_node(ok(twice)->run_id, "b"));
  // Equality with a one-element list fails if the repeated edge were recorded as two dependencies.
  EXPECT_EQ(MUST(db().get_dependents(*a.job_id, std::nullopt)),
            std::vector<std::string>{*b.job_id});
  EXPECT_TRUE(MUST(db().get_job(*b.job_id, std::nullopt))->has_deps);
}

TEST_P(WorkflowStoreTest, RefusalsStoreNothing) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  // A definition "taken" at version 1 for the different-graph case.
  SubmitResult first =
      workflows::submit_workflow(storage(), *s, submission("taken", {"a"}, {}));
  ASSERT_NE(ok(first), nullptr) << failure(first);
  // Taken after the first submission, so its one job is part of the baseline the refused
  // submissions must leave unchanged.
  const storage::QueueStats jobs_before = MUST(db().stats(std::nullopt));

  // The text is the whole message for a refusal, but only the beginning for a serialization error,
  // where the rest comes from the parser.
  struct Case {
    const char* what;
    WorkflowSubmission sub;
    std::string text;
  };
  std::vector<Case> cases;
  {
    WorkflowSubmission s1 = submission("w1", {"a", "b"}, {{"a", "b"}});
    // Only the second step is incomplete, so the check must cover all steps before the first one
    // is stored.
    s1.node_payloads.erase("b");
    cases.push_back({"no payload", s1, "step 'b' missing from node_payloads"});
  }
  {
    WorkflowSubmission s2 = submission("w2", {"a", "b"}, {{"a", "b"}});
    s2.step_metadata.erase("a");
    cases.push_back({"no options", s2, "step 'a' missing from step_metadata"});
  }
  {
    WorkflowSubmission s3 = submission("w3", {"a"}, {});
    s3.dag_bytes = bytes_of("{\"nodes\": [}");
    cases.push_back({"bad document", s3,
                     "serialization error: failed to deserialize workflow "
                     "DAG: "});
  }
  {
    WorkflowSubmission s4 =
        submission("w4", {"a", "b"}, {{"a", "b"}, {"b", "a"}});
    cases.push_back({"cycle", s4,
                     "serialization error: failed to build DAG: Cycle "
                     "detected: "});
    WorkflowSubmission s7 = submission("w7", {"a"}, {});
    // The byte 0xff can't occur in UTF-8. It follows an otherwise valid document, so the encoding
    // check alone accounts for the failure.
    s7.dag_bytes.push_back(0xff);
    cases.push_back({"not UTF-8", s7,
                     "serialization error: workflow DAG is not valid UTF-8: "});
  }
  {
    // Same name, version and graph as the stored definition; only the step options differ, yet the
    // message still speaks of a different graph.
    WorkflowSubmission s5 = submission("taken", {"a"}, {});
    s5.step_metadata["a"].queue = "";  // an empty queue differs from none
    cases.push_back({"different options", s5,
                     "workflow 'taken' version 1 already exists with a "
                     "different graph; submit under a new version instead of "
                     "reusing this one"});
  }
  {
    WorkflowSubmission s6 = submission("taken", {"a"}, {});
    // Graphs are compared byte by byte, so one trailing newline, which means nothing in JSON,
    // makes this a different definition.
    std::string pretty(s6.dag_bytes.begin(), s6.dag_bytes.end());
    pretty += "\n";  // re-encoded: same graph, other bytes
    s6.dag_bytes = bytes_of(pretty);
    cases.push_back({"re-encoded graph", s6,
                     "workflow 'taken' version 1 already exists with a "
                     "different graph; submit under a new version instead of "
                     "reusing this one"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SubmitResult r = workflows::submit_workflow(storage(), *s, c.sub);
    // Has to hold before the next line, since std::get throws if the result is a success.
    ASSERT_EQ(ok(r), nullptr);
    const auto& e = std::get<workflows::SubmitError>(r);
    // A core error is matched by its fixed beginning.
    if (c.text.starts_with("serialization error: ")) {
      // Splits the two kinds of failure: a document that can't be read or built is a core error,
      // while missing entries and a conflicting definition are refusals.
      EXPECT_FALSE(e.is_refused());
      EXPECT_TRUE(e.text().starts_with(c.text)) << e.text();
    } else {
      EXPECT_TRUE(e.is_refused());
      EXPECT_EQ(e.text(), c.text);
    }
    // The name "taken" was stored by the first submission, so only the other names can be required
    // to be absent.
    if (c.sub.name != "taken") {
      EXPECT_FALSE(
          MUST(s->get_definition_by_name_version(c.sub.name, std::nullopt))
              .has_value());
    }
  }
  // The single run belongs to the first submission.
  EXPECT_EQ(MUST(s->list_runs(std::nullopt, std::nullopt, 100, 0)).size(), 1u);
  EXPECT_EQ(MUST(db().stats(std::nullopt)), jobs_before);
}

TEST_P(WorkflowStoreTest, FailureHalfWayCancelsJobsAndSkipsNodes) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  WorkflowSubmission sub =
      submission("halfway", {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}});
  // Because c is last in the chain, a and b already have jobs when the enqueue fails, which is
  // what the clean-up has to deal with.
  sub.step_metadata["c"].timeout_ms = -1;  // the enqueue refuses it
  SubmitResult result = workflows::submit_workflow(storage(), *s, sub);
  ASSERT_EQ(ok(result), nullptr);
  const auto& e = std::get<workflows::SubmitError>(result);
  EXPECT_FALSE(e.is_refused());

  // A failed result carries no run id, so the run is found by listing.
  std::vector<WorkflowRun> runs =
      MUST(s->list_runs(std::nullopt, std::nullopt, 10, 0));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].state, WorkflowRunState::kFailed);
  // The run stores the same text the caller received, and it stays visible as Failed instead of
  // being deleted.
  EXPECT_EQ(runs[0].error, e.text());
  EXPECT_TRUE(runs[0].completed_at.has_value());
  std::vector<WorkflowNode> nodes = MUST(s->get_nodes(runs[0].id));
  // c has a node as well although its job was never created, so the run still shows the whole
  // graph.
  ASSERT_EQ(nodes.size(), 3u);
  for (const WorkflowNode& n : nodes) {
    SCOPED_TRACE(n.node_name);
    EXPECT_EQ(n.status, WorkflowNodeStatus::kSkipped);
    // a and b keep their job ids after being skipped, which makes it possible to look up the
    // cancelled jobs.
    EXPECT_EQ(n.job_id.has_value(), n.node_name != "c");
    if (!n.job_id) continue;
    std::optional<Job> job = MUST(db().get_job(*n.job_id, std::nullopt));
    ASSERT_TRUE(job.has_value());
    // Cancelling matters because a is ready to run and a worker could otherwise pick it up for a
    // run that has already failed.
    EXPECT_EQ(job->status, JobStatus::kCancelled);
  }
}

TEST_P(WorkflowStoreTest, ResubmissionReusesTheDefinitionEvenWhenRacing) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  const WorkflowSubmission sub = submission("same", {"a", "b"}, {{"a", "b"}});
  constexpr int kThreads = 8;
  // Sized before the threads start, and each thread fills only its own slot, so no lock is needed
  // and the vector never reallocates.
  std::vector<std::optional<SubmitResult>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // All threads share one store and one constant submission; the first to store the definition
      // wins and the others must adopt it instead of failing.
      results[i].emplace(workflows::submit_workflow(storage(), *s, sub));
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> definitions, run_ids;
  // Read only after the join. The sets collapse equal ids: eight submissions must give one
  // definition id and eight different run ids.
  for (const auto& r : results) {
    const Submitted* done = ok(*r);
    ASSERT_NE(done, nullptr) << failure(*r);
    definitions.insert(done->definition_id);
    run_ids.insert(done->run_id);
  }
  EXPECT_EQ(definitions.size(), 1u);
  EXPECT_EQ(run_ids.size(), static_cast<std::size_t>(kThreads));
  // One version stored under the name, and a later identical submission
  // reuses it.
  SubmitResult again = workflows::submit_workflow(storage(), *s, sub);
  ASSERT_NE(ok(again), nullptr) << failure(again);
  EXPECT_EQ(ok(again)->definition_id, *definitions.begin());
  EXPECT_EQ(MUST(s->get_definition_by_name_version("same", std::nullopt))->id,
            *definitions.begin());
  // Nine runs under the workflow's name: eight from the race and one from the later submission.
  EXPECT_EQ(MUST(s->list_runs("same", std::nullopt, 100, 0)).size(),
            static_cast<std::size_t>(kThreads + 1));
}

// Creates one instance of the parameterized tests per backend; without it they would not run.
TOVRIN_ALL_BACKENDS(WorkflowStoreTest);

TEST(WorkflowJobMetadata, NodeNameFirstAndEscaped) {
  // The quote and the newline in the name come out as JSON escapes, so the text stays a valid
  // one-line object.
  EXPECT_EQ(workflows::workflow_job_metadata("r1", "say \"hi\"\n"),
            R"({"workflow_node_name":"say \"hi\"\n","workflow_run_id":"r1"})");
}

// Hashes written by hand: what the Redis readers make of odd fields.
TEST_F(WorkflowRedisHashTest, OddFieldsReadAsTheRulesSay) {
  WorkflowStorePtr s = store();
  ASSERT_NE(s, nullptr);
  // The static cast is valid only because this fixture opens the Redis backend; it gives access to
  // the connection and key prefix.
  const auto& redis =
      static_cast<const storage::redis_backend::RedisBackend&>(db());
  auto conn = MUST(redis.connection());
  const std::string p = redis.keys().prefix();
  // Writes field and value pairs straight into a hash, past the store, so the fields can hold
  // texts that the store's own writer would not produce.
  auto hset = [&](const std::string& key, const std::vector<std::string>& kv) {
    storage::redis_backend::Argv argv{"HSET", key};
    argv.insert(argv.end(), kv.begin(), kv.end());
    return conn->command(argv);
  };
  // Three tolerated oddities: a wrongly cased state reads as Pending, empty params stay present
  // and do not turn into an absent value, and a negative time is kept.
  MUST(hset(p + "wf:run:odd", {"id", "odd", "definition_id", "d", "state",
                               "Completed", "params", "", "created_at", "-5"}));
  WorkflowRun odd = *MUST(s->get_run("odd"));
  EXPECT_EQ(odd.state, WorkflowRunState::kPending);
  EXPECT_EQ(odd.params, std::optional<std::string>(""));
  EXPECT_EQ(odd.created_at, -5);
  // An empty started_at is not the same as a missing one. It is parsed as a number and fails the
  // whole read, unlike the empty params above.
  MUST(
      hset(p + "wf:run:bad", {"id", "bad", "definition_id", "d", "state",
                              "running", "started_at", "", "created_at", "1"}));
  EXPECT_TRUE(MUST_FAIL(s->get_run("bad"))
                  .message()
                  .starts_with("serialization error: invalid i64 '': "));
  // definition_id is required, so leaving it out is an error naming the field, not an empty
  // string.
  MUST(hset(p + "wf:run:nodef",
            {"id", "nodef", "state", "running", "created_at", "1"}));
  EXPECT_EQ(MUST_FAIL(s->get_run("nodef")).message(),
            "serialization error: missing field 'definition_id'");
  // A node name in the run's set without a hash is skipped.
  MUST(conn->command({"SADD", p + "wf:run_nodes:odd", "gone"}));
  EXPECT_TRUE(MUST(s->get_nodes("odd")).empty());
}

}  // namespace
}  // namespace tovrin::testing_util
