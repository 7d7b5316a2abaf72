// SPDX-License-Identifier: Apache-2.0
// Helpers of the prefork tests: launch settings for the fake child (see
// tests/cpp/fake_child/fake_prefork_child.cc for its behaviours), a pool
// running on its own thread with its two channels, and the checks the tests
// share (no unreaped child left, result texts).
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/scheduler/job_result.h"
#include "core/sync/channel.h"
#include "core/util/thread_annotations.h"
#include "core/worker/prefork/child_process.h"
#include "core/worker/prefork/child_reaper.h"
#include "core/worker/prefork/prefork_pool.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::worker::prefork::testing {

using namespace std::chrono_literals;

// The fake child is built next to the test executable (its path is not
// compiled in: the objects stay the same whichever folder the tree is in,
// and ccache serves them to another clone).
inline const char* fake_child() {
  static const std::string path = [] {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    return self.substr(0, self.rfind('/') + 1) + "fake_prefork_child";
  }();
  return path.c_str();
}

// How long a fake child may take to say hello, and a test to wait for an
// outcome: bounds against a hang only, which a loaded machine never
// reaches (a start there can take seconds).
inline constexpr std::chrono::milliseconds kHelloBound = 60s;
inline constexpr std::chrono::milliseconds kOutcomeBound = 60s;

inline LaunchConfig fake_launch(const std::string& behaviour) {
  LaunchConfig c;
  c.python = fake_child();
  c.app_path = behaviour;
  c.environment = current_environment();
  c.hello_timeout = kHelloBound;
  return c;
}

inline PreforkOptions fake_pool(std::size_t children,
                                const std::string& behaviour) {
  PreforkOptions o;
  o.child_count = children;
  o.python = fake_child();
  o.app_path = behaviour;
  o.environment = current_environment();
  o.hello_timeout = kHelloBound;
  o.stop_grace = 5s;
  o.watchdog_period = 50ms;
  return o;
}

inline Job job(const std::string& id, std::int64_t timeout_ms = 0,
               std::int32_t retry_count = 1, std::int32_t max_retries = 5) {
  Job j;
  j.id = id;
  j.queue = "default";
  j.task_name = "t." + id;
  j.payload = Bytes{'p'};
  j.timeout_ms = timeout_ms;
  j.retry_count = retry_count;
  j.max_retries = max_retries;
  return j;
}

// True when this process has no child left to reap (none running, none a
// zombie), once the reaper has reaped the children handed to it.
inline bool no_children_left() {
  TEST_wait_for_reaper();
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

inline std::string text(const std::optional<Bytes>& b) {
  return b ? std::string(b->begin(), b->end()) : std::string("<none>");
}

// The ids of the jobs a pool gave back, in order, and of each call. Declared
// before the PoolRun that calls it. Any thread.
class GivenBack {
 public:
  GiveBack hook() {
    return GiveBack::Many([this](std::span<const std::string> ids) {
      MutexLock lock(mu_);
      calls_.emplace_back(ids.begin(), ids.end());
    });
  }
  std::vector<std::string> ids() const {
    MutexLock lock(mu_);
    std::vector<std::string> all;
    for (const auto& call : calls_)
      all.insert(all.end(), call.begin(), call.end());
    return all;
  }
  // The ids of each call, in order.
  std::vector<std::vector<std::string>> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::vector<std::string>> calls_ GUARDED_BY(mu_);
};

// A PreforkPool running on its own thread, as the pool driver runs it.
class PoolRun {
 public:
  // `setup`, when given, is called on the pool before it runs.
  explicit PoolRun(
      PreforkOptions options,
      std::shared_ptr<const scheduler::LeaseTable> leases = nullptr,
      GiveBack give_back = {},
      std::shared_ptr<scheduler::ClaimAhead> ahead = nullptr,
      const std::function<void(PreforkPool&)>& setup = {})
      : pool_(std::make_shared<PreforkPool>(std::move(options))) {
    if (leases) pool_->set_scheduler_handle(std::move(leases));
    if (give_back) pool_->set_give_back(std::move(give_back));
    if (ahead) pool_->set_claim_ahead(std::move(ahead));
    if (setup) setup(*pool_);
    auto d = sync::bounded_channel<Job>(64);
    auto r = sync::bounded_channel<scheduler::JobResult>(256);
    dispatch_ = std::move(d->sender);
    results_ = std::move(r->receiver);
    thread_ = std::thread([pool = pool_, rx = std::move(d->receiver),
                           tx = std::move(r->sender)]() mutable {
      pool->run(std::move(rx), std::move(tx));
    });
  }
  ~PoolRun() { stop(); }

  PreforkPool& pool() { return *pool_; }
  void send(Job j) { dispatch_.send(std::move(j)).ignore_error(); }

  std::optional<scheduler::JobResult> next(
      std::chrono::milliseconds wait = kOutcomeBound) {
    auto got = results_.recv_for(wait);
    if (!got.ok()) return std::nullopt;
    return std::move(got).value();
  }
  // Waits for the next outcome and returns it as variant T (fails the test
  // through a default value when none or another kind arrives).
  template <class T>
  T next_as(std::chrono::milliseconds wait = kOutcomeBound) {
    std::optional<scheduler::JobResult> r = next(wait);
    if (!r || !std::holds_alternative<T>(*r)) {
      ADD_FAILURE() << "expected another outcome";
      return T{};
    }
    return std::get<T>(std::move(*r));
  }

  // The pids of the running children, once all `n` are up.
  std::vector<pid_t> pids(std::size_t n) {
    std::vector<pid_t> out;
    const bool up = testing_util::eventually([&] {
      out.clear();
      for (auto& p : pool_->TEST_child_pids()) {
        if (p) out.push_back(*p);
      }
      return out.size() == n;
    });
    if (!up) {
      ADD_FAILURE() << "children did not come up";
      return {};
    }
    return out;
  }

  // Waits until `n` children hold a job (a cancel reaches only a job that
  // a child holds).
  void wait_busy(std::size_t n) {
    if (!testing_util::eventually(
            [&] { return pool_->TEST_busy_children() == n; })) {
      ADD_FAILURE() << "children never held " << n << " jobs";
    }
  }

  // Waits until n jobs wait in the pool's buffer.
  void wait_buffered(std::size_t n) {
    if (!testing_util::eventually(
            [&] { return pool_->TEST_buffered_jobs() == n; })) {
      ADD_FAILURE() << "the buffer never held " << n << " jobs";
    }
  }

  // Waits until n cancels wait for their jobs.
  void wait_pending_cancels(std::size_t n) {
    if (!testing_util::eventually(
            [&] { return pool_->TEST_pending_cancels() == n; })) {
      ADD_FAILURE() << "the pool never held " << n << " pending cancels";
    }
  }

  // Closes the dispatch channel, as a scheduler that has stopped does.
  void close() { dispatch_ = sync::Sender<Job>(); }
  // Closes the dispatch channel and joins the pool's thread.
  void stop() {
    close();
    if (thread_.joinable()) thread_.join();
  }
  // After stop(): whatever outcomes are left.
  std::vector<scheduler::JobResult> drain() {
    std::vector<scheduler::JobResult> out;
    results_.try_recv_many(out, SIZE_MAX);
    return out;
  }

 private:
  std::shared_ptr<PreforkPool> pool_;
  sync::Sender<Job> dispatch_;
  sync::Receiver<scheduler::JobResult> results_;
  std::thread thread_;
};

// The children of this process, whichever of its threads started them.
inline std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> out;
  const std::string self = "/proc/" + std::to_string(getpid());
  for (const auto& task : std::filesystem::directory_iterator(self + "/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  }
  return out;
}

// How many children of this process are not among `known`.
inline std::size_t started_since(const std::vector<pid_t>& known) {
  std::size_t n = 0;
  for (pid_t pid : children_of_this_process()) {
    if (std::find(known.begin(), known.end(), pid) == known.end()) ++n;
  }
  return n;
}

// "pid=<pid> <job header>" -> pid.
inline pid_t pid_of(const std::string& result) {
  return static_cast<pid_t>(std::stol(result.substr(4)));
}

}  // namespace tovrin::worker::prefork::testing
