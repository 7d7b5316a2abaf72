// SPDX-License-Identifier: Apache-2.0
// The job path on Redis at the storage level: batch enqueue, and claim +
// complete (dequeue_and_claim_batch, then complete_batch with each job's
// fence) from 1 and from 4 threads, each thread on the shared pool. Every
// round runs under a fresh key prefix on the server in
// TOVRIN_TEST_REDIS_URL (or --url=...), whose keys are deleted afterwards;
// the summary prints the median rate of the rounds.
//
// Run: build/bench/redis_throughput [--rounds=N] [--jobs=N] [--batch=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/perf_control.h"
#include "core/clock.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/url.h"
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

// A key prefix of its own, whose keys are deleted on destruction.
class Prefix {
 public:
  explicit Prefix(const std::string& url) : url_(url) {
    std::random_device rd;
    name_ = "bench_" + std::to_string(rd() % 1'000'000'000u) + ":";
  }
  ~Prefix() {
    using namespace tovrin::storage::redis_backend;
    auto conn = must(RedisConnection::open(must(parse_redis_url(url_)), {}));
    std::string cursor = "0";
    do {
      auto r =
          must(conn->command({"SCAN", cursor, "MATCH",
                              glob_escaped(name_) + "*", "COUNT", "1000"}));
      cursor = r.elements.at(0).str;
      Argv del = {"UNLINK"};
      for (const auto& k : r.elements.at(1).elements) del.push_back(k.str);
      if (del.size() > 1) must(conn->command(del));
    } while (cursor != "0");
  }
  const std::string& name() const { return name_; }

 private:
  std::string url_;
  std::string name_;
};

Storage open(const Settings& s, const Prefix& prefix) {
  tovrin::storage::OpenOptions options;
  options.kind = tovrin::storage::BackendKind::kRedis;
  options.db_url = s.url;
  options.key_prefix = prefix.name();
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
  Prefix prefix(s.url);
  Storage db = open(s, prefix);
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

// Jobs per second of claim + complete by `threads` threads draining
// `s.jobs` due jobs.
double claim_complete(const Settings& s, int threads) {
  Prefix prefix(s.url);
  Storage db = open(s, prefix);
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
  if (const char* url = std::getenv("TOVRIN_TEST_REDIS_URL")) s.url = url;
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
  if (s.url.empty()) die("set TOVRIN_TEST_REDIS_URL or pass --url=");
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
      {"claim_complete_1",
       [](const Settings& st) { return claim_complete(st, 1); }},
      {"claim_complete_4",
       [](const Settings& st) { return claim_complete(st, 4); }},
  };
  std::printf("%d jobs per round, %d rounds, claim/complete batch %d\n", s.jobs,
              s.rounds, s.batch);
  for (const Measure& m : measures) {
    if (!wanted(m.name)) continue;
    std::vector<double> rates;
    for (int r = 0; r < s.rounds; ++r) rates.push_back(m.run(s));
    std::printf("%-18s median %9.0f jobs/s  (", m.name, median(rates));
    for (std::size_t i = 0; i < rates.size(); ++i) {
      std::printf("%s%.0f", i ? ", " : "", rates[i]);
    }
    std::printf(")\n");
    std::fflush(stdout);
  }
  return 0;
}
