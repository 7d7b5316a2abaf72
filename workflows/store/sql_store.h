// SPDX-License-Identifier: Apache-2.0
// SqlWorkflowStore: the workflow store on SQLite and PostgreSQL. One body
// serves both engines: each operation takes one pooled session of the
// queue's engine, runs one statement written once with "?" markers (the
// statement writer numbers them for PostgreSQL) and returns the session.
// Every value is bound; the only text chosen at run time is which fixed
// statement to run.
#pragma once

#include <optional>
#include <string>

#include "core/storage/sql/engine.h"
#include "core/storage/storage.h"
#include "workflows/store/store.h"

namespace tovrin::workflows {

// Stores definitions, runs and nodes in the database and keeps no cached rows of its own, so
// concurrent callers meet only in the database. Statements on existing runs carry the namespace
// condition in their SQL, while node operations first ask check_run_namespace about the owning run
// and then act; definitions are not divided by namespace. Changes that callers may race for are
// single guarded UPDATEs that return whether this call made the change. create_nodes is the one
// write here that opens an explicit transaction, so that a batch shares it.
class SqlWorkflowStore final : public WorkflowStore {
 public:
  // `storage` keeps the engine (owned by its backend) alive.
  SqlWorkflowStore(storage::Storage storage,
                   const storage::sqlops::Engine& engine,
                   std::optional<std::string> ns)
      : WorkflowStore(std::move(ns)),
        storage_(std::move(storage)),
        engine_(engine) {}

  Result<std::optional<WorkflowDefinition>> get_definition(
      const std::string& id) const override;
  // Without a version the highest stored one is returned; an unknown name gives an empty optional.
  Result<std::optional<WorkflowDefinition>> get_definition_by_name_version(
      const std::string& name,
      std::optional<std::int32_t> version) const override;
  Status create_definition(const WorkflowDefinition& definition) const override;
  // Returns true only to the caller whose insert took effect, so several processes can register
  // the same definition at once.
  Result<bool> create_definition_if_absent(
      const WorkflowDefinition& definition) const override;

  // Fails when the run names a parent that this store's namespace cannot see.
  Status create_run(const WorkflowRun& run) const override;
  Result<std::optional<WorkflowRun>> get_run(
      const std::string& run_id) const override;
  // Newest first. The offset counts matching runs, so runs created between two calls shift the
  // later pages.
  Result<std::vector<WorkflowRun>> list_runs(
      const std::optional<std::string>& definition_name,
      std::optional<WorkflowRunState> state, std::int64_t limit,
      std::int64_t offset) const override;
  // Pass the created_at and id of the last run received to get the page after it, or no cursor for
  // the first page.
  Result<std::vector<WorkflowRun>> list_runs_after(
      const std::optional<std::string>& definition_name,
      std::optional<WorkflowRunState> state, std::int64_t limit,
      const std::optional<RunCursor>& after) const override;
  Result<std::vector<WorkflowRun>> get_child_workflow_runs(
      const std::string& parent_run_id) const override;
  // Unconditional, unlike the two calls below; it can also move a run out of a finished state.
  Status update_run_state(
      const std::string& run_id, WorkflowRunState state,
      const std::optional<std::string>& error) const override;
  // Only a pending run can be started. False means that nothing changed.
  Result<bool> start_run(const std::string& run_id) const override;
  // False means the run was not in a state that may end this way, or was not visible.
  Result<bool> finish_run(const std::string& run_id, WorkflowRunState state,
                          const std::optional<std::string>& error,
                          std::int64_t completed_at) const override;
  Status set_run_completed_at(const std::string& run_id,
                              std::int64_t completed_at) const override;
  // Note the sense of the result: true means the run is NOT visible to this store, and false means
  // the caller may go on.
  Result<bool> check_run_namespace(const std::string& run_id) const override;

  Status create_node(const WorkflowNode& node) const override;
  // The nodes may belong to several runs; every run must be visible or nothing is inserted.
  Status create_nodes(const std::vector<WorkflowNode>& nodes) const override;
  Result<std::optional<WorkflowNode>> get_node(
      const std::string& run_id, const std::string& node_name) const override;
  Result<std::vector<WorkflowNode>> get_nodes(
      const std::string& run_id) const override;
  // The prefix is matched literally and with case, so no character in it acts as a wildcard.
  Result<std::vector<WorkflowNode>> get_nodes_by_prefix(
      const std::string& run_id, const std::string& prefix) const override;

  Status set_node_job_id(const std::string& run_id,
                         const std::string& node_name,
                         const std::string& job_id) const override;
  // This and the other node setters return an error when no such node is visible, so a success
  // means a row was matched.
  Status set_node_status(const std::string& run_id,
                         const std::string& node_name,
                         WorkflowNodeStatus status) const override;
  Status set_node_running(const std::string& run_id,
                          const std::string& node_name,
                          std::int64_t started_at) const override;
  Status set_node_completed(
      const std::string& run_id, const std::string& node_name,
      std::int64_t completed_at,
      const std::optional<std::string>& result_hash) const override;
  Status set_node_failed(const std::string& run_id,
                         const std::string& node_name,
                         const std::string& error) const override;
  Status set_node_fan_out_count(const std::string& run_id,
                                const std::string& node_name,
                                std::int32_t count) const override;
  Status set_node_compensation_job(const std::string& run_id,
                                   const std::string& node_name,
                                   const std::string& compensation_job_id,
                                   std::int64_t started_at) const override;
  Status set_node_compensated(const std::string& run_id,
                              const std::string& node_name,
                              std::int64_t completed_at) const override;
  Status set_node_compensation_failed(const std::string& run_id,
                                      const std::string& node_name,
                                      std::int64_t completed_at,
                                      const std::string& error) const override;
  // For callers that may finish a fan-out at the same moment: one gets true and the others false.
  // A failure without an error text gets a default one.
  Result<bool> finalize_fan_out_parent(
      const std::string& run_id, const std::string& node_name, bool succeeded,
      const std::optional<std::string>& error,
      std::int64_t completed_at) const override;

  Result<std::vector<std::string>> migrate() const override;

 private:
  storage::Storage storage_;
  // A plain reference that is valid only as long as storage_ is held. It also rules out assigning
  // one store to another.
  const storage::sqlops::Engine& engine_;
};

}  // namespace tovrin::workflows
