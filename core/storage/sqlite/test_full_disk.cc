// SPDX-License-Identifier: Apache-2.0
// The full-disk test hook's variables and its flag check.
#include "core/storage/sqlite/test_full_disk.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tovrin::storage::sqlite {

namespace internal {
std::atomic<int> full_disk_hook{kHookUnread};
}  // namespace internal

namespace {

// The flag path while the hook is on; read from the environment once.
const std::optional<std::string>& flag_path() {
  static const std::optional<std::string> path =
      []() -> std::optional<std::string> {
    const char* hooks = std::getenv("TOVRIN_TEST_HOOKS");
    const char* flag = std::getenv("TOVRIN_TEST_FULL_DISK_FLAG");
    if (hooks == nullptr || hooks[0] == '\0' || hooks[0] == '0') {
      return std::nullopt;
    }
    if (flag == nullptr || flag[0] == '\0') return std::nullopt;
    return std::string(flag);
  }();
  return path;
}

}  // namespace

bool TEST_full_disk_refuses() {
  const std::optional<std::string>& path = flag_path();
  internal::full_disk_hook.store(path ? internal::kHookOn : internal::kHookOff,
                                 std::memory_order_relaxed);
  return path && ::access(path->c_str(), F_OK) == 0;
}

}  // namespace tovrin::storage::sqlite
