// SPDX-License-Identifier: Apache-2.0
// The process's reaper of killed prefork children.
#include "core/worker/prefork/child_reaper.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "core/sync/fork_generation.h"
#include "core/sync/thread_name.h"
#include "core/util/thread_annotations.h"

namespace tovrin::worker::prefork {

namespace {

// How often the reaper looks whether its children have died.
constexpr std::chrono::milliseconds kReapPeriod{20};

// THREAD SAFETY: mu_ guards everything. It is held to hand a child over,
// to look (without waiting) whether children have died, and to start the
// thread (which does not wait); never across a wait for a child, which is
// a timed wait on changed_.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  // At the process's exit the reaper stops waiting, and is joined: the
  // children not yet dead (killed, and maybe slow to die on a loaded
  // machine) are reaped by init once this process is gone.
  ~Reaper() {
    std::unique_ptr<std::thread> thread;
    {
      MutexLock lock(mu_);
      forget_parent();
      closing_ = true;
      thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread && thread->joinable()) thread->join();
  }

  void adopt(const ChildProcess& child) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      forget_parent();
      dying_.push_back(child);
      if (running_) {
        changed_.notify_all();
        return;
      }
      try {
        thread_ = std::make_unique<std::thread>([this] {
          sync::set_current_thread_name("pf-reaper");
          run();
        });
        generation_ = sync::fork_generation();
        running_ = true;
        return;
      } catch (const std::system_error&) {
        // No thread: what has died already is reaped now, and the rest at
        // the next hand-over (or by init after the process's exit). The
        // caller, a stop past its deadline, never waits for a child.
        thread_.reset();
        std::erase_if(dying_, [](ChildProcess& c) { return child_exited(c); });
      }
    }
  }

  void wait_idle() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (running_ && !dying_.empty()) idle_.wait(lock);
  }

 private:
  // The thread: reaps the children as they die, then waits for the next
  // (it does not end while the process lives: a thread ended and not yet
  // joined is one a forked child inherits, which a thread checker reports
  // as leaked when the child exits).
  void run() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      std::erase_if(dying_, [](ChildProcess& c) { return child_exited(c); });
      if (closing_) break;
      if (dying_.empty()) {
        idle_.notify_all();
        changed_.wait(lock);
      } else {
        (void)changed_.wait_for(lock, kReapPeriod);
      }
    }
    running_ = false;
    idle_.notify_all();
  }

  // In a process made by fork() the thread and the children are the
  // parent's: they are let go (the thread object is never touched again).
  void forget_parent() REQUIRES(mu_) {
    if (!thread_ || generation_ == sync::fork_generation()) return;
    (void)thread_.release();
    dying_.clear();
    running_ = false;
  }

  Mutex mu_;
  // Not inherited locked by a child of fork().
  sync::ForkHeld fork_held_{mu_};
  CondVar idle_;     // nothing left to reap, or running_ turned false
  CondVar changed_;  // a child handed over, or closing_ set
  std::vector<ChildProcess> dying_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  std::unique_ptr<std::thread> thread_ GUARDED_BY(mu_);
  // The fork generation of the process that started thread_.
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

}  // namespace

void reap_later(const ChildProcess& child) {
  if (child.exited() || child.pid <= 0) return;
  reaper().adopt(child);
}

void TEST_wait_for_reaper() { reaper().wait_idle(); }

}  // namespace tovrin::worker::prefork
