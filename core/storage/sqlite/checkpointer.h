// SPDX-License-Identifier: Apache-2.0
// Checkpoints of the write-ahead log, away from the writes that call for
// them. SQLite runs a checkpoint inside the commit that takes the log past
// its threshold: that one enqueue copies the log into the database file
// and syncs it (tens to hundreds of milliseconds) before it returns, and
// the checkpoints take about half of all single-enqueue time. Here the
// commit only wakes one thread of the engine, which checkpoints on a
// connection of its own while the writers go on. Nothing about durability
// changes: a commit is as durable as before, and a checkpoint is the same
// passive one SQLite would run.
//
// The thread starts with the first checkpoint asked for. A commit still
// checkpoints itself when the log has grown far past the threshold (the
// thread has fallen behind, or cannot open its connection), and in a
// process forked from the one that started the thread (which has no such
// thread). A fork waits until no checkpoint thread is inside SQLite, so
// the child never inherits SQLite's own locks held by a thread it lacks.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/sync/fork_generation.h"
#include "core/util/thread_annotations.h"

namespace tovrin::storage::sqlite {

// Log pages past which a checkpoint is due (about 40 MB, under the 64 MiB
// journal size limit).
inline constexpr int kCheckpointPages = 10'000;
// Log pages past which the committing connection checkpoints itself.
inline constexpr int kInlineCheckpointPages = 4 * kCheckpointPages;

class Checkpointer {
 public:
  // `path` is the database as the queue names it (see SqliteConnection).
  // `pages` and `inline_pages` are the two thresholds.
  explicit Checkpointer(std::string path, int pages = kCheckpointPages,
                        int inline_pages = kInlineCheckpointPages);
  // Stops the thread, letting a running checkpoint finish, and joins it.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Installs the commit hook on `db`, in place of SQLite's automatic
  // checkpoint. `db` must not outlive this object.
  void attach(sqlite3* db);

  // Checkpoints run by the thread, and by committing connections
  // themselves.
  std::uint64_t background_runs() const { return background_runs_.load(); }
  std::uint64_t inline_runs() const { return inline_runs_.load(); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  // Wakes the thread (starting it first); false when the caller must
  // checkpoint itself.
  bool request();
  void run();
  // True when `started` (a value of started_in_) names a process other
  // than this one: a forked child has no such thread.
  static bool started_elsewhere(std::uint64_t started);

  const std::string path_;
  const int pages_;
  const int inline_pages_;
  // One more than the fork generation of the process that started the
  // thread (0 before). Read before any mutex is touched: a forked child
  // may have inherited one locked.
  std::atomic<std::uint64_t> started_in_{0};
  std::atomic<std::uint64_t> background_runs_{0};
  std::atomic<std::uint64_t> inline_runs_{0};
  // What the thread shares with the committing connections. A forked
  // child leaves it alone (never destroys it): its mutexes and condition
  // variable may be held or waited on by the parent's thread.
  struct Shared {
    // Held by the thread while it is inside SQLite (opening or closing
    // its connection, checkpointing), and across every fork().
    Mutex work;
    sync::ForkHeld work_held{work};
    Mutex mu;
    CondVar wake;
    bool due GUARDED_BY(mu) = false;
    bool stop GUARDED_BY(mu) = false;
    // The thread could not open its connection: commits checkpoint again.
    bool unusable GUARDED_BY(mu) = false;
    std::unique_ptr<std::thread> thread GUARDED_BY(mu);
  };
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
};

}  // namespace tovrin::storage::sqlite
