// SPDX-License-Identifier: Apache-2.0
// The database file an SQLite engine opened, by identity (device and inode),
// and the check that its path still names that file. A file deleted or
// replaced under a running process leaves its connections working on the
// old file, which no other process reaches: jobs enqueued at the path from
// then on never reach this process, and nothing would say so.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovrin::storage::sqlite {

class DatabaseFile {
 public:
  // Records the file the queue's `db_path` names now (database_file_path),
  // its path made absolute so that a later change of the working directory
  // does not move it. A path naming no file this can see (a "file:" URI,
  // a file that cannot be read) gives a file that is never found changed.
  // Cannot fail.
  static DatabaseFile at(std::string_view db_path);

  // OK while the path names the recorded file. Otherwise a plain error
  // naming the path: the file was deleted (nothing at the path), or
  // replaced by another one. A path that cannot be read for another reason
  // (permissions) counts as unchanged. Cannot fail otherwise.
  Status check() const;

  const std::string& path() const { return path_; }

 private:
  struct Id {
    dev_t device;
    ino_t inode;
  };

  std::string path_;
  std::optional<Id> id_;
};

}  // namespace tovrin::storage::sqlite
