// SPDX-License-Identifier: Apache-2.0
// The database file's identity and the check that its path still names it.
#include "core/storage/sqlite/database_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/error.h"
#include "core/storage/sqlite/connection.h"

namespace tovrin::storage::sqlite {

// Takes a snapshot with stat() that check() later compares with a fresh stat() of the same stored
// path. Any step that fails here leaves id_ unset, which turns the later check off instead of
// reporting an error.
DatabaseFile DatabaseFile::at(std::string_view db_path) {
  DatabaseFile file;
  const std::string path = database_file_path(db_path);
  if (path.empty()) return file;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  file.path_ = ec ? path : absolute.lexically_normal().string();
  struct stat st {};
  // stat() follows symbolic links, so the identity is the target's: pointing a link at another
  // file later counts as a replacement.
  if (::stat(file.path_.c_str(), &st) == 0) {
    file.id_ = Id{st.st_dev, st.st_ino};
  }
  return file;
}

Status DatabaseFile::check() const {
  if (!id_) return ok_status();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // ENOTDIR means a parent stopped being a directory: for /data/q.db, /data is now a regular
    // file.
    if (errno != ENOENT && errno != ENOTDIR) return ok_status();
    return CoreError::plain(
        "the database file " + path_ +
        " was deleted while this process had it open: the process goes on "
        "with the deleted file, and jobs enqueued at that path from now on "
        "never reach it; restart the worker");
  }
  // Inode numbers are unique only within one device, so both must match. Writes in place keep the
  // pair; renaming another file over the path changes it.
  if (st.st_dev == id_->device && st.st_ino == id_->inode) return ok_status();
  return CoreError::plain(
      "the database file " + path_ +
      " was replaced by another file while this process had it open: the "
      "process goes on with the file it opened, and jobs enqueued at that "
      "path now never reach it; restart the worker");
}

}  // namespace tovrin::storage::sqlite
