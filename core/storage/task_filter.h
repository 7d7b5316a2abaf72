// SPDX-License-Identifier: Apache-2.0
// Which jobs a claim may take, by task name: every task, only some, or
// every task but some. A worker whose pool runs two kinds of task (threads
// and coroutines) claims for the kind that has room, so its claims name
// the other kind's tasks to leave. The names are always bound as values,
// never written into a statement.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::storage {

struct TaskFilter {
  // Sorted and without duplicates (see of()).
  std::vector<std::string> names;
  // True: only the tasks of `names`; false: every task but them.
  bool only = false;

  // Every task: the claim a filter leaves unchanged.
  static TaskFilter all() { return TaskFilter{}; }
  // `names` sorted and without duplicates, taken (`only`) or left.
  static TaskFilter of(std::vector<std::string> names, bool only) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return TaskFilter{std::move(names), only};
  }

  // No condition at all: every job passes.
  bool is_all() const { return !only && names.empty(); }
  // No job can pass.
  bool is_none() const { return only && names.empty(); }
  // Cannot fail.
  bool admits(std::string_view task_name) const {
    const bool named = std::binary_search(
        names.begin(), names.end(), task_name,
        [](std::string_view a, std::string_view b) { return a < b; });
    return named == only;
  }

  bool operator==(const TaskFilter&) const = default;
};

}  // namespace tovrin::storage
