// SPDX-License-Identifier: Apache-2.0
// WorkflowStore: the one contract through which workflow code reaches
// definitions, runs and nodes in the queue's own backend. Two
// implementations: SqlWorkflowStore (SQLite and PostgreSQL, one body over
// the engine's sessions) and RedisWorkflowStore (hashes and sorted sets
// under the queue's key prefix). open_workflow_store picks one by the
// backend's kind.
//
// Namespace rule: a store with a namespace stamps new runs with it and sees,
// lists and changes only runs that carry it; node operations on a foreign
// run behave as for a missing run. A store without one sees every run.
// Definitions are shared by all namespaces.
//
// Every operation is safe to call from any thread; a store holds shared
// handles only, so copies of the shared pointer are cheap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/storage/storage.h"
#include "workflows/records.h"
#include "workflows/states.h"

namespace tovrin::workflows {

// The keyset position of a run listing: the last run of the previous page.
struct RunCursor {
  std::int64_t created_at = 0;
  std::string id;
};

class WorkflowStore {
 public:
  virtual ~WorkflowStore() = default;

  const std::optional<std::string>& namespace_() const { return ns_; }

  // Definitions ------------------------------------------------------------
  virtual Result<std::optional<WorkflowDefinition>> get_definition(
      const std::string& id) const = 0;
  // Without a version: the highest version of the name.
  virtual Result<std::optional<WorkflowDefinition>>
  get_definition_by_name_version(const std::string& name,
                                 std::optional<std::int32_t> version) const = 0;
  // Stores the definition; a taken (name, version) is the store's error.
  virtual Status create_definition(
      const WorkflowDefinition& definition) const = 0;
  // Stores the definition unless its (name, version) is taken; true when
  // this call stored it. Concurrent registrations of one name and version
  // store exactly one definition and none of them fails for it.
  virtual Result<bool> create_definition_if_absent(
      const WorkflowDefinition& definition) const = 0;

  // Runs -------------------------------------------------------------------
  // Stamps the store's namespace. A parent outside the namespace fails with
  // "parent workflow run not found: {parent}".
  virtual Status create_run(const WorkflowRun& run) const = 0;
  virtual Result<std::optional<WorkflowRun>> get_run(
      const std::string& run_id) const = 0;
  // Newest created_at first; `offset` runs skipped, at most `limit`.
  virtual Result<std::vector<WorkflowRun>> list_runs(
      const std::optional<std::string>& definition_name,
      std::optional<WorkflowRunState> state, std::int64_t limit,
      std::int64_t offset) const = 0;
  // Keyset page, created_at then id descending, strictly after `after`.
  virtual Result<std::vector<WorkflowRun>> list_runs_after(
      const std::optional<std::string>& definition_name,
      std::optional<WorkflowRunState> state, std::int64_t limit,
      const std::optional<RunCursor>& after) const = 0;
  virtual Result<std::vector<WorkflowRun>> get_child_workflow_runs(
      const std::string& parent_run_id) const = 0;
  // Sets state and error (absent clears it). A missing or foreign run is no
  // error and nothing changes.
  virtual Status update_run_state(
      const std::string& run_id, WorkflowRunState state,
      const std::optional<std::string>& error) const = 0;
  // Pending to Running, and only from Pending: true when this call moved
  // the run. A run already finished (or cancelled meanwhile) stays as it is.
  virtual Result<bool> start_run(const std::string& run_id) const = 0;
  // Finalises a run that is still pending, running or paused: state, error
  // (absent clears it) and completed_at in one step. Cancelled also ends a
  // compensating run (a cancel leaves only ended runs alone, while a
  // compensating run's own nodes never decide its end). True when this
  // call moved it; a run already finished or cancelled stays as it is, so
  // racing finalisers finish it once. A missing or foreign run answers
  // false.
  virtual Result<bool> finish_run(const std::string& run_id,
                                  WorkflowRunState state,
                                  const std::optional<std::string>& error,
                                  std::int64_t completed_at) const = 0;
  // A missing or foreign run is no error and nothing changes.
  virtual Status set_run_completed_at(const std::string& run_id,
                                      std::int64_t completed_at) const = 0;
  // True when the run is not visible to this store. Without a namespace:
  // false at once, without touching the store.
  virtual Result<bool> check_run_namespace(const std::string& run_id) const = 0;

  // Nodes ------------------------------------------------------------------
  // A foreign run fails with "workflow run not found: {run}".
  virtual Status create_node(const WorkflowNode& node) const = 0;
  // Each distinct run checked once, before anything is written; all nodes
  // stored or none.
  virtual Status create_nodes(const std::vector<WorkflowNode>& nodes) const = 0;
  virtual Result<std::optional<WorkflowNode>> get_node(
      const std::string& run_id, const std::string& node_name) const = 0;
  // In no set order; empty for a foreign run.
  virtual Result<std::vector<WorkflowNode>> get_nodes(
      const std::string& run_id) const = 0;
  // The nodes whose name begins with the bytes of `prefix`, exactly (no
  // wildcard, case kept): the fan-out children of "<parent>[".
  virtual Result<std::vector<WorkflowNode>> get_nodes_by_prefix(
      const std::string& run_id, const std::string& prefix) const = 0;

  // Node setters: a missing node or a foreign run fails with
  // "node '{node}' not found in workflow run {run}" and writes nothing. None
  // tests the node's current status.
  virtual Status set_node_job_id(const std::string& run_id,
                                 const std::string& node_name,
                                 const std::string& job_id) const = 0;
  virtual Status set_node_status(const std::string& run_id,
                                 const std::string& node_name,
                                 WorkflowNodeStatus status) const = 0;
  virtual Status set_node_running(const std::string& run_id,
                                  const std::string& node_name,
                                  std::int64_t started_at) const = 0;
  // An absent result hash clears the stored one on SQL and keeps it on
  // Redis.
  virtual Status set_node_completed(
      const std::string& run_id, const std::string& node_name,
      std::int64_t completed_at,
      const std::optional<std::string>& result_hash) const = 0;
  virtual Status set_node_failed(const std::string& run_id,
                                 const std::string& node_name,
                                 const std::string& error) const = 0;
  virtual Status set_node_fan_out_count(const std::string& run_id,
                                        const std::string& node_name,
                                        std::int32_t count) const = 0;
  virtual Status set_node_compensation_job(
      const std::string& run_id, const std::string& node_name,
      const std::string& compensation_job_id,
      std::int64_t started_at) const = 0;
  virtual Status set_node_compensated(const std::string& run_id,
                                      const std::string& node_name,
                                      std::int64_t completed_at) const = 0;
  virtual Status set_node_compensation_failed(
      const std::string& run_id, const std::string& node_name,
      std::int64_t completed_at, const std::string& error) const = 0;
  // The fan-out parent's compare-and-set: only from pending, running or
  // waiting_approval. Succeeded: completed with completed_at; else failed
  // with the error ("fan-out child failed" when absent). True when this
  // call changed the node; among concurrent callers exactly one wins. A
  // foreign run or a missing node answers false.
  virtual Result<bool> finalize_fan_out_parent(
      const std::string& run_id, const std::string& node_name, bool succeeded,
      const std::optional<std::string>& error,
      std::int64_t completed_at) const = 0;

  // Brings the workflow tables up to date; the versions applied by this
  // call, in order (none on Redis, which has no schema).
  virtual Result<std::vector<std::string>> migrate() const = 0;

 protected:
  explicit WorkflowStore(std::optional<std::string> ns) : ns_(std::move(ns)) {}

 private:
  std::optional<std::string> ns_;
};

using WorkflowStorePtr = std::shared_ptr<const WorkflowStore>;

// The store for the queue's backend and namespace, sharing the backend's
// pool or client. With `migrate` the SQL stores first apply the pending
// workflow migrations (their failure is returned). Takes no connection
// otherwise.
Result<WorkflowStorePtr> open_workflow_store(const storage::Storage& storage,
                                             std::optional<std::string> ns,
                                             bool migrate);

}  // namespace tovrin::workflows
