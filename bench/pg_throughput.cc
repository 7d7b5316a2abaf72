// SPDX-License-Identifier: Apache-2.0
// The job path on PostgreSQL at the storage level (bench/job_path_bench.h),
// with batch enqueue set against the server's own bulk insert of the same
// rows (one INSERT ... SELECT from a staging table holding the very rows
// enqueue_batch wrote). Every round runs on a fresh schema of the server in
// TOVRIN_TEST_PG_URL (or --url=...), dropped afterwards.
//
// Run: build/bench/pg_throughput [--rounds=N] [--jobs=N] [--batch=N]
//      [--only=NAME ...]
#include <libpq-fe.h>

#include <random>
#include <string>

#include "bench/job_path_bench.h"

namespace {

using namespace tovrin::bench;
using tovrin::storage::Storage;
using Clock = std::chrono::steady_clock;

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

Storage open(const JobPathSettings& s, const Schema& schema) {
  tovrin::storage::OpenOptions options;
  options.kind = tovrin::storage::BackendKind::kPostgres;
  options.db_url = s.url;
  options.schema = schema.name();
  options.pool_size = 10;
  return must(Storage::open(options));
}

FreshStore fresh_schema(const JobPathSettings& s) {
  auto schema = std::make_shared<Schema>(s.url);
  Storage db = open(s, *schema);
  return {schema, std::move(db)};
}

// Rows per second of the server moving the rows enqueue_batch writes into
// a fresh `jobs` table with one autocommit INSERT ... SELECT: the engine's
// limit for the same rows, indexes and all.
double server_bulk_insert(const JobPathSettings& s) {
  Schema source(s.url);
  fill(open(s, source), s);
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

}  // namespace

int main(int argc, char** argv) {
  const auto medians = run_measures(argc, argv, "TOVRIN_TEST_PG_URL", [] {
    std::vector<Measure> measures = job_path_measures(fresh_schema);
    measures.insert(measures.begin() + 1,
                    Measure{"server_bulk_insert", server_bulk_insert});
    return measures;
  });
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
