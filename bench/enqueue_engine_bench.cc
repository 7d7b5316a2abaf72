// SPDX-License-Identifier: Apache-2.0
// Enqueue against the SQLite engine's own limit, measured in one run on
// fresh files: the engine bulk-inserting 100,000 job rows with one
// INSERT ... SELECT (from a staging table holding the very rows tovrin
// writes, and from a recursive CTE) and inserting rows one autocommit
// statement at a time, beside tovrin's enqueue_batch and enqueue at the
// storage level. The rounds interleave engine and tovrin so that a noisy
// machine slows both alike; the summary prints median rates and the ratios
// tovrin / engine.
//
// Run: build/bench/enqueue_engine_bench [--rounds=N] [--json] plus the
// usual --benchmark_* flags. --json prints only each measurement's rate of
// every round, as one JSON object (bench/py_enqueue_ratio.py reads it for
// its engine control).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/perf_control.h"
#include "core/clock.h"
#include "core/storage/sqlite/connection.h"
#include "core/storage/storage.h"
#include "core/uuid7.h"

namespace {

using tovrin::NewJob;
using tovrin::storage::Storage;
using Clock = std::chrono::steady_clock;

constexpr int kBatchJobs = 100'000;
constexpr int kSingleJobs = 20'000;
constexpr std::size_t kPayloadBytes = 32;

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

template <class T>
T must(tovrin::Result<T> r) {
  if (!r.ok()) die(r.error().message());
  return std::move(r).value();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using tovrin::bench::perf_control;

// Wall time and this thread's CPU time since construction. Every measured
// body runs on the calling thread, so on a machine shared with other work
// the CPU time still tells what the work costs.
class Stopwatch {
 public:
  Stopwatch() { perf_control("enable\n"); }
  double wall() const {
    return std::chrono::duration<double>(Clock::now() - wall_start_).count();
  }
  double cpu() const { return thread_cpu_seconds() - cpu_start_; }

 private:
  Clock::time_point wall_start_ = Clock::now();
  double cpu_start_ = thread_cpu_seconds();
};

// A fresh directory holding one freshly migrated queue file.
class FreshFile {
 public:
  FreshFile() {
    char tmpl[] = "/tmp/tovrin-enqbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/bench.db";
  }
  ~FreshFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  Storage open() const { return must(Storage::open_sqlite(path_, true)); }

 private:
  std::string dir_;
  std::string path_;
};

NewJob small_job() {
  NewJob r;
  r.queue = "bench";
  r.task_name = "noop";
  r.payload = tovrin::Bytes(kPayloadBytes, 7);
  r.timeout_ms = 60'000;
  r.max_retries = 3;
  r.scheduled_at = tovrin::now_ms();
  return r;
}

// A raw connection with the pragmas every pooled connection runs.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      die("open failed");
    }
    sqlite3_busy_timeout(db_, 5000);
    for (std::string_view p : tovrin::storage::sqlite::kSqlitePragmas) {
      exec(std::string(p));
    }
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      die(sql + ": " + (err ? err : "?"));
    }
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      die(sql + ": " + sqlite3_errmsg(db_));
    }
    return st;
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The columns tovrin writes for a job without optional values.
constexpr const char* kColumns =
    "id, queue, task_name, payload, status, priority, created_at, "
    "scheduled_at, retry_count, max_retries, timeout_ms, cancel_requested, "
    "has_deps";
constexpr const char* kValues = "?, ?, ?, ?, 0, 0, ?, ?, 0, 3, 60000, 0, 0";

void bind_row(RawDb& raw, sqlite3_stmt* st, const std::string& id,
              const tovrin::Bytes& payload, std::int64_t now) {
  sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(st, 2, "bench", 5, SQLITE_STATIC);
  sqlite3_bind_text(st, 3, "noop", 4, SQLITE_STATIC);
  sqlite3_bind_blob(st, 4, payload.data(), static_cast<int>(payload.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(st, 5, now);
  sqlite3_bind_int64(st, 6, now);
  if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(raw.db()));
  sqlite3_reset(st);
}

// Measured rates by measurement name, one per round: by wall time, and by
// the measuring thread's CPU time ("name/cpu").
std::map<std::string, std::vector<double>>& rates() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

void record(benchmark::State& state, const std::string& name, int rows,
            const Stopwatch& watch) {
  const double wall = watch.wall();
  const double cpu = watch.cpu();
  perf_control("disable\n");
  state.SetIterationTime(wall);
  state.counters["rows/s"] = rows / wall;
  state.counters["rows/cpu-s"] = rows / cpu;
  rates()[name].push_back(rows / wall);
  rates()[name + "/cpu"].push_back(rows / cpu);
}

// The engine: the batch's rows, staged beforehand in a temporary table,
// moved into `jobs` by one autocommit INSERT ... SELECT.
void engine_bulk_staged(benchmark::State& state) {
  for (auto _ : state) {
    FreshFile f;
    { f.open(); }
    RawDb raw(f.path());
    raw.exec(std::string("CREATE TEMP TABLE staging AS SELECT ") + kColumns +
             " FROM main.jobs WHERE 0");
    const tovrin::Bytes payload(kPayloadBytes, 7);
    const std::int64_t now = tovrin::now_ms();
    raw.exec("BEGIN");
    sqlite3_stmt* st = raw.prepare(std::string("INSERT INTO temp.staging (") +
                                   kColumns + ") VALUES (" + kValues + ")");
    for (int i = 0; i < kBatchJobs; ++i) {
      bind_row(raw, st, tovrin::new_uuid_v7(), payload, now);
    }
    sqlite3_finalize(st);
    raw.exec("COMMIT");
    const Stopwatch watch;
    raw.exec(std::string("INSERT INTO main.jobs (") + kColumns + ") SELECT " +
             kColumns + " FROM temp.staging");
    record(state, "engine_bulk_staged", kBatchJobs, watch);
  }
}

// The engine: one autocommit INSERT ... SELECT over a recursive CTE that
// makes ids of the same length and order as UUIDv7 text.
void engine_bulk_cte(benchmark::State& state) {
  for (auto _ : state) {
    FreshFile f;
    { f.open(); }
    RawDb raw(f.path());
    const std::string now = std::to_string(tovrin::now_ms());
    const std::string sql =
        std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                    "FROM n WHERE i < ") +
        std::to_string(kBatchJobs) + ") INSERT INTO main.jobs (" + kColumns +
        ") SELECT printf('0190f2a4-%04x-7%03x-8%03x-%012x', i >> 16, i & 4095, "
        "i & 4095, i), 'bench', 'noop', zeroblob(" +
        std::to_string(kPayloadBytes) + "), 0, 0, " + now + ", " + now +
        ", 0, 3, 60000, 0, 0 FROM n";
    const Stopwatch watch;
    raw.exec(sql);
    record(state, "engine_bulk_cte", kBatchJobs, watch);
  }
}

// The engine: one prepared single-row INSERT stepped in autocommit per row.
void engine_single(benchmark::State& state) {
  for (auto _ : state) {
    FreshFile f;
    { f.open(); }
    RawDb raw(f.path());
    std::vector<std::string> ids;
    ids.reserve(kSingleJobs);
    for (int i = 0; i < kSingleJobs; ++i) ids.push_back(tovrin::new_uuid_v7());
    const tovrin::Bytes payload(kPayloadBytes, 7);
    sqlite3_stmt* st = raw.prepare(std::string("INSERT INTO main.jobs (") +
                                   kColumns + ") VALUES (" + kValues + ")");
    const Stopwatch watch;
    for (const std::string& id : ids) {
      bind_row(raw, st, id, payload, tovrin::now_ms());
    }
    record(state, "engine_single", kSingleJobs, watch);
    sqlite3_finalize(st);
  }
}

void tovrin_batch(benchmark::State& state) {
  for (auto _ : state) {
    FreshFile f;
    Storage db = f.open();
    std::vector<NewJob> requests(kBatchJobs, small_job());
    const Stopwatch watch;
    // The caller keeps the jobs: dropping them is not part of the enqueue.
    std::vector<tovrin::Job> jobs = must(db->enqueue_batch(std::move(requests)));
    record(state, "tovrin_batch", kBatchJobs, watch);
    benchmark::DoNotOptimize(jobs.data());
  }
}

void tovrin_single(benchmark::State& state) {
  for (auto _ : state) {
    FreshFile f;
    Storage db = f.open();
    const NewJob job = small_job();
    const Stopwatch watch;
    for (int i = 0; i < kSingleJobs; ++i) {
      benchmark::DoNotOptimize(must(db->enqueue(job)));
    }
    record(state, "tovrin_single", kSingleJobs, watch);
  }
}

// Prints nothing (--json keeps stdout for the summary).
class QuietReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>&) override {}
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_summary(bool json) {
  std::map<std::string, double> m;
  for (const auto& [name, values] : rates()) m[name] = median(values);
  auto ratio = [&](const std::string& a, const std::string& b) {
    return m.count(a) && m.count(b) && m[b] > 0 ? m[a] / m[b] : 0.0;
  };
  if (json) {
    // Every round's rate, in round order.
    std::printf("{");
    const char* sep = "";
    for (const auto& [name, values] : rates()) {
      std::printf("%s\"%s\": [", sep, name.c_str());
      for (std::size_t i = 0; i < values.size(); ++i) {
        std::printf("%s%.1f", i > 0 ? ", " : "", values[i]);
      }
      std::printf("]");
      sep = ", ";
    }
    std::printf("}\n");
    return;
  }
  std::printf("\nmedian rates (rows/s) over %zu round(s):\n",
              rates().empty() ? 0 : rates().begin()->second.size());
  for (const auto& [name, rate] : m) {
    std::printf("  %-20s %12.0f\n", name.c_str(), rate);
  }
  std::printf("ratios (by wall time, by CPU time):\n");
  auto both = [&](const char* what, const char* a, const char* b) {
    std::printf("  %-30s %6.3f %6.3f\n", what, ratio(a, b),
                ratio((std::string(a) + "/cpu").c_str(),
                      (std::string(b) + "/cpu").c_str()));
  };
  both("batch  / engine bulk (staged)", "tovrin_batch", "engine_bulk_staged");
  both("batch  / engine bulk (CTE)", "tovrin_batch", "engine_bulk_cte");
  both("single / engine autocommit", "tovrin_single", "engine_single");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool json = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  struct Entry {
    const char* name;
    void (*fn)(benchmark::State&);
  };
  const Entry entries[] = {
      {"engine_bulk_staged", engine_bulk_staged},
      {"engine_bulk_cte", engine_bulk_cte},
      {"tovrin_batch", tovrin_batch},
      {"engine_single", engine_single},
      {"tovrin_single", tovrin_single},
  };
  for (int r = 0; r < rounds; ++r) {
    for (const Entry& e : entries) {
      benchmark::RegisterBenchmark(
          (std::string(e.name) + "/round:" + std::to_string(r + 1)).c_str(),
          e.fn)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (json) {
    // Keep stdout for the summary alone.
    QuietReporter quiet;
    benchmark::RunSpecifiedBenchmarks(&quiet);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  print_summary(json);
  benchmark::Shutdown();
  return 0;
}
