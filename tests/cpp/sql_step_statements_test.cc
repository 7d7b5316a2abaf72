// SPDX-License-Identifier: Apache-2.0
// The statements over job_steps and the shared commit check, run on a
// migrated SQLite file and on the PostgreSQL test server through the same
// small connection interface: the INSERT forms, the load in position order
// with and without a namespace, the count and the NULL sum of a job
// without steps, and every refusal of a run or sleep commit (divergences
// with their texts, the three limits and their caps).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/storage/sql/step_commit.h"
#include "core/storage/statements/job_steps.h"
#include "tests/cpp/sql_statements_fixture.h"

namespace tovrin::sql {
namespace {

namespace js = job_steps;
using stmt_test::dialect_name;
using stmt_test::dialect_text;
using stmt_test::kBothDialects;
using stmt_test::OnBoth;

// Builds a run step whose fields follow from `seq`: position 2 gives the key 'k2', the single
// result byte 2, result_len 1 and created_at 1002. The byte is a narrowing cast, so positions that
// differ by 256 would share a result. Tests that need a sleep step change the kind, drop the
// result and set the wake time.
js::StepRow step_row(std::string id, std::string job, std::int32_t seq,
                     std::optional<std::string> ns = std::nullopt) {
  js::StepRow r;
  r.id = std::move(id);
  r.job_id = std::move(job);
  r.namespace_ = std::move(ns);
  r.step_key = "k" + std::to_string(seq);
  r.seq = seq;
  r.kind = "run";
  r.result = Bytes{static_cast<std::uint8_t>(seq)};
  r.result_len = 1;
  r.created_at = 1000 + seq;
  return r;
}

TEST(StepStatementTexts, StatementsInBothDialects) {
  for (Dialect d : kBothDialects) {
    SCOPED_TRACE(d == Dialect::kPostgres ? "pg" : "sqlite");
    // Written in the neutral notation, which dialect_text quotes for the dialect under test, so
    // one expected text serves both.
    const std::string all =
        "SELECT job_steps.id, job_steps.job_id, job_steps.namespace, "
        "job_steps.step_key, job_steps.seq, job_steps.kind, job_steps.result, "
        "job_steps.result_len, job_steps.wake_at, job_steps.created_at FROM "
        "job_steps WHERE ";
    // Without a namespace there is no condition on that column at all. It does not mean 'namespace
    // IS NULL', so the steps of each namespace come back.
    EXPECT_EQ(
        js::load_steps(d, "j", std::nullopt).text(),
        dialect_text(all + "(job_steps.job_id = ?) ORDER BY job_steps.seq "
                           "ASC",
                     d));
    EXPECT_EQ(
        js::load_steps(d, "j", "n").text(),
        dialect_text(all + "((job_steps.job_id = ?) AND (job_steps.namespace "
                           "= ?)) ORDER BY job_steps.seq ASC",
                     d));
    EXPECT_EQ(js::count_by_job(d, "j").text(),
              dialect_text("SELECT COUNT(*) FROM job_steps WHERE "
                           "(job_steps.job_id = ?)",
                           d));
    // The lower-case `sum` stays unquoted because a parenthesis follows it. The LIMIT is a bound
    // value, so it takes a marker of its own.
    EXPECT_EQ(js::sum_result_len_by_job(d, "j").text(),
              dialect_text("SELECT sum(job_steps.result_len) FROM job_steps "
                           "WHERE (job_steps.job_id = ?) LIMIT ?",
                           d));
    const Statement run = js::select_run_step_at_seq(d, "j", 3);
    EXPECT_EQ(run.text(),
              dialect_text("SELECT job_steps.step_key, job_steps.kind, "
                           "job_steps.result FROM job_steps WHERE "
                           "((job_steps.job_id = ?) AND (job_steps.seq = ?)) "
                           "LIMIT ?",
                           d));
    // The binds follow the markers: job, position, then the limit of one row.
    ASSERT_EQ(run.binds().size(), 3u);
    EXPECT_EQ(run.binds()[1], SqlValue::integer(3));  // 32-bit position
    EXPECT_EQ(run.binds()[2], SqlValue::bigint(1));
    EXPECT_EQ(js::select_sleep_step_at_seq(d, "j", 3).text(),
              dialect_text("SELECT job_steps.step_key, job_steps.kind, "
                           "job_steps.wake_at FROM job_steps WHERE "
                           "((job_steps.job_id = ?) AND (job_steps.seq = ?)) "
                           "LIMIT ?",
                           d));
    EXPECT_EQ(js::select_seq_by_step_key(d, "j", "k").text(),
              dialect_text("SELECT job_steps.seq FROM job_steps WHERE "
                           "((job_steps.job_id = ?) AND (job_steps.step_key = "
                           "?)) LIMIT ?",
                           d));
  }

  // The two forms that the commits write.
  js::StepRow run = step_row("i", "j", 0, "n");
  // A sleep step is the mirror of a run step: it has a wake time and no result, and its result_len
  // is 0.
  js::StepRow sleep = step_row("i", "j", 1, "n");
  sleep.kind = "sleep";
  sleep.result.reset();
  sleep.result_len = 0;
  sleep.wake_at = 5;
  const std::string cols =
      "INSERT INTO job_steps (id, job_id, namespace, step_key, seq, kind, "
      "result, result_len, wake_at, created_at) VALUES ";
  // PostgreSQL keeps all ten columns and writes DEFAULT for an absent value, which takes no
  // marker. One absent value out of ten leaves nine binds.
  Statement st = js::insert(Dialect::kPostgres, run);
  EXPECT_EQ(st.text(),
            dialect_text(cols + "(?, ?, ?, ?, ?, ?, ?, ?, DEFAULT, ?)",
                         Dialect::kPostgres));
  EXPECT_EQ(st.binds().size(), 9u);
  st = js::insert(Dialect::kPostgres, sleep);
  EXPECT_EQ(st.text(),
            dialect_text(cols + "(?, ?, ?, ?, ?, ?, DEFAULT, ?, ?, ?)",
                         Dialect::kPostgres));
  EXPECT_EQ(st.binds().size(), 9u);
  // SQLite has no DEFAULT keyword inside VALUES, so an absent value removes its column from the
  // list as well. The text thus varies with the row, and columns and markers must be dropped
  // together.
  st = js::insert(Dialect::kSqlite, run);
  EXPECT_EQ(st.text(),
            dialect_text("INSERT INTO job_steps (id, job_id, namespace, "
                         "step_key, seq, kind, result, result_len, created_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         Dialect::kSqlite));
  st = js::insert(Dialect::kSqlite, sleep);
  EXPECT_EQ(
      st.text(),
      dialect_text("INSERT INTO job_steps (id, job_id, namespace, "
                   "step_key, seq, kind, result_len, wake_at, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   Dialect::kSqlite));
  // With namespace, result and wake_at all absent, ten columns leave seven binds in either
  // dialect.
  run.namespace_.reset();
  run.result.reset();
  run.result_len = 0;
  // Searches for the VALUES part alone. The markers number the bound values, not the columns, so
  // the one after the first DEFAULT is $3.
  EXPECT_NE(js::insert(Dialect::kPostgres, run)
                .text()
                .find("VALUES ($1, $2, DEFAULT, $3, $4, $5, DEFAULT, $6, "
                      "DEFAULT, $7)"),
            std::string::npos);
  EXPECT_EQ(js::insert(Dialect::kSqlite, run).binds().size(), 7u);
}

TEST(StepLimits, CallerLimitsAreCapped) {
  // Each limit becomes the smaller of the caller's value and a fixed cap: 100000 steps, 64 MiB
  // (67108864) in total and 1 MiB (1048576) for one result.
  const js::StepLimits capped =
      js::effective_limits({500'000, 1ull << 40, 1ull << 30});
  EXPECT_EQ(capped.max_steps, 100'000u);
  EXPECT_EQ(capped.max_total_bytes, 67'108'864u);
  EXPECT_EQ(capped.max_result_bytes, 1'048'576u);
  // Values under the caps pass through unchanged, each on its own.
  const js::StepLimits low = js::effective_limits({3, 4, 5});
  EXPECT_EQ(low.max_steps, 3u);
  EXPECT_EQ(low.max_total_bytes, 4u);
  EXPECT_EQ(low.max_result_bytes, 5u);

  // One byte above the cap. The caller's own limit of 2^30 would admit it, so the refusal shows
  // that the size check applies the caps itself.
  js::RunStep big{"j", std::nullopt, 0, "k", Bytes(1'048'577, 1)};
  auto refused = js::check_result_size(big, {500'000, 1ull << 40, 1ull << 30});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "step 'k' exceeds the step bytes limit: 1048577 > 1048576");
  // Exactly at the cap is accepted, so the comparison is a strict 'greater than'; the empty braces
  // stand for the default limits.
  big.result = Bytes(1'048'576, 1);
  EXPECT_TRUE(js::check_result_size(big, {}).ok());
}

// Wraps the two commit calls so that a test names just the job, position, key and payload. Both go
// through the test's own session and take the namespace from `ns_`, so a test changes the
// namespace by setting that member before the call.
class Steps : public OnBoth {
 protected:
  storage::sqlops::Session& conn() { return session(); }

  // Reads back what is really stored. A row that cannot be decoded is reported as a test failure
  // and gives an empty list, so the size checks of the callers fail as well. The namespace filter
  // is off unless passed, whatever `ns_` holds.
  std::vector<js::StepRow> load(const std::string& job,
                                std::optional<std::string> ns = std::nullopt) {
    auto rows = js::from_rows(query(js::load_steps(d(), job, ns)));
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message());
    return rows.ok() ? *rows : std::vector<js::StepRow>{};
  }

  Result<js::CommitOutcome> run(const std::string& job, std::int32_t pos,
                                const std::string& key,
                                std::optional<Bytes> result,
                                const js::StepLimits& limits = {}) {
    // The fixed time 777 marks rows written by a run commit; sleep commits use 888, so created_at
    // shows which call wrote a row.
    return js::commit_run_step(conn(), {job, ns_, pos, key, std::move(result)},
                               limits, 777);
  }
  Result<js::SleepCommit> sleep(const std::string& job, std::int32_t pos,
                                const std::string& key, std::int64_t wake,
                                const js::StepLimits& limits = {}) {
    return js::commit_sleep_step(conn(), {job, ns_, pos, key, wake}, limits,
                                 888);
  }

  // Gives a success a text of its own, so an unexpected commit shows up as a plain mismatch
  // instead of a read of an error that isn't there.
  static std::string error_of(const auto& result) {
    return result.ok() ? "<ok>" : result.error().message();
  }

  std::optional<std::string> ns_ = "tenant";
};

TEST_P(Steps, LoadInPositionOrderWithOrWithoutNamespace) {
  // A job without steps.
  EXPECT_TRUE(load("j").empty());
  EXPECT_EQ(count(js::count_by_job(d(), "j")), 0);
  // An aggregate over no rows still returns one row, holding NULL. That is why the sum is read as
  // an optional, while the count above is a plain 0.
  auto sum = query(js::sum_result_len_by_job(d(), "j"));
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(*sum[0].opt_bigint(0), std::nullopt);

  js::StepRow s2 = step_row("s2", "j", 2, "n1");
  js::StepRow s0 = step_row("s0", "j", 0, "n1");
  js::StepRow s1 = step_row("s1", "j", 1);  // no namespace
  s1.kind = "sleep";
  s1.result.reset();
  s1.result_len = 0;
  s1.wake_at = 9'000;
  js::StepRow s3 = step_row("s3", "j", 3, "n2");
  js::StepRow other = step_row("o0", "other", 0, "n1");
  // Inserted in the order 2, 0, 1, 3, so the load must sort by position to pass. The last row
  // belongs to another job and must not appear.
  for (const auto& r : {s2, s0, s1, s3, other}) {
    EXPECT_EQ(exec(js::insert(d(), r)), 1);
  }
  const auto all = load("j");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], s0);
  EXPECT_EQ(all[1], s1);  // NULL namespace and result read back
  EXPECT_EQ(all[2], s2);
  EXPECT_EQ(all[3], s3);
  // The filter drops s3, which has another namespace, and also s1, since NULL equals nothing in
  // SQL.
  const auto n1 = load("j", "n1");
  ASSERT_EQ(n1.size(), 2u);
  EXPECT_EQ(n1[0].id, "s0");
  EXPECT_EQ(n1[1].id, "s2");
  EXPECT_EQ(count(js::count_by_job(d(), "j")), 4);
  sum = query(js::sum_result_len_by_job(d(), "j"));
  // Three run steps of one byte each, plus 0 for the sleep step.
  EXPECT_EQ(*sum[0].opt_bigint(0), 3);
  auto seq = query(js::select_seq_by_step_key(d(), "j", "k2"));
  ASSERT_EQ(seq.size(), 1u);
  EXPECT_EQ(*seq[0].integer(0), 2);
  EXPECT_TRUE(query(js::select_seq_by_step_key(d(), "j", "nope")).empty());
}

TEST_P(Steps, RunStepCommitsOnceAndRefusesDivergence) {
  // The first call writes the row. The identical second call finds it at that position and reports
  // it as already committed, so a repeated commit is harmless and leaves one row.
  auto first = run("j", 0, "a", Bytes{1, 2});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, js::CommitOutcome::kCommitted);
  auto again = run("j", 0, "a", Bytes{1, 2});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, js::CommitOutcome::kAlreadyCommitted);
  EXPECT_EQ(count(js::count_by_job(d(), "j")), 1);

  // Same position, key and kind, but other bytes: the stored result is compared, not just the key.
  EXPECT_EQ(error_of(run("j", 0, "a", Bytes{1, 3})),
            "step divergence on job j at position 0: expected the stored "
            "result of 'a', found a different result for the same step");
  EXPECT_EQ(error_of(run("j", 0, "b", Bytes{1, 2})),
            "step divergence on job j at position 0: expected a run step 'a', "
            "found a run step 'b'");

  // Without result bytes: NULL and 0, equal to an empty result later.
  ASSERT_TRUE(run("j", 1, "b", std::nullopt).ok());
  auto rows = load("j");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].result, (Bytes{1, 2}));
  EXPECT_EQ(rows[0].result_len, 2);
  EXPECT_EQ(rows[0].namespace_, "tenant");
  EXPECT_EQ(rows[0].created_at, 777);
  // The commit makes the row id itself, as the caller passes none; 36 characters is the length of
  // a UUID in its hyphenated text form.
  EXPECT_EQ(rows[0].id.size(), 36u);
  EXPECT_EQ(rows[1].result, std::nullopt);
  EXPECT_EQ(rows[1].result_len, 0);
  EXPECT_EQ(rows[1].wake_at, std::nullopt);
  // The row holds NULL and the repeat brings empty bytes. The comparison treats the two as equal,
  // although the table keeps them apart, as the job 'free' below shows.
  auto empty = run("j", 1, "b", Bytes{});
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, js::CommitOutcome::kAlreadyCommitted);

  // A key recorded elsewhere, even at a free position.
  auto reused = run("j", 2, "a", Bytes{9});
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().kind(), ErrorKind::kStepDivergence);
  EXPECT_EQ(reused.error().message(),
            "step divergence on job j at position 2: expected an unused step "
            "key, found 'a', already committed at position 0");
  // A gap.
  EXPECT_EQ(error_of(run("j", 5, "z", Bytes{9})),
            "step divergence on job j at position 5: expected position 2, "
            "found position 5");
  // The four refusals wrote nothing.
  EXPECT_EQ(count(js::count_by_job(d(), "j")), 2);

  // A job without a namespace stores NULL.
  ns_.reset();
  ASSERT_TRUE(run("free", 0, "a", Bytes{}).ok());
  const auto free = load("free");
  ASSERT_EQ(free.size(), 1u);
  EXPECT_EQ(free[0].namespace_, std::nullopt);
  EXPECT_EQ(free[0].result, Bytes{});  // empty bytes, not NULL
}

TEST_P(Steps, SleepCommitsOnceAndRefusesDivergence) {
  // Gives position 0 a run step, which the checks of kind and of key reuse below need.
  ASSERT_TRUE(run("j", 0, "a", Bytes{1}).ok());
  auto slept = sleep("j", 1, "nap", 5'000);
  ASSERT_TRUE(slept.ok()) << slept.error().message();
  EXPECT_EQ(slept->outcome, js::CommitOutcome::kCommitted);
  EXPECT_EQ(slept->wake_at, 5'000);
  const auto rows = load("j");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].kind, "sleep");
  EXPECT_EQ(rows[1].result, std::nullopt);
  EXPECT_EQ(rows[1].result_len, 0);
  EXPECT_EQ(rows[1].wake_at, 5'000);
  EXPECT_EQ(rows[1].created_at, 888);

  // Again: nothing written, the recorded wake time.
  auto again = sleep("j", 1, "nap", 9'999);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->outcome, js::CommitOutcome::kAlreadyCommitted);
  // The stored 5000 comes back, not the 9999 of this call. A caller has to wait for the returned
  // time, or a repeated commit would move the deadline.
  EXPECT_EQ(again->wake_at, 5'000);
  EXPECT_EQ(count(js::count_by_job(d(), "j")), 2);

  // The key matches and the kind does not, which is enough to diverge. The run commit further down
  // tests the same rule the other way round.
  EXPECT_EQ(error_of(sleep("j", 0, "a", 1)),
            "step divergence on job j at position 0: expected a run step 'a', "
            "found a sleep step 'a'");
  EXPECT_EQ(error_of(sleep("j", 1, "other", 1)),
            "step divergence on job j at position 1: expected a sleep step "
            "'nap', found a sleep step 'other'");
  EXPECT_EQ(error_of(run("j", 1, "nap", Bytes{})),
            "step divergence on job j at position 1: expected a sleep step "
            "'nap', found a run step 'nap'");
  // Run and sleep steps share one set of keys, so a sleep can't take a key that a run step has
  // used.
  EXPECT_EQ(error_of(sleep("j", 2, "a", 1)),
            "step divergence on job j at position 2: expected an unused step "
            "key, found 'a', already committed at position 0");
  // Two steps are stored at 0 and 1, so the next position must be 2; positions have no gaps.
  EXPECT_EQ(error_of(sleep("j", 4, "late", 1)),
            "step divergence on job j at position 4: expected position 2, "
            "found position 4");

  // A recorded sleep without a wake time.
  js::StepRow broken = step_row("b", "j", 2);
  broken.step_key = "broken";
  broken.kind = "sleep";
  broken.result.reset();
  broken.result_len = 0;
  // Inserted directly, because a sleep commit takes a wake time and so could not store this row.
  EXPECT_EQ(exec(js::insert(d(), broken)), 1);
  // Key, kind and position all match, but there is no recorded wake time to return. The commit
  // refuses instead of falling back on the caller's value of 1.
  EXPECT_EQ(error_of(sleep("j", 2, "broken", 1)),
            "step divergence on job j at position 2: expected a sleep step "
            "with a deadline, found 'broken' with none");
}

TEST_P(Steps, LimitsOfCountAndBytes) {
  // Total bytes: reaching the limit exactly is allowed, one more is not.
  const js::StepLimits bytes{100, 10, 8};
  // The limits are 100 steps, 10 bytes in total and 8 per step. 6 + 4 reaches 10 exactly and
  // passes; one more byte makes 11 and is refused.
  ASSERT_TRUE(run("tb", 0, "a", Bytes(6, 1), bytes).ok());
  ASSERT_TRUE(run("tb", 1, "b", Bytes(4, 1), bytes).ok());
  auto over = run("tb", 2, "c", Bytes(1, 1), bytes);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::kStepLimit);
  EXPECT_EQ(over.error().message(),
            "step 'c' exceeds the total bytes limit: 11 > 10");
  // Nine bytes break both byte limits, as the total would be 19. The message names the limit of
  // the single step, so that one is checked first.
  EXPECT_EQ(error_of(run("tb", 2, "c", Bytes(9, 1), bytes)),
            "step 'c' exceeds the step bytes limit: 9 > 8");
  EXPECT_EQ(count(js::count_by_job(d(), "tb")), 2);

  // Step count: the commit that would store row n + 1 > limit is refused.
  const js::StepLimits two{2, 1000, 1000};
  ASSERT_TRUE(run("sc", 0, "a", std::nullopt, two).ok());
  // A sleep step counts as a step like a run step does, so the two together fill the limit of 2.
  // Neither has result bytes, which keeps the byte limits out of this part.
  ASSERT_TRUE(sleep("sc", 1, "b", 1, two).ok());
  EXPECT_EQ(error_of(run("sc", 2, "c", std::nullopt, two)),
            "step 'c' exceeds the step count limit: 3 > 2");
  EXPECT_EQ(error_of(sleep("sc", 2, "c", 1, two)),
            "step 'c' exceeds the step count limit: 3 > 2");
}

TEST_P(Steps, StepCountIsCappedAtOneHundredThousand) {
  // One statement fills positions 0 to 99999 without a gap. Position 100000 is then the expected
  // next one and 'last' is an unused key, so the step count is the sole ground left for a refusal.
  raw("WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE "
      "x < 99999) INSERT INTO job_steps (id, job_id, step_key, seq, kind, "
      "result_len, created_at) SELECT 'big-' || x, 'big', 'k' || x, x, 'run', "
      "0, 1 FROM c");
  EXPECT_EQ(count(js::count_by_job(d(), "big")), 100'000);
  // The caller asks for a million steps, yet the cap of 100000 decides, and the message shows the
  // capped number.
  const js::StepLimits generous{1'000'000, 1ull << 40, 1ull << 30};
  EXPECT_EQ(error_of(run("big", 100'000, "last", std::nullopt, generous)),
            "step 'last' exceeds the step count limit: 100001 > 100000");
  EXPECT_EQ(count(js::count_by_job(d(), "big")), 100'000);
}

TEST_P(Steps, RefusalInsideATransactionLeavesNoRow) {
  // The transaction belongs to the test, and the commit calls run inside it without ending it. The
  // second call sees the row not yet committed and refuses the other result. Had the first call
  // committed on its own, its row would survive the ROLLBACK and the count would be 1.
  raw("BEGIN");
  ASSERT_TRUE(run("tx", 0, "a", Bytes{1}).ok());
  EXPECT_FALSE(run("tx", 0, "a", Bytes{2}).ok());
  raw("ROLLBACK");
  EXPECT_EQ(count(js::count_by_job(d(), "tx")), 0);
}

// Runs each Steps test once per dialect, so the refusal texts must be the same on SQLite and
// PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Dialects, Steps, ::testing::ValuesIn(kBothDialects),
                         dialect_name);

}  // namespace
}  // namespace tovrin::sql
