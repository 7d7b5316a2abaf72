// SPDX-License-Identifier: Apache-2.0
// What a migration run reports: the core versions it applied, the workflow
// versions (filled by the workflow layer, never here), the finished jobs it
// archived afterwards, and whether the store has no schema at all (Redis).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovrin::storage {

struct MigrationReport {
  std::vector<std::string> applied;
  std::vector<std::string> workflow_applied;
  std::uint64_t archived_jobs = 0;
  bool schemaless = false;
};

}  // namespace tovrin::storage
