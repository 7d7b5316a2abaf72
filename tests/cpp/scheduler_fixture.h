// SPDX-License-Identifier: Apache-2.0
// What the scheduler tests share: a migrated SQLite store on a manual
// clock, a scripted random source, a fault-injecting wrapper over the three
// storage roles the scheduler uses, and a fake worker pool that drains the
// dispatch channel on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/job.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/storage.h"
#include "core/sync/channel.h"
#include "core/util/thread_annotations.h"
#include "tests/cpp/forwarding_backend.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::testing_util {

// Sets up a real SQLite store under a clock the test moves by hand, builds schedulers over it, and
// reads results back by plain SQL. SchedulerTest hands the same clock to the store and the
// scheduler, so both work from one notion of now. FaultyStores can stand between the two to fail a
// chosen storage call, and FakePool consumes what the scheduler sends into the dispatch channel.
// Failed setup calls end the process through ok_or_die.
template <class T>
T ok_or_die(Result<T> r) {
  if (!r.ok()) {
    // Recorded first so the message is reported before the abort; ASSERT macros can't be used
    // here, as they return void and this function returns a value.
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(r).value();
}
inline void ok_or_die(Status s) {
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message();
    std::abort();
  }
}

// Draws 0 unless told otherwise, so put-back delays are their base.
class ScriptedRandom final : public scheduler::RandomSource {
 public:
  std::uint64_t next_u64() override { return value.load(); }
  std::atomic<std::uint64_t> value{0};
};

// Forwards every storage call to a real backend; of the scheduler's calls
// below, fails the one numbered `fail_at` (1-based, counting every such
// call) once, before it reaches the backend, or every call of one
// operation by name.
class FaultyStores final : public ForwardingBackend {
 public:
  explicit FaultyStores(storage::Storage inner)
      : ForwardingBackend(std::move(inner)) {}

  // 0 disables the numbered fault, since the first counted call is number 1. To hit a later pass,
  // reset `calls` before setting this.
  std::atomic<int> fail_at{0};
  mutable std::atomic<int> calls{0};
  // Set by the numbered fault only, never by `always_fail`; a loop over `fail_at` can stop once a
  // run leaves it false.
  mutable std::atomic<bool> hit{false};
  std::string always_fail;  // set before use

  using ForwardingBackend::dequeue;
  using ForwardingBackend::dequeue_batch;
  Result<std::optional<Job>> dequeue(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, const storage::LifoQueues& lifo,
      const storage::TaskFilter& tasks) const override {
    if (fault("dequeue")) return injected();
    return inner()->dequeue(queues, now, ns, lifo, tasks);
  }
  Result<std::vector<Job>> dequeue_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const storage::LifoQueues& lifo,
      const storage::TaskFilter& tasks) const override {
    if (fault("dequeue_batch")) return injected();
    return inner()->dequeue_batch(queues, now, ns, limit, lifo, tasks);
  }
  Result<std::optional<std::int64_t>> claim_execution(
      const std::string& id, const std::string& owner) const override {
    if (fault("claim_execution")) return injected();
    return inner()->claim_execution(id, owner);
  }
  Result<std::vector<std::optional<std::int64_t>>> claim_executions(
      const std::vector<std::string>& ids, const std::string& owner) const override {
    if (fault("claim_executions")) return injected();
    return inner()->claim_executions(ids, owner);
  }
  Status clear_execution_claim(const std::string& id,
                               const std::optional<std::string>& ns) const override {
    if (fault("clear_execution_claim")) return injected();
    return inner()->clear_execution_claim(id, ns);
  }
  Status reschedule_job(const std::string& id, std::int64_t due,
                        const std::optional<std::string>& ns) const override {
    if (fault("reschedule_job")) return injected();
    return inner()->reschedule_job(id, due, ns);
  }
  Status move_to_dlq(const Job& job, const std::string& error,
                     const std::optional<std::string>& metadata, bool shed,
                     const std::optional<storage::ClaimFence>& fence) const override {
    if (fault("move_to_dlq")) return injected();
    return inner()->move_to_dlq(job, error, metadata, shed, fence);
  }
  Result<storage::QueueStats> stats_by_queue(
      const std::string& queue, const std::optional<std::string>& ns) const override {
    if (fault("stats_by_queue")) return injected();
    return inner()->stats_by_queue(queue, ns);
  }
  Result<std::int64_t> count_running_by_task(
      const std::string& task, const std::optional<std::string>& ns) const override {
    if (fault("count_running_by_task")) return injected();
    return inner()->count_running_by_task(task, ns);
  }
  Result<std::vector<std::string>> list_paused_queues() const override {
    if (fault("list_paused_queues")) return injected();
    return inner()->list_paused_queues();
  }
  Result<bool> try_acquire_token(const std::string& key, double max_tokens,
                                 double refill) const override {
    if (fault("try_acquire_token")) return injected();
    return inner()->try_acquire_token(key, max_tokens, refill);
  }
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(
      const std::string& task) const override {
    if (fault("get_circuit_breaker")) return injected();
    return inner()->get_circuit_breaker(task);
  }
  Status save_circuit_breaker(const CircuitBreakerState& row) const override {
    if (fault("save_circuit_breaker")) return injected();
    return inner()->save_circuit_breaker(row);
  }

 private:
  // Each override asks here before forwarding. With fail_at 3, calls 1 and 2 pass, call 3 fails
  // and call 4 passes again, so an immediate retry of the failed operation reaches the backend.
  bool fault(const char* op) const {
    if (!always_fail.empty() && always_fail == op) return true;
    const int n = ++calls;
    if (n == fail_at.load()) {
      hit = true;
      return true;
    }
    return false;
  }
  static CoreError injected() { return CoreError::storage("injected fault"); }

};

// Drains the dispatch channel on its own thread until it closes, handing
// each job to `on_job` (which may finish it). Joined by stop_and_join() or
// the destructor.
class FakePool {
 public:
  using OnJob = std::function<void(Job&)>;

  explicit FakePool(sync::Receiver<Job> rx, OnJob on_job = {})
      : rx_(std::move(rx)), on_job_(std::move(on_job)) {}
  // For a started pool this waits until the channel closes; destroying the pool while a sender
  // keeps it open would hang.
  ~FakePool() { join(); }

  // The pool driver body: receives until the channel is closed and drained.
  void drive() {
    std::vector<Job> got;
    while (rx_.recv_many(got, 64) == sync::RecvStatus::kReceived) {
      for (Job& job : got) {
        // Runs outside the lock, so a slow callback doesn't hold up received() or count(), and may
        // call them itself. The id is added only afterwards: count() == 3 means that three
        // callbacks have returned.
        if (on_job_) on_job_(job);
        MutexLock lock(mu_);
        received_.push_back(job.id);
      }
      got.clear();
    }
    // Set after the last id is recorded, so once ended() is true, received() is complete.
    ended_ = true;
  }
  // Call at most once before join(): assigning to a std::thread that is still joinable terminates
  // the process. A test may instead run drive() on a thread of its own.
  void start() {
    thread_ = std::thread([this] { drive(); });
  }
  // Does nothing if the pool was never started or is already joined, so a test may join early and
  // leave the destructor to repeat it.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> received() {
    MutexLock lock(mu_);
    return received_;
  }
  std::size_t count() {
    MutexLock lock(mu_);
    return received_.size();
  }
  bool ended() const { return ended_.load(); }
  sync::Receiver<Job>& receiver() { return rx_; }

 private:
  sync::Receiver<Job> rx_;
  OnJob on_job_;
  Mutex mu_;
  std::vector<std::string> received_ GUARDED_BY(mu_);
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000'000;

  void SetUp() override {
    path_ = dir_.file("queue.db");
    storage::OpenOptions options;
    options.db_path = path_;
    options.clock = clock_;
    store_.emplace(ok_or_die(storage::Storage::open(options)));
  }

  const storage::Backend& db() const { return **store_; }
  scheduler::SchedulerEnv env() { return {clock_, monotonic_, random_}; }

  std::unique_ptr<scheduler::Scheduler> make(
      scheduler::SchedulerConfig config = {},
      std::vector<std::string> queues = {"default"},
      scheduler::SchedulerStorage stores = {}) {
    // A null `claims` is taken to mean that no stores were given, and all roles then come from
    // `store_`. A caller passing its own stores must set `claims` too, or the others are
    // overwritten.
    if (!stores.claims) stores = scheduler::SchedulerStorage::of(*store_);
    return std::make_unique<scheduler::Scheduler>(
        std::move(stores), std::move(queues), std::move(config), std::nullopt,
        "w1", env());
  }

  // Due 1 ms before kStart by default, so a job is ready on the first poll without moving the
  // clock.
  static NewJob request(std::string queue = "default",
                        std::string task = "task", std::int32_t priority = 0,
                        std::int64_t scheduled_at = kStart - 1) {
    NewJob r;
    r.queue = std::move(queue);
    r.task_name = std::move(task);
    r.payload = Bytes{1, 2, 3};
    r.priority = priority;
    r.scheduled_at = scheduled_at;
    r.max_retries = 3;
    r.timeout_ms = 60'000;
    return r;
  }
  Job put(NewJob r) { return ok_or_die(db().enqueue(std::move(r))); }
  std::vector<Job> put_many(int n, const NewJob& r) {
    return ok_or_die(db().enqueue_batch(std::vector<NewJob>(n, r)));
  }

  // Gives an empty string for no row, for NULL and for an empty value alike, so callers can't tell
  // these apart. It reads the file at `path_`, so a test that replaces `store_` must update both
  // together.
  std::string scalar(const std::string& sql) const {
    Rows r = sqlite_rows(path_, sql);
    if (r.empty() || r[0].empty() || !r[0][0]) return "";
    return *r[0][0];
  }
  // "0".."5" for a live job, "archived:N" for a finished one.
  std::string status_of(const std::string& id) const {
    // The live table is asked first; an id in neither table gives "archived:" with no number.
    std::string live = scalar("SELECT status FROM jobs WHERE id = '" + id + "'");
    if (!live.empty()) return live;
    return "archived:" +
           scalar("SELECT status FROM archived_jobs WHERE id = '" + id + "'");
  }
  // The job must still be in the live table: for an archived or unknown id scalar() returns an
  // empty string, on which std::stoll throws.
  std::int64_t due_of(const std::string& id) const {
    return std::stoll(
        scalar("SELECT scheduled_at FROM jobs WHERE id = '" + id + "'"));
  }
  bool has_claim(const std::string& id) const {
    return !scalar("SELECT job_id FROM execution_claims WHERE job_id = '" + id +
                   "'")
                .empty();
  }
  std::int64_t count(const std::string& sql) const {
    return std::stoll(scalar(sql));
  }

  // Declared before `store_` because members are destroyed in reverse order: the store goes first,
  // then the directory holding its file.
  TempDir dir_;
  std::string path_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  // Separate from the wall clock and starting at 0; advancing `clock_` doesn't move it.
  std::shared_ptr<ManualClock> monotonic_ = std::make_shared<ManualClock>(0);
  std::shared_ptr<ScriptedRandom> random_ = std::make_shared<ScriptedRandom>();
  std::optional<storage::Storage> store_;
};

}  // namespace tovrin::testing_util
