// SPDX-License-Identifier: Apache-2.0
// Batch enqueue on PostgreSQL (skipped without TOVRIN_TEST_PG_URL) loads
// its rows with COPY; a session that cannot copy writes them with
// multi-row inserts. Both must store the very same values and refuse a
// batch the same way: the same error, nothing of the batch kept, and the
// one pooled connection fit for the next call.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/postgres/connection.h"
#include "core/storage/sql/forwarding_session.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_fixture.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

using namespace std::string_literals;
using testing_util::pg_url;
using testing_util::PgDirect;
using testing_util::PgSchema;

// The engine's session with its bulk load turned off.
class InsertOnly final : public sqlops::ForwardingSession {
 public:
  using ForwardingSession::ForwardingSession;
  bool can_copy_rows() const override { return false; }
};

// A migrated store in `schema` on one pooled connection; with `inserts`,
// its batches go through multi-row inserts.
Result<Storage> open_store(const PgSchema& schema, bool inserts) {
  OpenOptions options;
  options.kind = BackendKind::kPostgres;
  options.db_url = pg_url();
  options.schema = schema.name();
  options.pool_size = 1;
  if (inserts) {
    options.wrap_session = [](std::unique_ptr<sqlops::Session> s) {
      return std::unique_ptr<sqlops::Session>(
          std::make_unique<InsertOnly>(std::move(s)));
    };
  }
  return Storage::open(options);
}

NewJob plain(std::string queue = "q") {
  NewJob r;
  r.queue = std::move(queue);
  r.task_name = "t";
  r.payload = Bytes{1, 2, 3};
  r.scheduled_at = 1'000;
  return r;
}

// A batch as its rows came back, ids and creation times aside (they are
// the enqueue's own).
std::vector<Job> stored(const Storage& db, const std::vector<Job>& jobs) {
  std::vector<Job> out;
  for (const Job& j : jobs) {
    auto got = db->get_job(j.id, j.namespace_);
    EXPECT_TRUE(got.ok() && got->has_value()) << j.id;
    if (!got.ok() || !got->has_value()) continue;
    EXPECT_EQ(**got, j) << "stored row differs from the enqueued job";
    Job row = std::move(**got);
    row.id.clear();
    row.created_at = 0;
    out.push_back(std::move(row));
  }
  return out;
}

TEST(PostgresCopy, OddValuesAreStoredAsInsertsStoreThem) {
  TOVRIN_REQUIRE_PG();
  constexpr auto i32 = std::numeric_limits<std::int32_t>::min();
  constexpr auto I32 = std::numeric_limits<std::int32_t>::max();
  constexpr auto i64 = std::numeric_limits<std::int64_t>::min();
  constexpr auto I64 = std::numeric_limits<std::int64_t>::max();
  std::vector<NewJob> batch;
  {
    NewJob r = plain();  // bytea with NUL and high bytes, extreme integers
    r.payload = Bytes{0, 'a', 0, 0, 0xff, 0x80};
    r.priority = i32;
    r.max_retries = I32;
    r.timeout_ms = I64;
    r.scheduled_at = i64;
    r.expires_at = i64;
    r.result_ttl_ms = 0;
    batch.push_back(r);
  }
  {
    NewJob r = plain("очередь");  // non-ASCII text, empty strings
    r.task_name = "任务 🚀 é";
    r.payload = Bytes{};
    r.priority = I32;
    r.max_retries = -1;
    r.scheduled_at = I64;
    r.unique_key = "ключ-é";
    r.metadata = "";
    r.notes = "";
    r.namespace_ = "";
    r.debounce_key = "";
    r.expires_at = -1;
    r.result_ttl_ms = I64;
    batch.push_back(r);
  }
  {
    NewJob r = plain();  // a payload far larger than one send buffer
    r.payload.resize(3 << 20);
    for (std::size_t i = 0; i < r.payload.size(); ++i) {
      r.payload[i] = static_cast<std::uint8_t>(i * 7);
    }
    r.metadata = R"({"k": "v\u0001"})";
    r.namespace_ = "ns";
    batch.push_back(r);
  }
  // Enough plain rows for several groups around the odd ones.
  for (int i = 0; i < 700; ++i) batch.push_back(plain(std::to_string(i)));
  batch.push_back(batch[1]);
  batch.back().unique_key = "last";

  PgSchema copy_schema, insert_schema;
  Storage copying = MUST(open_store(copy_schema, false));
  Storage inserting = MUST(open_store(insert_schema, true));
  const std::vector<Job> copied = MUST(copying->enqueue_batch(batch));
  const std::vector<Job> inserted = MUST(inserting->enqueue_batch(batch));
  ASSERT_EQ(copied.size(), batch.size());
  const std::vector<Job> a = stored(copying, copied);
  const std::vector<Job> b = stored(inserting, inserted);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << i;
  // Absent values are NULL and empty ones empty, not the other way round.
  PgDirect direct(copy_schema.name());
  EXPECT_EQ(
      direct.rows("SELECT COUNT(*) FROM jobs WHERE metadata = '' AND "
                  "namespace = '' AND notes = '' AND debounce_key = ''")[0][0],
      "2");
  EXPECT_EQ(direct.rows("SELECT COUNT(*) FROM jobs WHERE metadata IS NULL AND "
                        "namespace IS NULL AND topic IS NULL")[0][0],
            "701");
}

TEST(PostgresCopy, RefusedBatchKeepsNothingAndFailsAsInsertsDo) {
  TOVRIN_REQUIRE_PG();
  // 600 rows are inserted in groups of 256, 256, 64, 16 and 8 rows.
  struct Case {
    const char* name;
    std::function<void(std::vector<NewJob>&)> spoil;
    const char* says;  // in the error's message
  } cases[] = {
      {"one unique key in two groups",
       [](auto& b) { b[3].unique_key = b[300].unique_key = "k"; },
       "duplicate key"},
      {"a unique key a stored job holds",
       [](auto& b) { b[590].unique_key = "held"; }, "duplicate key"},
      {"text with a NUL in a later group",
       [](auto& b) { b[520].metadata = "a\0b"s; }, "$189 contains a NUL"},
      {"a duplicate before the NUL's group",
       [](auto& b) {
         b[3].unique_key = b[10].unique_key = "k";
         b[400].task_name = "\0"s;
       },
       "duplicate key"},
      {"a duplicate in the NUL's own group",
       [](auto& b) {
         b[3].unique_key = b[270].unique_key = "k";
         b[300].queue = "q\0"s;
       },
       "$970 contains a NUL"},
      {"text that is not UTF-8", [](auto& b) { b[100].task_name = "\xff\xfe"; },
       "UTF8"},
      {"a missing dependency", [](auto& b) { b[599].depends_on = {"nope"}; },
       "dependency not found"},
  };
  PgSchema copy_schema, insert_schema;
  Storage copying = MUST(open_store(copy_schema, false));
  Storage inserting = MUST(open_store(insert_schema, true));
  for (const Storage* db : {&copying, &inserting}) {
    NewJob holder = plain();
    holder.unique_key = "held";
    MUST((*db)->enqueue(holder));
  }
  PgDirect copy_rows(copy_schema.name()), insert_rows(insert_schema.name());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NewJob> batch(600, plain());
    c.spoil(batch);
    const CoreError by_copy = MUST_FAIL(copying->enqueue_batch(batch));
    const CoreError by_inserts = MUST_FAIL(inserting->enqueue_batch(batch));
    EXPECT_NE(by_copy.message().find(c.says), std::string::npos)
        << by_copy.message();
    EXPECT_EQ(by_copy.message(), by_inserts.message());
    EXPECT_EQ(by_copy.kind(), by_inserts.kind());
    EXPECT_EQ(by_copy.retryable(), by_inserts.retryable());
    EXPECT_EQ(by_copy.is_unique_violation(), by_inserts.is_unique_violation());
    EXPECT_EQ(copy_rows.rows("SELECT COUNT(*) FROM jobs")[0][0], "1");
    EXPECT_EQ(insert_rows.rows("SELECT COUNT(*) FROM jobs")[0][0], "1");
  }
  // Each store's one connection serves the next batch.
  MUST(copying->enqueue_batch({plain(), plain()}));
  EXPECT_EQ(copy_rows.rows("SELECT COUNT(*) FROM jobs")[0][0], "3");
}

// A load stopped by its own source is ended and its answers read: the
// connection is usable once the transaction is rolled back. A load whose
// server went away marks the connection unusable, so the pool drops it.
TEST(PostgresCopy, AStoppedOrCutLoadNeverLeavesTheConnectionHalfWay) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  { Storage migrated = MUST(open_store(schema, false)); }
  std::vector<Job> jobs;
  for (int i = 0; i < 4'000; ++i) jobs.push_back(new_job(plain()));
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "server gone" : "source failed");
    auto conn = MUST(postgres::PgConnection::connect(pg_url()));
    MUST(conn->exec("SET search_path TO \"" + schema.name() + "\""));
    const std::string pid = conn->query("SELECT pg_backend_pid()")->text(0, 0);
    PgDirect other(schema.name());
    MUST(conn->begin(sqlops::TxKind::kWrite));
    std::size_t next = 0;
    Status loaded = conn->copy_rows(
        sql::jobs::kTable, sql::jobs::insert_columns(),
        [&](std::vector<sql::SqlValue>& row) -> Result<sqlops::RowMark> {
          if (next == 1'000) {
            if (!cut) return CoreError::plain("source gave up");
            other.rows("SELECT pg_terminate_backend(" + pid + ")");
          }
          if (next == jobs.size()) return sqlops::RowMark::kEnd;
          sql::jobs::insert_values(jobs[next], row);
          // The stopped load marks no groups: it is all one, unsent.
          const bool first = cut && next % 256 == 0;
          ++next;
          return first ? sqlops::RowMark::kFirstOfGroup : sqlops::RowMark::kRow;
        });
    ASSERT_FALSE(loaded.ok());
    if (cut) {
      EXPECT_FALSE(conn->reusable());
    } else {
      EXPECT_EQ(loaded.error().message(), "source gave up");
      MUST(conn->exec("ROLLBACK"));
      EXPECT_TRUE(conn->reusable());
      EXPECT_EQ(conn->query("SELECT 1")->text(0, 0), "1");
    }
    EXPECT_EQ(other.rows("SELECT COUNT(*) FROM jobs")[0][0], "0");
  }
}

}  // namespace
}  // namespace tovrin::storage
