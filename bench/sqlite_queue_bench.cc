// SPDX-License-Identifier: Apache-2.0
// Throughput of the SQLite backend's hot paths, in jobs per second: batch
// enqueue, single enqueues (one transaction each) and the storage-level
// claim + complete cycle in batches of 64, over jobs that share one due
// time (the common case after a batch enqueue) and over distinct due times.
// Each run uses a fresh file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "core/storage/storage.h"

namespace {

using tovrin::NewJob;
using tovrin::storage::Storage;

class TempDb {
 public:
  TempDb() {
    char tmpl[] = "/tmp/tovrin-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto opened = Storage::open_sqlite(dir_ + "/bench.db", true);
    if (!opened.ok()) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::abort();
    }
    db_.emplace(std::move(opened).value());
  }
  ~TempDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const tovrin::storage::Backend& db() const { return **db_; }

 private:
  std::string dir_;
  std::optional<Storage> db_;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

NewJob small_job() {
  NewJob r;
  r.queue = "bench";
  r.task_name = "noop";
  r.payload = tovrin::Bytes(32, 7);
  r.timeout_ms = 60'000;
  return r;
}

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

void BM_EnqueueBatch100k(benchmark::State& state) {
  constexpr int kJobs = 100'000;
  for (auto _ : state) {
    TempDb t;
    std::vector<NewJob> requests(kJobs, small_job());
    const auto start = Clock::now();
    benchmark::DoNotOptimize(must(t.db().enqueue_batch(std::move(requests))));
    state.SetIterationTime(seconds_since(start));
  }
  state.counters["jobs/s"] = benchmark::Counter(
      static_cast<double>(kJobs) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_EnqueueSingle(benchmark::State& state) {
  TempDb t;
  for (auto _ : state) benchmark::DoNotOptimize(must(t.db().enqueue(small_job())));
  state.counters["jobs/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Dequeues the whole queue in batches of 64, records the claims and
// completes each batch under its fences.
void claim_complete_all(const tovrin::storage::Backend& db, std::size_t expected) {
  constexpr std::uint64_t kBatch = 64;
  std::size_t done = 0;
  for (;;) {
    auto jobs = must(db.dequeue_batch({"bench"}, tovrin::now_ms(), std::nullopt,
                                      kBatch, {}));
    if (jobs.empty()) break;
    std::vector<std::string> ids;
    for (const auto& j : jobs) ids.push_back(j.id);
    auto epochs = must(db.claim_executions(ids, "scheduler-bench"));
    std::vector<tovrin::storage::CompletedJob> batch;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      batch.push_back({ids[i], "noop", std::nullopt, 1000,
                       tovrin::storage::ClaimFence{"scheduler-bench", 0,
                                                   epochs[i]}});
    }
    must(db.complete_batch(batch, std::nullopt));
    done += jobs.size();
  }
  if (done != expected) std::abort();
}

// state.range(0): 1 gives every job the same due time, as one batch enqueue
// does (ties are ordered by id); 0 gives each its own.
void BM_ClaimComplete100k(benchmark::State& state) {
  constexpr int kJobs = 100'000;
  const bool shared_due_time = state.range(0) != 0;
  for (auto _ : state) {
    TempDb t;
    std::vector<NewJob> requests(kJobs, small_job());
    for (int i = 0; i < kJobs; ++i) requests[i].scheduled_at = shared_due_time ? 1 : i;
    must(t.db().enqueue_batch(std::move(requests)));
    const auto start = Clock::now();
    claim_complete_all(t.db(), kJobs);
    state.SetIterationTime(seconds_since(start));
  }
  state.counters["jobs/s"] = benchmark::Counter(
      static_cast<double>(kJobs) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_EnqueueBatch100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_EnqueueSingle)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ClaimComplete100k)
    ->ArgName("shared_due_time")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

BENCHMARK_MAIN();
