// SPDX-License-Identifier: Apache-2.0
// What the maintenance tests share: workers (a Scheduler and its
// Maintenance) over one SQLite file, each with a store wrapper that counts
// the duties' storage calls, can fail one operation by name and can run a
// hook right after an operation answers (to interleave two workers'
// passes deterministically), and a fail callback that records what the
// result handler would have received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/scheduler/maintenance.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/scheduler_fixture.h"

namespace tovrin::testing_util {

// Forwards every storage call to a real backend, and the maintenance
// duties' calls below through the counts, faults and hook.
class MaintenanceStores final : public ForwardingBackend {
 public:
  explicit MaintenanceStores(storage::Storage inner)
      : ForwardingBackend(std::move(inner)) {}

  // Set before use. The named operation fails `fail_times` times (-1:
  // always) with injected_error(), before it reaches the backend.
  std::string fail_op;
  mutable int fail_times = -1;  // counted down under mu_
  // Run after the named operation answered (and before its caller sees it).
  std::string hook_op;
  std::function<void()> hook;

  static CoreError injected_error() { return CoreError::storage("injected fault"); }

  int calls(const std::string& op) const {
    MutexLock lock(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }

  Result<std::uint64_t> expire_pending_jobs(std::int64_t now) const override {
    return forward("expire_pending_jobs", [&] { return inner()->expire_pending_jobs(now); });
  }
  Result<std::uint64_t> purge_execution_claims(std::int64_t cutoff) const override {
    return forward("purge_execution_claims",
                   [&] { return inner()->purge_execution_claims(cutoff); });
  }
  Result<std::vector<Job>> list_timed_out_jobs(
      std::int64_t now, const std::optional<std::string>& ns) const override {
    return forward("list_timed_out_jobs",
                   [&] { return inner()->list_timed_out_jobs(now, ns); });
  }
  Result<std::vector<std::optional<std::string>>> claim_owners(
      const std::vector<std::string>& ids) const override {
    return forward("claim_owners", [&] { return inner()->claim_owners(ids); });
  }
  Result<std::vector<std::pair<Job, std::string>>> recover_orphaned_jobs(
      const std::vector<std::string>& live, std::int64_t now,
      const std::optional<std::string>& ns) const override {
    return forward("recover_orphaned_jobs",
                   [&] { return inner()->recover_orphaned_jobs(live, now, ns); });
  }
  Result<std::optional<std::int64_t>> reclaim_execution(
      const std::string& id, const std::string& from,
      const std::string& to) const override {
    return forward("reclaim_execution",
                   [&] { return inner()->reclaim_execution(id, from, to); });
  }
  Result<std::uint64_t> reap_expired_locks(std::int64_t now) const override {
    return forward("reap_expired_locks", [&] { return inner()->reap_expired_locks(now); });
  }
  Result<std::vector<PeriodicEntry>> due_periodic_tasks(std::int64_t now) const override {
    return forward("due_periodic_tasks", [&] { return inner()->due_periodic_tasks(now); });
  }
  Result<std::optional<std::pair<Job, bool>>> fire_periodic_slot(
      const std::string& name, std::int64_t slot, std::int64_t last_run,
      std::int64_t next_run, NewJob job) const override {
    return forward("fire_periodic_slot", [&] {
      return inner()->fire_periodic_slot(name, slot, last_run, next_run, std::move(job));
    });
  }
  Result<std::vector<std::string>> list_live_workers(std::int64_t cutoff) const override {
    return forward("list_live_workers", [&] { return inner()->list_live_workers(cutoff); });
  }
  Result<std::vector<DeadJobEntry>> dlq_auto_retry_candidates(
      std::int64_t cutoff, std::uint32_t max, const std::optional<std::string>& ns,
      const std::vector<std::string>& queues, std::int64_t limit) const override {
    return forward("dlq_auto_retry_candidates", [&] {
      return inner()->dlq_auto_retry_candidates(cutoff, max, ns, queues, limit);
    });
  }
  Result<std::string> retry_dead(const std::string& id,
                                 const std::optional<std::string>& ns) const override {
    return forward("retry_dead", [&] { return inner()->retry_dead(id, ns); });
  }

 private:
  template <class F>
  auto forward(const std::string& op, F&& call) const -> decltype(call()) {
    bool fail = false;
    {
      MutexLock lock(mu_);
      ++calls_[op];
      if (op == fail_op && fail_times != 0) {
        if (fail_times > 0) --fail_times;
        fail = true;
      }
    }
    if (fail) return injected_error();
    auto answer = call();
    if (hook && op == hook_op) hook();
    return answer;
  }

  mutable Mutex mu_;
  mutable std::map<std::string, int> calls_ GUARDED_BY(mu_);
};

// What the fail callback received.
struct Failed {
  std::string job_id;
  std::string error;
  bool timed_out = false;
  bool operator==(const Failed&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Failed& f) {
  return os << "{" << f.job_id << ", \"" << f.error << "\", " << f.timed_out << "}";
}

class MaintenanceTest : public SchedulerTest {
 protected:
  // One worker process's scheduler and maintenance.
  struct Worker {
    std::unique_ptr<scheduler::Scheduler> scheduler;
    std::shared_ptr<MaintenanceStores> stores;
    std::unique_ptr<scheduler::Maintenance> maintenance;
    std::vector<Failed> failed;
    // The error the fail callback answers; none: success.
    std::optional<CoreError> answer;

    scheduler::Maintenance* operator->() { return maintenance.get(); }
  };

  // A worker "id" (claim owner "scheduler-<id>") over its own storage
  // handle on the fixture's file when `own_handle`, else the fixture's.
  Worker& worker(const std::string& id, scheduler::SchedulerConfig config = {},
                 std::optional<std::string> ns = std::nullopt,
                 bool own_handle = false) {
    storage::Storage store = *store_;
    if (own_handle) {
      storage::OpenOptions options;
      options.db_path = path_;
      options.clock = clock_;
      store = ok_or_die(storage::Storage::open(options));
    }
    auto w = std::make_unique<Worker>();
    w->scheduler = std::make_unique<scheduler::Scheduler>(
        scheduler::SchedulerStorage::of(store), std::vector<std::string>{"default"},
        std::move(config), ns, id, env());
    w->stores = std::make_shared<MaintenanceStores>(store);
    scheduler::MaintenanceStorage roles{w->stores, w->stores, w->stores, w->stores};
    Worker* self = w.get();
    w->maintenance = std::make_unique<scheduler::Maintenance>(
        *w->scheduler, roles,
        [self](const Job& job, const std::string& error, bool timed_out) -> Status {
          self->failed.push_back(Failed{job.id, error, timed_out});
          if (self->answer) return *self->answer;
          return ok_status();
        },
        clock_);
    workers_.push_back(std::move(w));
    return *workers_.back();
  }

  void register_worker(const std::string& id) {
    storage::WorkerRegistration r;
    r.worker_id = id;
    r.queues = "default";
    ok_or_die(db().register_worker(r));
  }
  void beat(const std::string& id) {
    ok_or_die(db().worker_heartbeat(id, std::nullopt));
  }
  // Dequeues the next due job of `queue` and claims it for `owner`.
  Job claim(const std::string& owner, const std::string& queue = "default") {
    std::optional<Job> job =
        ok_or_die(db().dequeue({queue}, clock_->now_ms(), std::nullopt, {}));
    EXPECT_TRUE(job.has_value());
    std::optional<std::int64_t> epoch = ok_or_die(db().claim_execution(job->id, owner));
    EXPECT_TRUE(epoch.has_value());
    return *job;
  }
  std::string claim_owner_of(const std::string& job_id) const {
    return scalar("SELECT worker_id FROM execution_claims WHERE job_id = '" + job_id + "'");
  }

  // Records of `target` logged since the test began (or mark_logs()).
  std::vector<log::Record> logged(const std::string& target) {
    std::vector<log::Record> all = LogCapture::get().with_target(target);
    const std::size_t seen = seen_[target];
    return std::vector<log::Record>(all.begin() + static_cast<std::ptrdiff_t>(seen),
                                    all.end());
  }
  // How many records of `target` at `level` say exactly `message`.
  int count_logged(const std::string& target, log::Level level,
                   const std::string& message) {
    int n = 0;
    for (const log::Record& r : logged(target)) {
      if (r.level == level && r.message == message) ++n;
    }
    return n;
  }

  // From now on logged() shows only records made after this call.
  void mark_logs() {
    for (const char* t : {scheduler::kMaintenanceTarget, scheduler::kSchedulerTarget}) {
      seen_[t] = LogCapture::get().with_target(t).size();
    }
  }

  void SetUp() override {
    SchedulerTest::SetUp();
    mark_logs();
  }

  std::vector<std::unique_ptr<Worker>> workers_;
  std::map<std::string, std::size_t> seen_;
};

}  // namespace tovrin::testing_util
