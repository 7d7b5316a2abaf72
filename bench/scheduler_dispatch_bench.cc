// SPDX-License-Identifier: Apache-2.0
// The scheduler's dispatch path on SQLite with a fake pool: jobs per second
// from Pending to received by the pool (dequeue with its claims, CoDel,
// decision, in-flight record, channel send), the pool acknowledging each
// job at once (its in-flight record ends), for batch sizes 1 to 512 (the
// channel holds two batches); and the CPU an idle scheduler uses over 10 s
// (the tick backs off to 200 ms). Each run uses a fresh file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/storage.h"
#include "core/sync/channel.h"

namespace {

using tovrin::Job;
using tovrin::NewJob;
using tovrin::storage::Storage;
using namespace std::chrono_literals;

template <class T>
T must(tovrin::Result<T> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(r).value();
}
void must(tovrin::Status s) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
}

class TempDb {
 public:
  TempDb() {
    char tmpl[] = "/tmp/tovrin-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    db_.emplace(must(Storage::open_sqlite(dir_ + "/bench.db", true)));
  }
  ~TempDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const Storage& storage() const { return *db_; }
  // Closing the last connection checkpoints the write-ahead log, so a run
  // starts from the file a running worker sees rather than behind one
  // enqueue transaction of every job.
  void reopen() {
    db_.reset();
    db_.emplace(must(Storage::open_sqlite(dir_ + "/bench.db", true)));
  }

 private:
  std::string dir_;
  std::optional<Storage> db_;
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// state.range(0): the scheduler's batch size.
void BM_Dispatch(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  const int jobs = batch == 1 ? 20'000 : 100'000;
  for (auto _ : state) {
    TempDb t;
    NewJob r;
    r.queue = "bench";
    r.task_name = "noop";
    r.payload = tovrin::Bytes(32, 7);
    r.timeout_ms = 60'000;
    r.scheduled_at = 1;
    must(t.storage()->enqueue_batch(std::vector<NewJob>(jobs, r)));
    t.reopen();

    tovrin::scheduler::SchedulerConfig config;
    config.batch_size = batch;
    config.poll_interval = 1ms;
    tovrin::scheduler::Scheduler s(
        tovrin::scheduler::SchedulerStorage::of(t.storage()), {"bench"},
        config, std::nullopt, "bench");
    // Twice a large worker count, and room for a whole batch.
    auto ch = must(tovrin::sync::bounded_channel<Job>(std::max<std::size_t>(256, 2 * batch)));
    std::atomic<int> received{0};
    std::atomic<std::int64_t> done_ns{0};
    const auto start = std::chrono::steady_clock::now();
    auto rx = std::move(ch.receiver);
    auto pool = [&] {
      std::vector<Job> got;
      while (rx.recv_many(got, 1024) == tovrin::sync::RecvStatus::kReceived) {
        for (Job& j : got) (void)s.track_result(j.id);
        if ((received += static_cast<int>(got.size())) == jobs) {
          done_ns = (std::chrono::steady_clock::now() - start).count();
          s.stop();
        }
        got.clear();
      }
    };
    s.wake();
    must(s.run(std::move(ch.sender), pool));
    state.SetIterationTime(static_cast<double>(done_ns.load()) / 1e9);
  }
  state.counters["jobs/s"] = benchmark::Counter(
      static_cast<double>(jobs) * state.iterations(),
      benchmark::Counter::kIsRate);
}

// The storage call of the batch path alone (dequeue_and_claim_batch), with
// no scheduler: the floor the dispatch path stands on, for comparison with
// BM_Dispatch.
void BM_StorageOnly(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  const int jobs = 100'000;
  for (auto _ : state) {
    TempDb t;
    NewJob r;
    r.queue = "bench";
    r.task_name = "noop";
    r.payload = tovrin::Bytes(32, 7);
    r.timeout_ms = 60'000;
    r.scheduled_at = 1;
    must(t.storage()->enqueue_batch(std::vector<NewJob>(jobs, r)));
    t.reopen();
    const auto start = std::chrono::steady_clock::now();
    int done = 0;
    for (;;) {
      auto got = must(t.storage()->dequeue_and_claim_batch(
          {"bench"}, tovrin::now_ms(), std::nullopt, batch, {},
          "scheduler-bench"));
      if (got.jobs.empty()) break;
      done += static_cast<int>(got.jobs.size());
    }
    if (done != jobs) std::abort();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["jobs/s"] = benchmark::Counter(
      static_cast<double>(jobs) * state.iterations(),
      benchmark::Counter::kIsRate);
}

void BM_IdleCpu10s(benchmark::State& state) {
  for (auto _ : state) {
    TempDb t;
    tovrin::scheduler::Scheduler s(
        tovrin::scheduler::SchedulerStorage::of(t.storage()), {"bench"}, {},
        std::nullopt, "bench");
    auto ch = must(tovrin::sync::bounded_channel<Job>(8));
    auto rx = std::move(ch.receiver);
    const double cpu0 = process_cpu_seconds();
    std::thread stopper([&] {
      std::this_thread::sleep_for(10s);
      s.stop();
    });
    must(s.run(std::move(ch.sender), [&] {
      while (rx.recv()) {
      }
    }));
    stopper.join();
    const double cpu = process_cpu_seconds() - cpu0;
    state.counters["cpu_ms_per_10s"] = cpu * 1000;
    state.counters["cpu_percent"] = cpu / 10.0 * 100;
  }
}

}  // namespace

BENCHMARK(BM_Dispatch)
    ->ArgName("batch")
    ->Arg(1)
    ->Arg(32)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_StorageOnly)
    ->ArgName("batch")
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_IdleCpu10s)->Unit(benchmark::kSecond)->Iterations(1);

BENCHMARK_MAIN();
