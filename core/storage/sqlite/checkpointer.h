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
// checkpoints itself when the thread cannot (it could not open its
// connection; a process forked from the one that started it has no such
// thread), and when the log has grown far past the threshold while the
// thread has left a request untaken for a while (it gets no time). A log
// that one large write grew is not a thread fallen behind: the commits
// that checkpointed it themselves held every other writer of the process
// for the seconds its copy took. A stopping worker's commit (one made
// under a stop's bound) neither checkpoints nor asks the thread to: the
// next commit outside a stop, in this process or the next, does. A fork
// waits until no checkpoint thread is inside SQLite, so the child never
// inherits SQLite's own locks held by a thread it lacks.
//
// Closing. SQLite copies the whole log into the database file when the
// file's last connection closes: seconds after a large job's writes, which
// a process ending after a worker's stop would wait for. The engine's
// close stops the thread first, cutting a checkpoint under way (SQLite
// stops it between two pages), and its connections then copy the log at
// close only when it is small (copies_at_close); a larger one stays for
// the next open of the file, which takes it up. The stop also cuts the
// sync that begins and ends a checkpoint (of the log, then of the
// database file: seconds on a busy disk after a large job), between two
// of its pieces; a process that ends without closing the engine waits at
// most for the piece under way. Nothing is lost either way: every
// committed transaction is in the log until a checkpoint has copied and
// synced it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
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
// Log pages past which the committing connection checkpoints itself, when
// the thread has left a request untaken for kThreadBehind.
inline constexpr int kInlineCheckpointPages = 4 * kCheckpointPages;
inline constexpr std::chrono::seconds kThreadBehind{1};
// Log pages up to which the file's last connection copies the log into
// the database file as it closes (about 10 MB: a few tens of
// milliseconds); past them the log is left for the next open.
inline constexpr int kCloseCopyPages = 2'500;

class Checkpointer {
 public:
  // `path` is the database as the queue names it (see SqliteConnection).
  // `pages` and `inline_pages` are the two thresholds, `close_copy_pages`
  // the largest log a closing connection copies.
  explicit Checkpointer(std::string path, int pages = kCheckpointPages,
                        int inline_pages = kInlineCheckpointPages,
                        int close_copy_pages = kCloseCopyPages);
  // stop(), unless a forked child's (the thread is its parent's).
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Installs the commit hook on `db`, in place of SQLite's automatic
  // checkpoint. `db` must not outlive this object.
  void attach(sqlite3* db);

  // Stops the thread, cutting a checkpoint under way, and joins it; no
  // checkpoint runs on it afterwards (a commit still checkpoints itself
  // past the thresholds). For the engine's close, before its connections
  // close. Idempotent; cannot fail.
  void stop();
  // Gives up the checkpoint under way (between two pages of its copy or
  // two pieces of a sync) and the one asked for, if any; the thread stays
  // for the next request. For a worker's stop, whose commits ask for none:
  // the process may end soon after, and would wait for the checkpoint's
  // syncs. Any thread; cannot fail.
  void cut();
  // Whether a connection that closes now, and may be the file's last,
  // should copy the log into the database file (SQLite's default close):
  // the log held at most kCloseCopyPages at this process's last commit, or
  // a checkpoint has copied it all since. Any thread; cannot fail.
  bool copies_at_close() const {
    return log_pages_.load(std::memory_order_relaxed) <= close_copy_pages_;
  }
  // Makes the connection `db` leave the log to the next open at its close
  // unless copies_at_close(). Call just before closing it. Cannot fail.
  void before_close(sqlite3* db) const;

  // Checkpoints run by the thread, and by committing connections
  // themselves.
  std::uint64_t background_runs() const { return background_runs_.load(); }
  std::uint64_t inline_runs() const { return inline_runs_.load(); }
  // Whether a checkpoint was ever asked of the thread (it starts then).
  bool thread_started() const { return started_in_.load() != 0; }
  // Whether the thread is checkpointing now.
  bool TEST_checkpointing() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  // A passive checkpoint of `db` (SQLite's automatic one does the same);
  // a complete one clears log_pages_ unless a commit came after it.
  void checkpoint(sqlite3* db, const char* schema);
  // Wakes the thread (starting it first): kCannot when no thread can
  // checkpoint (the caller must), kBehind when a request of kThreadBehind
  // ago is still untaken.
  enum class Asked { kAsked, kBehind, kCannot };
  Asked request();
  void run();
  // True when `started` (a value of started_in_) names a process other
  // than this one: a forked child has no such thread.
  static bool started_elsewhere(std::uint64_t started);

  const std::string path_;
  const int pages_;
  const int inline_pages_;
  const int close_copy_pages_;
  // One more than the fork generation of the process that started the
  // thread (0 before). Read before any mutex is touched: a forked child
  // may have inherited one locked.
  std::atomic<std::uint64_t> started_in_{0};
  std::atomic<std::uint64_t> background_runs_{0};
  std::atomic<std::uint64_t> inline_runs_{0};
  // Pages in the log at this process's last commit; 0 once a checkpoint
  // has copied them all and no commit came after.
  std::atomic<int> log_pages_{0};
  // What the thread shares with the committing connections. A forked
  // child leaves it alone (never destroys it): its mutexes and condition
  // variable may be held or waited on by the parent's thread.
  struct Shared {
    // Held by the thread while it is inside SQLite (opening or closing
    // its connection, checkpointing), and across every fork(). Lock order:
    // work, then mu.
    Mutex work;
    sync::ForkHeld work_held{work};
    Mutex mu;
    // The thread's connection while it checkpoints: stop() interrupts it.
    sqlite3* checkpointing GUARDED_BY(mu) = nullptr;
    CondVar wake;
    bool due GUARDED_BY(mu) = false;
    // When `due` was last set.
    std::chrono::steady_clock::time_point asked_at GUARDED_BY(mu);
    bool stop GUARDED_BY(mu) = false;
    // Set with `stop`, and by cut() for the checkpoint under way: the
    // thread gives up a sync between two of its pieces (sync_in_pieces.h).
    // Cleared under `mu` as the thread begins a checkpoint.
    std::atomic<bool> cut{false};
    // The thread could not open its connection: commits checkpoint again.
    bool unusable GUARDED_BY(mu) = false;
    std::unique_ptr<std::thread> thread GUARDED_BY(mu);
  };
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
};

}  // namespace tovrin::storage::sqlite
