// SPDX-License-Identifier: Apache-2.0
// The job path on Redis at the storage level (bench/job_path_bench.h):
// every round runs under a fresh key prefix on the server in
// TOVRIN_TEST_REDIS_URL (or --url=...), whose keys are deleted afterwards.
//
// Run: build/bench/redis_throughput [--rounds=N] [--jobs=N] [--batch=N]
//      [--only=NAME ...]
#include <random>
#include <string>

#include "bench/job_path_bench.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/redis_backend/url.h"

namespace {

using namespace tovrin::bench;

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

FreshStore fresh_prefix(const JobPathSettings& s) {
  auto prefix = std::make_shared<Prefix>(s.url);
  tovrin::storage::OpenOptions options;
  options.kind = tovrin::storage::BackendKind::kRedis;
  options.db_url = s.url;
  options.key_prefix = prefix->name();
  return {prefix, must(tovrin::storage::Storage::open(options))};
}

}  // namespace

int main(int argc, char** argv) {
  run_measures(argc, argv, "TOVRIN_TEST_REDIS_URL",
               [] { return job_path_measures(fresh_prefix); });
  return 0;
}
