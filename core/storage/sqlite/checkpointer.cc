// SPDX-License-Identifier: Apache-2.0
// The engine's checkpoint thread and the commit hook that wakes it.
#include "core/storage/sqlite/checkpointer.h"

#include <chrono>

#include "core/storage/sqlite/connection.h"
#include "core/storage/sqlite/sync_in_pieces.h"
#include "core/storage/storage_wait_bound.h"
#include "core/sync/thread_name.h"

namespace tovrin::storage::sqlite {

Checkpointer::Checkpointer(std::string path, int pages, int inline_pages,
                           int close_copy_pages)
    : path_(std::move(path)),
      pages_(pages),
      inline_pages_(inline_pages),
      close_copy_pages_(close_copy_pages) {}

bool Checkpointer::started_elsewhere(std::uint64_t started) {
  return started != 0 && started != sync::fork_generation() + 1;
}

Checkpointer::~Checkpointer() {
  const std::uint64_t started = started_in_.load();
  if (started == 0) return;
  if (started_elsewhere(started)) {
    // A forked child: the thread is the parent's, nothing to join.
    (void)shared_.release();
    return;
  }
  stop();
}

void Checkpointer::stop() {
  const std::uint64_t started = started_in_.load();
  if (started == 0 || started_elsewhere(started)) return;
  Shared& shared = *shared_;
  std::unique_ptr<std::thread> thread;
  {
    MutexLock lock(shared.mu);
    shared.stop = true;
    shared.cut.store(true, std::memory_order_release);
    thread = std::move(shared.thread);
    // Honoured between two pages of the copy (the sync in pieces sees
    // `cut`); the log keeps every page until a checkpoint has copied and
    // synced them all.
    if (shared.checkpointing != nullptr) sqlite3_interrupt(shared.checkpointing);
  }
  shared.wake.notify_one();
  if (thread && thread->joinable()) thread->join();
}

void Checkpointer::cut() {
  const std::uint64_t started = started_in_.load();
  if (started == 0 || started_elsewhere(started)) return;
  Shared& shared = *shared_;
  MutexLock lock(shared.mu);
  shared.due = false;
  if (shared.checkpointing != nullptr) {
    shared.cut.store(true, std::memory_order_release);
    sqlite3_interrupt(shared.checkpointing);
  }
}

bool Checkpointer::TEST_checkpointing() const {
  MutexLock lock(shared_->mu);
  return shared_->checkpointing != nullptr;
}

void Checkpointer::before_close(sqlite3* db) const {
  if (!copies_at_close()) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
}

void Checkpointer::checkpoint(sqlite3* db, const char* schema) {
  int log = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE,
                                           &log, &copied);
  if (rc == SQLITE_OK && copied == log) {
    // All of it, unless a commit has grown the log since.
    int seen = log;
    log_pages_.compare_exchange_strong(seen, 0, std::memory_order_relaxed);
  }
}

void Checkpointer::attach(sqlite3* db) {
  sqlite3_wal_hook(db, &Checkpointer::on_commit, this);
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema,
                            int pages) {
  auto* me = static_cast<Checkpointer*>(self);
  me->log_pages_.store(pages, std::memory_order_relaxed);
  if (pages < me->pages_) return SQLITE_OK;
  // A stopping worker's commit neither checkpoints itself nor wakes the
  // thread: after a large job's write the log holds hundreds of megabytes,
  // seconds to copy that no deadline cuts short, and the engine's close
  // waits for the sync that begins a checkpoint. The next open copies it.
  if (storage_wait_bound().has_value()) return SQLITE_OK;
  const Asked asked = me->request();
  if (asked == Asked::kCannot ||
      (pages >= me->inline_pages_ && asked == Asked::kBehind)) {
    me->checkpoint(db, schema);
    me->inline_runs_.fetch_add(1);
  }
  return SQLITE_OK;
}

Checkpointer::Asked Checkpointer::request() {
  if (started_elsewhere(started_in_.load())) return Asked::kCannot;
  Shared& shared = *shared_;
  const auto now = std::chrono::steady_clock::now();
  bool behind = false;
  {
    MutexLock lock(shared.mu);
    if (shared.unusable || shared.stop) return Asked::kCannot;
    if (!shared.thread) {
      shared.thread = std::make_unique<std::thread>([this] { run(); });
      started_in_.store(sync::fork_generation() + 1);
    }
    if (!shared.due) {
      shared.due = true;
      shared.asked_at = now;
    } else {
      behind = now - shared.asked_at >= kThreadBehind;
    }
  }
  shared.wake.notify_one();
  return behind ? Asked::kBehind : Asked::kAsked;
}

void Checkpointer::run() {
  sync::set_current_thread_name("tovrin-checkpoint");
  Shared& shared = *shared_;
  const SyncCut cut(shared.cut);
  std::unique_ptr<SqliteConnection> conn;
  for (;;) {
    {
      MutexLock lock(shared.mu);
      while (!shared.due && !shared.stop) shared.wake.wait(lock);
      if (shared.stop) break;
      shared.due = false;
    }
    MutexLock working(shared.work);
    if (!conn) {
      Result<std::unique_ptr<SqliteConnection>> opened =
          SqliteConnection::open(path_);
      if (!opened.ok()) {
        opened.ignore_error();
        working.unlock();
        MutexLock lock(shared.mu);
        shared.unusable = true;
        return;
      }
      conn = std::move(opened).value();
    }
    bool stopped = false;
    {
      MutexLock lock(shared.mu);
      stopped = shared.stop;
      if (!stopped) {
        shared.checkpointing = conn->handle();
        shared.cut.store(false, std::memory_order_release);
      }
    }
    if (stopped) break;
    checkpoint(conn->handle(), nullptr);
    {
      MutexLock lock(shared.mu);
      shared.checkpointing = nullptr;
    }
    background_runs_.fetch_add(1);
  }
  // Closing is inside SQLite too.
  MutexLock working(shared.work);
  if (conn) before_close(conn->handle());
  conn.reset();
}

}  // namespace tovrin::storage::sqlite
