// SPDX-License-Identifier: Apache-2.0
// The job path on PostgreSQL at the storage level: batch enqueue against
// the server's own bulk insert of the same rows (one INSERT ... SELECT from
// a staging table holding the very rows enqueue_batch wrote), and claim +
// complete (dequeue_and_claim_batch, then complete_batch with each job's
// fence) from 1 and from 4 threads, each thread on the shared pool.
// Every round runs on a fresh schema of the server in TOVRIN_TEST_PG_URL
// (or --url=...), dropped afterwards; the summary prints the median rate of
// the rounds.
//
// Run: build/bench/pg_throughput [--rounds=N] [--jobs=N] [--batch=N]
//      [--only=NAME ...]
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/perf_control.h"
#include "core/clock.h"
#include "core/storage/storage.h"

namespace {

using tovrin::NewJob;
using tovrin::storage::Storage;
using Clock = std::chrono::steady_clock;

struct Settings {
  std::string url;
  int rounds = 3;
  int jobs = 100'000;
  int batch = 100;  // jobs per claim and per completion
};

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(tovrin::Result<T> r) {
  if (!r.ok()) die(r.error().message());
  return std::move(r).value();
}
void must(tovrin::Status s) {
  if (!s.ok()) die(s.error().message());
}

using tovrin::bench::perf_control;

// A schema of its own, dropped with everything in it on destruction.
class Schema {
 public:
  explicit Schema(const std::string& url) : url_(url) {
    std::random_device rd;
    name_ = "bench_" + std::to_string(rd() % 1'000'000'000u);
  }
  ~Schema() {
    PGconn* conn = PQconnectdb(url_.c_str());
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    PQclear(PQexec(
        conn, ("DROP SCHEMA IF EXISTS \"" + name_ + "\" CASCADE").c_str()));
    PQfinish(conn);
  }
  const std::string& name() const { return name_; }

 private:
  std::string url_;
  std::string name_;
};

Storage open(const Settings& s, const Schema& schema) {
  tovrin::storage::OpenOptions options;
  options.kind = tovrin::storage::BackendKind::kPostgres;
  options.db_url = s.url;
  options.schema = schema.name();
  options.pool_size = 10;
  return must(Storage::open(options));
}

std::vector<NewJob> requests(int n) {
  std::vector<NewJob> out(n);
  for (NewJob& r : out) {
    r.queue = "bench";
    r.task_name = "noop";
    r.payload = tovrin::Bytes(32, 7);
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Jobs per second of enqueue_batch, `s.jobs` jobs in batches of 10,000.
double batch_enqueue(const Settings& s) {
  Schema schema(s.url);
  Storage db = open(s, schema);
  constexpr int kPerCall = 10'000;
  std::vector<std::vector<NewJob>> calls;
  for (int done = 0; done < s.jobs; done += kPerCall) {
    calls.push_back(requests(std::min(kPerCall, s.jobs - done)));
  }
  perf_control("enable\n");
  const auto start = Clock::now();
  for (auto& call : calls) must(db->enqueue_batch(std::move(call)));
  const double took = seconds_since(start);
  perf_control("disable\n");
  return s.jobs / took;
}

// Rows per second of the server moving the rows enqueue_batch writes into
// a fresh `jobs` table with one autocommit INSERT ... SELECT: the engine's
// limit for the same rows, indexes and all.
double server_bulk_insert(const Settings& s) {
  Schema source(s.url);
  {
    Storage db = open(s, source);
    for (int done = 0; done < s.jobs; done += 10'000) {
      must(db->enqueue_batch(requests(std::min(10'000, s.jobs - done))));
    }
  }
  Schema target(s.url);
  { Storage db = open(s, target); }  // migrated, empty
  PGconn* conn = PQconnectdb(s.url.c_str());
  if (PQstatus(conn) != CONNECTION_OK) die(PQerrorMessage(conn));
  auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      const std::string error = PQresultErrorMessage(r);
      PQclear(r);
      die(error);
    }
    PQclear(r);
  };
  exec("CREATE TEMP TABLE staging AS SELECT * FROM \"" + source.name() +
       "\".\"jobs\"");
  exec("ANALYZE staging");
  perf_control("enable\n");
  const auto start = Clock::now();
  exec("INSERT INTO \"" + target.name() + "\".\"jobs\" SELECT * FROM staging");
  const double took = seconds_since(start);
  perf_control("disable\n");
  PQfinish(conn);
  return s.jobs / took;
}

// Jobs per second of claim + complete by `threads` threads draining
// `s.jobs` due jobs.
double claim_complete(const Settings& s, int threads) {
  Schema schema(s.url);
  Storage db = open(s, schema);
  for (int done = 0; done < s.jobs; done += 10'000) {
    must(db->enqueue_batch(requests(std::min(10'000, s.jobs - done))));
  }
  const std::int64_t due = tovrin::now_ms() + 1;
  std::vector<std::thread> workers;
  std::vector<std::int64_t> counts(threads, 0);
  perf_control("enable\n");
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string owner = "scheduler-bench-" + std::to_string(t);
      for (;;) {
        auto batch = must(db->dequeue_and_claim_batch(
            {"bench"}, due, std::nullopt, static_cast<std::uint64_t>(s.batch),
            {}, owner));
        if (batch.jobs.empty()) return;
        std::vector<tovrin::storage::CompletedJob> outcomes;
        outcomes.reserve(batch.jobs.size());
        for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
          const tovrin::Job& job = batch.jobs[i];
          outcomes.push_back({job.id, job.task_name, tovrin::Bytes{1}, 1000,
                              tovrin::storage::ClaimFence{
                                  owner, job.retry_count, batch.epochs[i]}});
        }
        must(db->complete_batch(outcomes, std::nullopt));
        counts[t] += static_cast<std::int64_t>(batch.jobs.size());
      }
    });
  }
  for (auto& w : workers) w.join();
  const double took = seconds_since(start);
  perf_control("disable\n");
  std::int64_t total = 0;
  for (std::int64_t c : counts) total += c;
  if (total != s.jobs) die("drained " + std::to_string(total) + " jobs");
  return s.jobs / took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (const char* url = std::getenv("TOVRIN_TEST_PG_URL")) s.url = url;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* flag) -> const char* {
      const std::size_t n = std::strlen(flag);
      return arg.compare(0, n, flag) == 0 ? arg.c_str() + n : nullptr;
    };
    if (const char* v = value("--url=")) {
      s.url = v;
    } else if (const char* v = value("--rounds=")) {
      s.rounds = std::max(1, std::atoi(v));
    } else if (const char* v = value("--jobs=")) {
      s.jobs = std::max(1, std::atoi(v));
    } else if (const char* v = value("--batch=")) {
      s.batch = std::max(1, std::atoi(v));
    } else if (const char* v = value("--only=")) {
      only.emplace_back(v);
    } else {
      die("unknown argument: " + arg);
    }
  }
  if (s.url.empty()) die("set TOVRIN_TEST_PG_URL or pass --url=");
  auto wanted = [&](const char* name) {
    return only.empty() ||
           std::find(only.begin(), only.end(), name) != only.end();
  };

  struct Measure {
    const char* name;
    double (*run)(const Settings&);
  };
  const Measure measures[] = {
      {"batch_enqueue", [](const Settings& st) { return batch_enqueue(st); }},
      {"server_bulk_insert",
       [](const Settings& st) { return server_bulk_insert(st); }},
      {"claim_complete_1",
       [](const Settings& st) { return claim_complete(st, 1); }},
      {"claim_complete_4",
       [](const Settings& st) { return claim_complete(st, 4); }},
  };
  std::printf("%d jobs per round, %d rounds, claim/complete batch %d\n", s.jobs,
              s.rounds, s.batch);
  std::vector<std::pair<std::string, double>> medians;
  for (const Measure& m : measures) {
    if (!wanted(m.name)) continue;
    std::vector<double> rates;
    for (int r = 0; r < s.rounds; ++r) rates.push_back(m.run(s));
    medians.emplace_back(m.name, median(rates));
    std::printf("%-18s median %9.0f jobs/s  (", m.name, median(rates));
    for (std::size_t i = 0; i < rates.size(); ++i) {
      std::printf("%s%.0f", i ? ", " : "", rates[i]);
    }
    std::printf(")\n");
    std::fflush(stdout);
  }
  auto find = [&](const char* name) -> double {
    for (const auto& [n, rate] : medians) {
      if (n == name) return rate;
    }
    return 0;
  };
  if (find("batch_enqueue") > 0 && find("server_bulk_insert") > 0) {
    std::printf("ratio batch_enqueue / server_bulk_insert: %.3f\n",
                find("batch_enqueue") / find("server_bulk_insert"));
  }
  return 0;
}
