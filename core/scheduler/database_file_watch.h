// SPDX-License-Identifier: Apache-2.0
// The maintenance's watch over the store's database file: a worker whose
// SQLite file was deleted or replaced under it goes on with the file it
// opened, so jobs enqueued at the path never reach it. The watch says so
// at error level, once per change, not on every pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace tovrin::scheduler {

class DatabaseFileWatch {
 public:
  // `check` answers what has become of the file
  // (storage::Backend::check_database_file); empty: nothing to watch.
  explicit DatabaseFileWatch(std::function<Status()> check)
      : check_(std::move(check)) {}

  // Runs the check and logs its error when it is not the one logged last;
  // an OK answer forgets that one, so a file that comes back and goes
  // again is reported again. Tick thread only. Cannot fail.
  void run();

 private:
  const std::function<Status()> check_;
  std::optional<std::string> reported_;
};

}  // namespace tovrin::scheduler
