// SPDX-License-Identifier: Apache-2.0
// Opening and closing the storage tests' backends, their raw inspection and
// the catalogue inserts that arrange rows no operation can write.
#include "tests/cpp/storage_fixture.h"

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <functional>
#include <string_view>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/sql/session.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/statements/task_logs.h"
#include "core/storage/statements/task_metrics.h"

namespace tovrin::testing_util {

namespace {

// Treats a variable set to the empty string like an unset one, so callers need only a null check
// to tell whether it is configured.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// redis://HOST:PORT[/DB]
struct RedisAddress {
  std::string host;
  int port = 6379;
  int db = 0;
};

std::optional<RedisAddress> parse_redis_url(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress out;
  // The database has to come off before the port: the port step keeps only the text ahead of the
  // colon, so a path still attached would be lost with it.
  const std::size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    out.db = std::atoi(std::string(rest.substr(slash + 1)).c_str());
    rest = rest.substr(0, slash);
  }
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos) {
    out.port = std::atoi(std::string(rest.substr(colon + 1)).c_str());
    rest = rest.substr(0, colon);
  }
  out.host = std::string(rest);
  return out;
}

// Deletes every key under `prefix`; what a test stored must not leak into
// the next one. Failures are reported, not fatal.
void delete_redis_keys(const std::string& url, const std::string& prefix) {
  const std::optional<RedisAddress> address = parse_redis_url(url);
  if (!address) {
    ADD_FAILURE() << "TOVRIN_TEST_REDIS_URL is not a redis:// URL";
    return;
  }
  // hiredis reports most connection failures through a non-null context whose err is set. Such a
  // context still has to be freed, hence the separate null checks in this branch.
  redisContext* ctx = redisConnect(address->host.c_str(), address->port);
  if (ctx == nullptr || ctx->err != 0) {
    ADD_FAILURE() << "cannot reach Redis to clean up: "
                  << (ctx != nullptr ? ctx->errstr : "no context");
    if (ctx != nullptr) redisFree(ctx);
    return;
  }
  auto command = [&](auto... args) {
    return static_cast<redisReply*>(redisCommand(ctx, args...));
  };
  if (redisReply* r = command("SELECT %d", address->db)) freeReplyObject(r);
  // The trailing star makes this a SCAN glob that matches every key starting with the prefix.
  const std::string pattern = prefix + "*";
  std::string cursor = "0";
  // SCAN hands out the keyspace in pages, and only a returned cursor of "0" marks the end. A page
  // may hold no keys and still carry a non-zero cursor, so an empty page must not stop the loop.
  // COUNT is a hint for the work per call, not a limit on the result. A key may also turn up
  // twice; deleting it again does nothing.
  do {
    redisReply* page =
        command("SCAN %s MATCH %s COUNT 1000", cursor.c_str(), pattern.c_str());
    if (page == nullptr || page->type != REDIS_REPLY_ARRAY ||
        page->elements != 2) {
      if (page != nullptr) freeReplyObject(page);
      ADD_FAILURE() << "SCAN failed while cleaning up " << prefix;
      // Leaves only the loop, so the context is still freed below.
      break;
    }
    // Copies the cursor out because the page owns its text and is freed before the next SCAN uses
    // it. The nested key array belongs to the page too and must not be freed on its own.
    cursor.assign(page->element[0]->str, page->element[0]->len);
    redisReply* keys = page->element[1];
    for (std::size_t i = 0; i < keys->elements; ++i) {
      // %b takes a pointer and a length, so keys with spaces or zero bytes are passed on intact.
      if (redisReply* r = command("DEL %b", keys->element[i]->str,
                                  keys->element[i]->len)) {
        freeReplyObject(r);
      }
    }
    freeReplyObject(page);
  } while (cursor != "0");
  redisFree(ctx);
}

}  // namespace

// GoogleTest puts this text into the name of each parameterized test, where only letters, digits
// and underscores are accepted.
std::string backend_name(const ::testing::TestParamInfo<BackendKind>& info) {
  switch (info.param) {
    case BackendKind::kSqlite:
      return "Sqlite";
    case BackendKind::kPostgres:
      return "Postgres";
    case BackendKind::kRedis:
      return "Redis";
  }
  return "Unknown";
}

// The clock and the fault plan are created once per fixture and shared with the storage through
// its options, so both stay the same objects when a test opens or reopens a backend.
StorageFixture::StorageFixture()
    : clock_(std::make_shared<TestClock>()),
      faults_(std::make_shared<FaultPlan>()) {}

StorageFixture::~StorageFixture() { close_backend(); }

// Closes whatever was open, builds the options for the chosen kind and hands over to reopen(). The
// skip and failure macros return from this function only: a caller goes on running with no storage
// open unless it checks for that itself.
void StorageFixture::open_backend(BackendKind kind) {
  close_backend();
  kind_ = kind;
  storage::OpenOptions options;
  options.kind = kind;
  options.clock = clock_;
  // The flag is read only here, so it has to be set before the backend is opened; reopen() reuses
  // the wrappers chosen now.
  if (with_faults_) {
    options.wrap_session = faulty_sessions(faults_);
    options.redis_seam = faulty_commands(faults_);
  }
  switch (kind) {
    case BackendKind::kSqlite:
      dir_.emplace();
      path_ = dir_->file("queue.db");
      options.db_path = path_;
      break;
    case BackendKind::kPostgres:
      if (pg_url() == nullptr) {
        // A missing URL skips the test on a developer's machine but fails it in CI, where a skip
        // could hide that the backend was never tested.
        if (env("CI") != nullptr) FAIL() << "TOVRIN_TEST_PG_URL is not set in CI";
        GTEST_SKIP() << "TOVRIN_TEST_PG_URL not set";
      }
      schema_.emplace();
      options.db_url = pg_url();
      options.schema = schema_->name();
      break;
    case BackendKind::kRedis: {
      const char* url = env("TOVRIN_TEST_REDIS_URL");
      if (url == nullptr) {
        if (env("CI") != nullptr) {
          FAIL() << "TOVRIN_TEST_REDIS_URL is not set in CI";
        }
        GTEST_SKIP() << "TOVRIN_TEST_REDIS_URL not set";
      }
      // A random prefix keeps tests that share one Redis server apart. It is set only once the URL
      // is known to exist, so a non-empty prefix tells close_backend() that there are keys to
      // delete.
      redis_prefix_ = "tovrin-test-" + random_hex(8) + ":";
      options.db_url = url;
      options.key_prefix = redis_prefix_;
      break;
    }
  }
  options_ = options;
  reopen();
}

// Opens the storage again with the saved options, hence on the same file, schema or key prefix, so
// a test can check what survives a restart. The old storage is destroyed first so that the two
// never overlap.
void StorageFixture::reopen() {
  storage_.reset();
  auto opened = storage::Storage::open(options_);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  storage_.emplace(std::move(opened).value());
}

// Storage and the direct connection go first, since both work on the schema or file removed after
// them. Every step tolerates having nothing to release, so the destructor can run this again after
// an explicit close.
void StorageFixture::close_backend() {
  storage_.reset();
  pg_direct_.reset();
  schema_.reset();  // drops the schema
  dir_.reset();     // removes the file
  if (!redis_prefix_.empty()) {
    delete_redis_keys(env("TOVRIN_TEST_REDIS_URL"), redis_prefix_);
    redis_prefix_.clear();
  }
}

// Empties the backend while the storage stays open. For SQL it reads the table names from the
// catalogue and deletes the rows in one batch: with a single table jobs it runs BEGIN; DELETE FROM
// "jobs"; COMMIT;. The tables themselves remain, which is why the rows of schema_migrations are
// kept too. On Redis, trouble shows up as a test failure and not in the returned status.
Status StorageFixture::clear_data() const {
  std::string tables_sql;
  switch (kind_) {
    case BackendKind::kSqlite:
      tables_sql =
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
          "LIKE 'sqlite_%' AND name <> 'schema_migrations'";
      break;
    case BackendKind::kPostgres:
      tables_sql =
          "SELECT table_name FROM information_schema.tables WHERE "
          "table_schema = '" + schema_->name() +
          "' AND table_type = 'BASE TABLE' AND table_name <> "
          "'schema_migrations'";
      break;
    case BackendKind::kRedis:
      delete_redis_keys(env("TOVRIN_TEST_REDIS_URL"), redis_prefix_);
      return ok_status();
  }
  std::string wipe = "BEGIN;";
  for (const auto& row : peek(tables_sql)) {
    wipe += " DELETE FROM \"" + row[0].value_or("") + "\";";
  }
  return arrange(wipe + " COMMIT;");
}

NewJob StorageFixture::request(std::string queue, std::string task) {
  NewJob r;
  r.queue = std::move(queue);
  r.task_name = std::move(task);
  r.payload = Bytes{1, 2, 3};
  r.scheduled_at = 0;
  r.max_retries = 3;
  r.timeout_ms = 60'000;
  return r;
}

// Takes a job through both steps a worker needs: dequeue, then claim under the owner's name. The
// epoch returned can be passed to holds_claim(). If the claim fails, the dequeue is not undone
// here. The returned job is the copy from dequeue, read before the claim was made.
Result<std::pair<Job, std::int64_t>> StorageFixture::claim_next(
    const std::string& queue, const std::string& owner) const {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                          db().dequeue({queue}, now(), std::nullopt, {}));
  if (!job) return CoreError::plain("no due job in queue " + queue);
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> epoch,
                          db().claim_execution(job->id, owner));
  if (!epoch) return CoreError::plain("job " + job->id + " already claimed");
  return std::pair<Job, std::int64_t>(std::move(*job), *epoch);
}

// Gives "none" for an unknown id, otherwise where the job lives plus its numeric status, such as
// "live:2" or "archived:2". The lookup by id does not say which side the job came from, so the
// archive is listed and searched for it.
Result<std::string> StorageFixture::status_of(const std::string& id) const {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, db().get_job(id, std::nullopt));
  if (!job) return std::string("none");
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> archived,
                          db().list_archived(1 << 30, 0, std::nullopt));
  const std::string status = std::to_string(status_code(job->status));
  for (const Job& a : archived) {
    if (a.id == id) return "archived:" + status;
  }
  return "live:" + status;
}

Result<std::vector<Job>> StorageFixture::all_jobs() const {
  return db().list_jobs_filtered(storage::JobFilter{}, 1 << 30, 0);
}

// Looks at the stored claim directly, whoever owns it; holds_claim() asks the backend about a
// particular owner instead.
Result<bool> StorageFixture::has_claim(const std::string& job_id) const {
  if (is_redis()) {
    const auto& redis =
        static_cast<const storage::redis_backend::RedisBackend&>(db());
    TOVRIN_ASSIGN_OR_RETURN(auto conn, redis.connection());
    TOVRIN_ASSIGN_OR_RETURN(
        auto reply, conn->command({"EXISTS", redis.keys().exec_claim(job_id)}));
    // EXISTS with one key answers 1 or 0.
    return reply.integer == 1;
  }
  // The count arrives as text, so it is compared with "1". A query that yields no value gives ""
  // and therefore false.
  return peek_scalar("SELECT COUNT(*) FROM execution_claims WHERE job_id = '" +
                     job_id + "'") == "1";
}

// The backend answers whether the claim was lost, so the result is inverted. The retry count is
// taken from the job passed in, so an older copy of the job asks about an earlier attempt.
Result<bool> StorageFixture::holds_claim(
    const Job& job, const std::string& owner,
    std::optional<std::int64_t> epoch) const {
  TOVRIN_ASSIGN_OR_RETURN(
      bool lost, db().verify_execution_claim(job.id, owner, job.retry_count,
                                             epoch, std::nullopt));
  return !lost;
}

namespace {

using StatementsOf = std::function<std::vector<sql::Statement>(sql::Dialect)>;

// Runs the whole list in one write transaction. The first statement that fails ends the loop, and
// its status is handed to with_transaction. The lease must stay alive throughout, as conn only
// refers to the session it holds.
Status run_in_transaction(const storage::sqlops::SqlBackend& backend,
                          const StatementsOf& statements) {
  namespace sqlops = storage::sqlops;
  TOVRIN_ASSIGN_OR_RETURN(sqlops::SessionLease lease, backend.session());
  sqlops::Session& conn = *lease;
  const std::vector<sql::Statement> all = statements(conn.dialect());
  return sqlops::with_transaction(conn, sqlops::TxKind::kWrite, [&]() -> Status {
    for (const sql::Statement& st : all) TOVRIN_TRY(conn.execute(st));
    return ok_status();
  });
}

}  // namespace

namespace {

// Writes records as the Redis backend keeps them (documents and indexes),
// in one pipeline.
Status redis_write(
    const storage::Backend& db,
    const std::function<void(const storage::redis_backend::KeySpace&,
                             std::vector<storage::redis_backend::Argv>&)>&
        fill) {
  // The cast is unchecked, so callers must have tested is_redis() first.
  const auto& redis =
      static_cast<const storage::redis_backend::RedisBackend&>(db);
  std::vector<storage::redis_backend::Argv> commands;
  fill(redis.keys(), commands);
  // With nothing to write, returns before taking a connection.
  if (commands.empty()) return ok_status();
  TOVRIN_ASSIGN_OR_RETURN(auto conn, redis.connection());
  TOVRIN_TRY(conn->pipeline(commands));
  return ok_status();
}

}  // namespace

// On Redis each entry needs two writes: the document under its own key, and its id in a sorted set
// scored by failed_at. An entry e1 that failed at 5000 is indexed as member e1 with score 5000.
// Without the second write the document would exist but be missing from the index.
Status StorageFixture::insert_dead_letters(
    const std::vector<DeadJobEntry>& entries) const {
  if (is_redis()) {
    return redis_write(db(), [&](const auto& keys, auto& out) {
      for (const DeadJobEntry& e : entries) {
        out.push_back({"SET", keys.dlq(e.id), json::encode(e)});
        out.push_back(
            {"ZADD", keys.dlq_all(), std::to_string(e.failed_at), e.id});
      }
    });
  }
  return run_in_transaction(sql(), [&](sql::Dialect d) {
    std::vector<sql::Statement> out;
    for (const DeadJobEntry& e : entries) out.push_back(sql::dead_letter::insert(d, e));
    return out;
  });
}

Status StorageFixture::insert_archived(const std::vector<Job>& jobs) const {
  if (is_redis()) {
    const auto& redis =
        static_cast<const storage::redis_backend::RedisBackend&>(db());
    // Jobs are written one at a time here, so a failure leaves the earlier ones in place, while
    // the SQL branch puts them all in one transaction.
    for (const Job& j : jobs) TOVRIN_TRY(redis.TEST_insert_archived(j));
    return ok_status();
  }
  return run_in_transaction(sql(), [&](sql::Dialect d) {
    std::vector<sql::Statement> out;
    for (const Job& j : jobs) out.push_back(sql::archived_jobs::insert(d, j));
    return out;
  });
}

// Logs and metrics each get a document and two index entries, one in the overall set and one per
// job or per task, both scored by the record's time. Errors have no separate document: they are
// appended to a list per job, so they keep the order of the vector, and inserting the same error
// twice stores it twice.
Status StorageFixture::insert_history(const std::vector<LogEntry>& logs,
                                      const std::vector<MetricEntry>& metrics,
                                      const std::vector<JobError>& errors) const {
  if (is_redis()) {
    return redis_write(db(), [&](const auto& keys, auto& out) {
      for (const LogEntry& l : logs) {
        const std::string at = std::to_string(l.logged_at);
        out.push_back({"SET", keys.log(l.id), json::encode(l)});
        out.push_back({"ZADD", keys.logs_all(), at, l.id});
        out.push_back({"ZADD", keys.logs_by_job(l.job_id), at, l.id});
      }
      for (const MetricEntry& m : metrics) {
        const std::string at = std::to_string(m.recorded_at);
        out.push_back({"SET", keys.metric(m.id), json::encode(m)});
        out.push_back({"ZADD", keys.metrics_all(), at, m.id});
        out.push_back({"ZADD", keys.metrics_by_task(m.task_name), at, m.id});
      }
      for (const JobError& e : errors) {
        out.push_back(
            {"RPUSH", keys.key({"job_errors", e.job_id}), json::encode(e)});
      }
    });
  }
  return run_in_transaction(sql(), [&](sql::Dialect d) {
    std::vector<sql::Statement> out;
    for (const LogEntry& l : logs) out.push_back(sql::task_logs::insert(d, l));
    for (const MetricEntry& m : metrics) {
      out.push_back(sql::task_metrics::insert(d, m));
    }
    for (const JobError& e : errors) out.push_back(sql::job_errors::insert(d, e));
    return out;
  });
}

// Runs raw SQL beside the storage under test. The helpers return an error text, where empty means
// success; a failure carries the SQL along so the message shows which statement broke.
Status StorageFixture::arrange(const std::string& sql) const {
  switch (kind_) {
    case BackendKind::kSqlite: {
      const std::string error = sqlite_exec(path_, sql);
      if (error.empty()) return ok_status();
      return CoreError::storage(error + " in: " + sql);
    }
    case BackendKind::kPostgres: {
      // The direct connection is made on first use, shared with peek(), and kept until
      // close_backend() drops it ahead of the schema.
      if (!pg_direct_) pg_direct_ = std::make_unique<PgDirect>(schema_->name());
      const std::string error = pg_direct_->exec(sql);
      if (error.empty()) return ok_status();
      return CoreError::storage(error + " in: " + sql);
    }
    case BackendKind::kRedis:
      break;
  }
  return CoreError::plain("arrange() runs SQL; this backend is Redis: " + sql);
}

Rows StorageFixture::peek(const std::string& sql) const {
  switch (kind_) {
    case BackendKind::kSqlite:
      return sqlite_rows(path_, sql);
    case BackendKind::kPostgres:
      if (!pg_direct_) pg_direct_ = std::make_unique<PgDirect>(schema_->name());
      return pg_direct_->rows(sql);
    case BackendKind::kRedis:
      break;
  }
  // Rows has no room for an error, so the misuse is recorded as a test failure and the caller gets
  // an empty result.
  ADD_FAILURE() << "peek on a backend without SQL: " << sql;
  return {};
}

// Returns the first column of the first row. No rows, no columns and SQL NULL all become "", so a
// caller cannot tell them from a stored empty text.
std::string StorageFixture::peek_scalar(const std::string& sql) const {
  Rows r = peek(sql);
  if (r.empty() || r[0].empty() || !r[0][0]) return "";
  return *r[0][0];
}

}  // namespace tovrin::testing_util
