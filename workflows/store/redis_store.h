// SPDX-License-Identifier: Apache-2.0
// RedisWorkflowStore: the workflow store on Redis, under the queue's key
// prefix in a key space of its own that begins with "wf:" (run, node and
// definition hashes; run indexes by time, state and definition; the node
// names of each run; the children of each run). Every change that tests
// and writes is one Lua script or one MULTI/EXEC, and each operation holds
// one pooled connection of the queue's backend at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis_backend/backend.h"
#include "workflows/store/store.h"

namespace tovrin::workflows {

class RedisWorkflowStore final : public WorkflowStore {
 public:
  RedisWorkflowStore(
      std::shared_ptr<const storage::redis_backend::RedisBackend> backend,
      std::optional<std::string> ns);

  Result<std::optional<WorkflowDefinition>> get_definition(
      const std::string& id) const override;
  Result<std::optional<WorkflowDefinition>> get_definition_by_name_version(
      const std::string& name,
      std::optional<std::int32_t> version) const override;
  Status create_definition(const WorkflowDefinition& definition) const override;
  Result<bool> create_definition_if_absent(
      const WorkflowDefinition& definition) const override;

  Status create_run(const WorkflowRun& run) const override;
  Result<std::optional<WorkflowRun>> get_run(
      const std::string& run_id) const override;
  Result<std::vector<WorkflowRun>> list_runs(
      const std::optional<std::string>& definition_name,
      std::optional<WorkflowRunState> state, std::int64_t limit,
      std::int64_t offset) const override;
  Result<std::vector<WorkflowRun>> list_runs_after(
      const std::optional<std::string>& definition_name,
      std::optional<WorkflowRunState> state, std::int64_t limit,
      const std::optional<RunCursor>& after) const override;
  Result<std::vector<WorkflowRun>> get_child_workflow_runs(
      const std::string& parent_run_id) const override;
  Status update_run_state(
      const std::string& run_id, WorkflowRunState state,
      const std::optional<std::string>& error) const override;
  Result<bool> start_run(const std::string& run_id) const override;
  Result<bool> finish_run(const std::string& run_id, WorkflowRunState state,
                          const std::optional<std::string>& error,
                          std::int64_t completed_at) const override;
  Status set_run_completed_at(const std::string& run_id,
                              std::int64_t completed_at) const override;
  Result<bool> check_run_namespace(const std::string& run_id) const override;

  Status create_node(const WorkflowNode& node) const override;
  Status create_nodes(const std::vector<WorkflowNode>& nodes) const override;
  Result<std::optional<WorkflowNode>> get_node(
      const std::string& run_id, const std::string& node_name) const override;
  Result<std::vector<WorkflowNode>> get_nodes(
      const std::string& run_id) const override;
  Result<std::vector<WorkflowNode>> get_nodes_by_prefix(
      const std::string& run_id, const std::string& prefix) const override;

  Status set_node_job_id(const std::string& run_id,
                         const std::string& node_name,
                         const std::string& job_id) const override;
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
  Result<bool> finalize_fan_out_parent(
      const std::string& run_id, const std::string& node_name, bool succeeded,
      const std::optional<std::string>& error,
      std::int64_t completed_at) const override;

  Result<std::vector<std::string>> migrate() const override;

  // Test-only: called as each operation is about to take its connection;
  // an error it returns is that operation's answer and nothing is sent, as
  // with a connection lost at that point. Set before the store is shared.
  void TEST_set_fault(std::function<Status()> fault) {
    test_fault_ = std::move(fault);
  }

 private:
  using Connection = storage::redis_backend::RedisConnection;
  using Lease = storage::redis_backend::RedisPool::Lease;

  // A pooled connection; failure: "redis conn: <client error>".
  Result<Lease> connection() const;
  // prefix + "wf:" + the parts.
  std::string key(std::string_view a, std::string_view b = {},
                  std::string_view c = {}) const;
  std::string node_key(std::string_view run_id,
                       std::string_view node_name) const;
  // The namespace check and the run read on the caller's connection.
  Result<bool> foreign(Connection& conn, const std::string& run_id) const;
  Result<std::optional<WorkflowRun>> load_run(Connection& conn,
                                              const std::string& run_id) const;
  Result<std::optional<WorkflowDefinition>> load_definition(
      Connection& conn, const std::string& id) const;
  // The index set a listing reads; none when a named definition has no
  // version.
  Result<std::optional<std::string>> index_set(
      Connection& conn, const std::optional<std::string>& definition_name,
      std::optional<WorkflowRunState> state) const;
  // The node field script: true when the node hash exists (and was
  // written).
  Status update_node_fields(const std::string& run_id,
                            const std::string& node_name,
                            std::vector<std::string> pairs) const;
  // The commands that write one node, appended to `out`.
  void node_commands(const WorkflowNode& node,
                     std::vector<std::vector<std::string>>& out) const;

  std::shared_ptr<const storage::redis_backend::RedisBackend> backend_;
  std::string prefix_;
  std::function<Status()> test_fault_;
};

}  // namespace tovrin::workflows
