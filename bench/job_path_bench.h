// SPDX-License-Identifier: Apache-2.0
// The storage-level job path benchmark shared by the server backends:
// batch enqueue, and claim + complete (dequeue_and_claim_batch, then
// complete_batch with each job's fence) from 1 and from 4 threads, each
// thread on the shared pool. Every round runs on a fresh store the backend's
// program makes (a throwaway schema or key prefix), and the summary prints
// the median rate of the rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/perf_control.h"
#include "core/clock.h"
#include "core/storage/storage.h"

namespace tovrin::bench {

struct JobPathSettings {
  std::string url;
  int rounds = 3;
  int jobs = 100'000;
  int batch = 100;  // jobs per claim and per completion
};

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r) {
  if (!r.ok()) die(r.error().message());
  return std::move(r).value();
}
inline void must(Status s) {
  if (!s.ok()) die(s.error().message());
}

// A fresh store: the storage, and what removes the store when released.
struct FreshStore {
  std::shared_ptr<void> cleanup;
  storage::Storage db;
};
using FreshStoreMaker = std::function<FreshStore(const JobPathSettings&)>;

inline std::vector<NewJob> bench_requests(int n) {
  std::vector<NewJob> out(n);
  for (NewJob& r : out) {
    r.queue = "bench";
    r.task_name = "noop";
    r.payload = Bytes(32, 7);
  }
  return out;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// `s.jobs` jobs enqueued in batches of 10,000.
inline void fill(const storage::Storage& db, const JobPathSettings& s) {
  for (int done = 0; done < s.jobs; done += 10'000) {
    must(db->enqueue_batch(bench_requests(std::min(10'000, s.jobs - done))));
  }
}

// Jobs per second of enqueue_batch, `s.jobs` jobs in batches of 10,000.
inline double batch_enqueue(const JobPathSettings& s,
                            const FreshStoreMaker& fresh) {
  FreshStore store = fresh(s);
  constexpr int kPerCall = 10'000;
  std::vector<std::vector<NewJob>> calls;
  for (int done = 0; done < s.jobs; done += kPerCall) {
    calls.push_back(bench_requests(std::min(kPerCall, s.jobs - done)));
  }
  perf_control("enable\n");
  const auto start = std::chrono::steady_clock::now();
  for (auto& call : calls) must(store.db->enqueue_batch(std::move(call)));
  const double took = seconds_since(start);
  perf_control("disable\n");
  return s.jobs / took;
}

// Jobs per second of claim + complete by `threads` threads draining
// `s.jobs` due jobs.
inline double claim_complete(const JobPathSettings& s, int threads,
                             const FreshStoreMaker& fresh) {
  FreshStore store = fresh(s);
  const storage::Storage& db = store.db;
  fill(db, s);
  const std::int64_t due = now_ms() + 1;
  std::vector<std::thread> workers;
  std::vector<std::int64_t> counts(threads, 0);
  perf_control("enable\n");
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string owner = "scheduler-bench-" + std::to_string(t);
      for (;;) {
        auto batch = must(db->dequeue_and_claim_batch(
            {"bench"}, due, std::nullopt, static_cast<std::uint64_t>(s.batch),
            {}, owner));
        if (batch.jobs.empty()) return;
        std::vector<storage::CompletedJob> outcomes;
        outcomes.reserve(batch.jobs.size());
        for (std::size_t i = 0; i < batch.jobs.size(); ++i) {
          const Job& job = batch.jobs[i];
          outcomes.push_back(
              {job.id, job.task_name, Bytes{1}, 1000,
               storage::ClaimFence{owner, job.retry_count, batch.epochs[i]}});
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

struct Measure {
  std::string name;
  std::function<double(const JobPathSettings&)> run;
};

// The three measures every server backend reports.
inline std::vector<Measure> job_path_measures(FreshStoreMaker fresh) {
  return {
      {"batch_enqueue",
       [fresh](const JobPathSettings& s) { return batch_enqueue(s, fresh); }},
      {"claim_complete_1",
       [fresh](const JobPathSettings& s) {
         return claim_complete(s, 1, fresh);
       }},
      {"claim_complete_4",
       [fresh](const JobPathSettings& s) {
         return claim_complete(s, 4, fresh);
       }},
  };
}

// Reads the flags (--url= --rounds= --jobs= --batch= --only=NAME ...; the
// URL defaults to the environment variable `url_env`), runs each wanted
// measure for the rounds and prints its median; returns name -> median.
inline std::vector<std::pair<std::string, double>> run_measures(
    int argc, char** argv, const char* url_env,
    const std::function<std::vector<Measure>(void)>& measures) {
  JobPathSettings s;
  if (const char* url = std::getenv(url_env)) s.url = url;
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
  if (s.url.empty()) die(std::string("set ") + url_env + " or pass --url=");
  std::printf("%d jobs per round, %d rounds, claim/complete batch %d\n", s.jobs,
              s.rounds, s.batch);
  std::vector<std::pair<std::string, double>> medians;
  for (const Measure& m : measures()) {
    if (!only.empty() &&
        std::find(only.begin(), only.end(), m.name) == only.end()) {
      continue;
    }
    std::vector<double> rates;
    for (int r = 0; r < s.rounds; ++r) rates.push_back(m.run(s));
    std::vector<double> sorted = rates;
    std::sort(sorted.begin(), sorted.end());
    medians.emplace_back(m.name, sorted[sorted.size() / 2]);
    std::printf("%-18s median %9.0f jobs/s  (", m.name.c_str(),
                medians.back().second);
    for (std::size_t i = 0; i < rates.size(); ++i) {
      std::printf("%s%.0f", i ? ", " : "", rates[i]);
    }
    std::printf(")\n");
    std::fflush(stdout);
  }
  return medians;
}

}  // namespace tovrin::bench
