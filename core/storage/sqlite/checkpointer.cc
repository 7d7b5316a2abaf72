// SPDX-License-Identifier: Apache-2.0
// The engine's checkpoint thread and the commit hook that wakes it.
#include "core/storage/sqlite/checkpointer.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "core/storage/sqlite/connection.h"
#include "core/sync/thread_name.h"

namespace tovrin::storage::sqlite {

namespace {

// Copies what it can of the log into the database file without waiting
// for readers or writers (SQLite's automatic checkpoint does the same).
void checkpoint_passive(sqlite3* db, const char* schema) {
  sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                            nullptr);
}

// The live checkpointers, for the fork handlers.
Mutex registry_mu;
std::set<Checkpointer*>& registry() {
  static std::set<Checkpointer*> live;
  return live;
}
std::once_flag fork_handlers_installed;

}  // namespace

Checkpointer::Checkpointer(std::string path, int pages, int inline_pages)
    : path_(std::move(path)), pages_(pages), inline_pages_(inline_pages) {
  std::call_once(fork_handlers_installed, [] {
    pthread_atfork(&Checkpointer::before_fork, &Checkpointer::after_fork,
                   &Checkpointer::after_fork);
  });
  MutexLock lock(registry_mu);
  registry().insert(this);
}

void Checkpointer::before_fork() NO_THREAD_SAFETY_ANALYSIS {
  registry_mu.lock();
  for (Checkpointer* c : registry()) c->shared_->work.lock();
}

void Checkpointer::after_fork() NO_THREAD_SAFETY_ANALYSIS {
  for (Checkpointer* c : registry()) c->shared_->work.unlock();
  registry_mu.unlock();
}

Checkpointer::~Checkpointer() {
  {
    MutexLock lock(registry_mu);
    registry().erase(this);
  }
  const pid_t started_in = started_in_.load();
  if (started_in == 0) return;
  if (started_in != getpid()) {
    // A forked child: the thread is the parent's, nothing to join.
    (void)shared_.release();
    return;
  }
  Shared& shared = *shared_;
  std::unique_ptr<std::thread> thread;
  {
    MutexLock lock(shared.mu);
    shared.stop = true;
    thread = std::move(shared.thread);
  }
  shared.wake.notify_one();
  if (thread && thread->joinable()) thread->join();
}

void Checkpointer::attach(sqlite3* db) {
  sqlite3_wal_hook(db, &Checkpointer::on_commit, this);
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema,
                            int pages) {
  auto* me = static_cast<Checkpointer*>(self);
  if (pages < me->pages_) return SQLITE_OK;
  if (pages >= me->inline_pages_ || !me->request()) {
    checkpoint_passive(db, schema);
    me->inline_runs_.fetch_add(1);
  }
  return SQLITE_OK;
}

bool Checkpointer::request() {
  const pid_t started_in = started_in_.load();
  if (started_in != 0 && started_in != getpid()) return false;
  Shared& shared = *shared_;
  {
    MutexLock lock(shared.mu);
    if (shared.unusable || shared.stop) return false;
    if (!shared.thread) {
      shared.thread = std::make_unique<std::thread>([this] { run(); });
      started_in_.store(getpid());
    }
    shared.due = true;
  }
  shared.wake.notify_one();
  return true;
}

void Checkpointer::run() {
  sync::set_current_thread_name("tovrin-checkpoint");
  Shared& shared = *shared_;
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
    checkpoint_passive(conn->handle(), nullptr);
    background_runs_.fetch_add(1);
  }
  // Closing is inside SQLite too.
  MutexLock working(shared.work);
  conn.reset();
}

}  // namespace tovrin::storage::sqlite
