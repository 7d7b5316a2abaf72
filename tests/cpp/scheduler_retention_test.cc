// SPDX-License-Identifier: Apache-2.0
// The elected retention cleanup on SQLite: one winner among cleaners that
// share a file (each on its own pool, as separate processes would be), the
// windows in force and the record it publishes, exactly the expired rows
// deleted, the warning logged once, the summary only when something went,
// and every failing step logged without stopping the steps after it.
#include "core/scheduler/retention_cleanup.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/forwarding_backend.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::scheduler {
namespace {

using testing_util::ForwardingBackend;
using testing_util::LogCapture;

// A whole second on purpose: cutoffs derived from it by subtracting whole days carry no fraction,
// so the expected texts can be written without milliseconds.
constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// The expected message in full, compared character for character with the logged one. Each cutoff
// is kNow minus its window: 2023-11-14 less 7 days is 11-07, less 30 days is 10-15, less 3 days is
// 11-11. Changing kNow or a recommended window means changing these lines too.
constexpr const char* kDefaultsWarning =
    "retention is ON by default for namespace 'default': history is "
    "auto-deleted on the recommended windows below. Set explicit windows, or "
    "pass an empty retention config to disable."
    "\n  archived_jobs: delete after 7d (cutoff 2023-11-07T22:13:20+00:00)"
    "\n  dead_letter: delete after 30d (cutoff 2023-10-15T22:13:20+00:00)"
    "\n  task_metrics: delete after 7d (cutoff 2023-11-07T22:13:20+00:00)"
    "\n  job_errors: delete after 7d (cutoff 2023-11-07T22:13:20+00:00)"
    "\n  task_logs: delete after 3d (cutoff 2023-11-11T22:13:20+00:00)";

// The records of the cleanup's target logged since construction.
class LogsSince {
 public:
  // Remembers how many records already exist, so construct it after the seeding and just before
  // the pass under test. The count is used as an index, which holds as long as the captured
  // records are not cleared in between.
  LogsSince() : start_(all().size()) {}
  // Fetches the records afresh on each call, so one object can be asked again after later passes
  // and then returns the earlier messages as well. Each text is "<level>: <message>", in logging
  // order.
  std::vector<std::string> messages() const {
    std::vector<log::Record> records = all();
    std::vector<std::string> out;
    for (std::size_t i = start_; i < records.size(); ++i) {
      out.push_back(std::string(log::level_name(records[i].level)) + ": " +
                    records[i].message);
    }
    return out;
  }

 private:
  static std::vector<log::Record> all() {
    return LogCapture::get().with_target(kRetentionTarget);
  }
  std::size_t start_;
};

class RetentionCleanupTest : public testing_util::SqliteStorageTest {
 protected:
  // The clock is pinned after the base fixture has set itself up. Seeded ages, cutoffs and the
  // published reported_at all count from kNow, so a running clock would make the exact comparisons
  // fail.
  void SetUp() override {
    SqliteStorageTest::SetUp();
    TOVRIN_RETURN_IF_NOT_OPEN();
    LogCapture::get();
    clock().set(kNow);
  }

  // The fixture's clock as a shared handle (the fixture outlives every
  // cleaner a test makes).
  std::shared_ptr<const Clock> shared_clock() {
    // Aliasing an empty shared_ptr gives a handle with no control block: it points at the
    // fixture's clock but does not own it, and dropping the last copy deletes nothing. All
    // cleaners therefore see clock().set() and clock().advance() at once.
    return std::shared_ptr<const Clock>(std::shared_ptr<void>(), &clock());
  }
  // A store of its own on the test's file: another process's pool.
  storage::Storage another_store() {
    storage::OpenOptions options;
    options.db_path = path_;
    options.clock = shared_clock();
    auto opened = storage::Storage::open(options);
    // EXPECT rather than ASSERT, because googletest's fatal assertions need a function returning
    // void. The error text is evaluated only when the check fails.
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    return std::move(opened).value();
  }
  // The defaults leave both the configuration and the TTL unset, which selects the recommended
  // windows. Passing RetentionConfig{} is different: it is a configuration with no windows and
  // turns them off.
  std::unique_ptr<RetentionCleanup> cleaner(
      RetentionStores stores, std::string owner,
      std::optional<RetentionConfig> retention = std::nullopt,
      std::optional<std::int64_t> ttl = std::nullopt,
      std::optional<std::string> ns = std::nullopt) {
    RetentionSettings s;
    s.retention = retention;
    s.result_ttl_ms = ttl;
    s.ns = std::move(ns);
    s.owner = std::move(owner);
    return std::make_unique<RetentionCleanup>(std::move(stores), std::move(s),
                                              shared_clock());
  }

  // One row of each history table at each age given, tagged with the age in
  // hours, all in namespace `ns`; archived jobs and dead letters "<tag>-ttl"
  // carry their own 1 h TTL; the job error "<tag>" is archived job <tag>'s;
  // one expired and one live topic message.
  Status seed(const std::vector<std::int64_t>& ages,
              const std::optional<std::string>& ns = std::nullopt) {
    // Five ages in kAges give ten archived jobs and ten dead letters, since each age has a row
    // with and a row without its own TTL, but five logs, metrics and errors. The expected counts
    // in the tests below rest on this.
    std::vector<Job> archived;
    std::vector<DeadJobEntry> dead;
    std::vector<LogEntry> logs;
    std::vector<MetricEntry> metrics;
    std::vector<JobError> errors;
    for (std::int64_t age : ages) {
      const std::int64_t at = kNow - age;
      // Whole hours by integer division: 10 minutes becomes "0h", 8 days "192h" and 31 days
      // "744h". Two ages within the same hour would get the same ids.
      const std::string tag = std::to_string(age / kHour) + "h";
      for (bool own_ttl : {false, true}) {
        const std::string id = tag + (own_ttl ? "-ttl" : "");
        const std::optional<std::int64_t> ttl =
            own_ttl ? std::optional<std::int64_t>(kHour) : std::nullopt;
        Job j;
        j.id = id;
        j.queue = "q";
        j.task_name = "t";
        j.status = JobStatus::kComplete;
        j.created_at = at;
        j.completed_at = at;
        j.result_ttl_ms = ttl;
        j.namespace_ = ns;
        archived.push_back(j);
        DeadJobEntry e;
        e.id = e.original_job_id = id;
        e.queue = "q";
        e.task_name = "t";
        e.failed_at = at;
        e.result_ttl_ms = ttl;
        e.namespace_ = ns;
        dead.push_back(e);
      }
      logs.push_back(
          LogEntry{tag, tag, "t", "info", "m", std::nullopt, at, ns});
      metrics.push_back(MetricEntry{tag, "t", tag, 1, 0, true, at, ns});
      errors.push_back(JobError{tag, tag, 0, "e", at});
    }
    TOVRIN_TRY(insert_archived(archived));
    TOVRIN_TRY(insert_dead_letters(dead));
    TOVRIN_TRY(insert_history(logs, metrics, errors));
    // The last argument is the expiry: one millisecond before kNow for the message to be purged, a
    // day after it for the one that stays. Neither depends on the retention windows.
    TOVRIN_TRY(db().append_topic_message("t", Bytes{1}, std::nullopt,
                                         std::nullopt, kNow - 1));
    TOVRIN_TRY(db().append_topic_message("t", Bytes{2}, std::nullopt,
                                         std::nullopt, kNow + kDay));
    return ok_status();
  }
  // The ids left in a table, in order.
  std::string left(const std::string& table) const {
    // The ids sort as text, not by age, so "192h" comes before "2h" and "744h" before "96h". An
    // empty table gives an empty string.
    std::string out;
    for (const auto& row : peek("SELECT id FROM " + table + " ORDER BY id")) {
      out += (out.empty() ? "" : ",") + row[0].value_or("NULL");
    }
    return out;
  }
  // Reads through the fixture's own db(), not through the stores given to a cleaner, so an
  // injected fault does not affect it. "absent" means that no record is stored for the namespace.
  std::string published(const std::string& ns = "default") {
    auto v = db().get_setting("retention:effective:" + ns);
    if (!v.ok()) return "error: " + v.error().message();
    return v->value_or("absent");
  }
};

// The ids seeded by seed(kAges), per table, before any purge.
const std::vector<std::int64_t> kAges = {10 * kMinute, 2 * kHour, 4 * kDay,
                                         8 * kDay, 31 * kDay};

// Key order and spacing are part of the comparison. The time is fixed at kNow, so the result
// matches only a record written before the test advances the clock. The namespace is inserted
// without escaping and must be a plain name.
std::string doc(bool enabled, bool defaulted, const std::string& ns,
                const std::string& windows) {
  return std::string(R"({"enabled":)") + (enabled ? "true" : "false") +
         R"(,"defaulted":)" + (defaulted ? "true" : "false") +
         R"(,"namespace":")" + ns + R"(","reported_at":)" +
         std::to_string(kNow) + R"(,"windows":)" + windows + "}";
}

// The recommended windows in milliseconds: 604800000 is 7 days, 2592000000 is 30 days and
// 259200000 is 3 days.
constexpr const char* kDefaultWindows =
    R"({"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,)"
    R"("task_logs_ttl_ms":259200000,"task_metrics_ttl_ms":604800000,)"
    R"("job_errors_ttl_ms":604800000})";

TEST_F(RetentionCleanupTest, OneOfSeveralCleanersIsElectedAndDeletesOnlyExpiredRows) {
  ASSERT_TRUE(seed(kAges).ok());
  std::vector<storage::Storage> stores = {another_store(), another_store(),
                                          another_store()};
  std::vector<std::unique_ptr<RetentionCleanup>> cleaners;
  for (std::size_t i = 0; i < stores.size(); ++i) {
    cleaners.push_back(cleaner(RetentionStores::of(stores[i]),
                               "scheduler-w" + std::to_string(i)));
  }
  // Taken after the cleaners are built and before the threads start, so the messages of all three
  // racing passes are counted together.
  const LogsSince logs;

  // All three race for the lock at once.
  std::vector<RetentionPass> passes(cleaners.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cleaners.size(); ++i) {
      // The index is captured by value because the loop changes it while threads are running. Each
      // thread writes its own element of passes, so no lock is needed, and the joins below come
      // before any read.
      threads.emplace_back([&, i] { passes[i] = cleaners[i]->run(); });
    }
    for (std::thread& t : threads) t.join();
  }
  // The size stands for "no winner yet". A second cleaned pass finds another value here and fails
  // the check, and the assertion after the loop stops the test before an out-of-range index is
  // used.
  std::size_t winner = cleaners.size();
  for (std::size_t i = 0; i < passes.size(); ++i) {
    if (passes[i].outcome == RetentionOutcome::kCleaned) {
      EXPECT_EQ(winner, cleaners.size()) << "two winners";
      winner = i;
    } else {
      EXPECT_EQ(passes[i].outcome, RetentionOutcome::kNotElected);
      // A cleaner that lost must report zero for every count, otherwise the same deletions could
      // be reported twice.
      EXPECT_EQ(passes[i].counts, PurgeCounts{});
    }
  }
  ASSERT_LT(winner, cleaners.size());
  // In order: completed, dead, errors, metrics, logs, topic messages. Completed is 2 rows past 7
  // days (8 d, 31 d) plus 4 past their own hour (2 h, 4 d, 8 d, 31 d), so 6. Dead is 1 past 30
  // days plus the same 4, so 5. Logs lose 4 d, 8 d and 31 d.
  EXPECT_EQ(passes[winner].counts, (PurgeCounts{6, 5, 2, 2, 3, 1}));

  // Archived jobs and dead letters without their own TTL go after 7 and
  // 30 days, the ones with a 1 h TTL after an hour; errors and metrics
  // after 7 days, logs after 3.
  EXPECT_EQ(left("archived_jobs"), "0h,0h-ttl,2h,96h");
  // "192h" survives here but not among the archived jobs: 8 days is past their 7-day window and
  // within the 30 days for dead letters.
  EXPECT_EQ(left("dead_letter"), "0h,0h-ttl,192h,2h,96h");
  EXPECT_EQ(left("job_errors"), "0h,2h,96h");
  EXPECT_EQ(left("task_metrics"), "0h,2h,96h");
  EXPECT_EQ(left("task_logs"), "0h,2h");
  EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM topic_messages"), "1");
  EXPECT_EQ(published(), doc(true, true, "default", kDefaultWindows));
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                std::string("warn: ") + kDefaultsWarning,
                "info: auto-cleanup: purged 6 completed, 5 dead, 2 errors, 2 "
                "metrics, 3 logs, 1 topic messages"}));

  // Later passes: the holder extends and works again (nothing left to
  // delete: no summary, and the warning is not repeated); the others only
  // publish their windows and log nothing.
  clock().advance(kMinute);
  for (std::size_t i = 0; i < cleaners.size(); ++i) {
    const RetentionPass again = cleaners[i]->run();
    EXPECT_EQ(again.outcome, i == winner ? RetentionOutcome::kCleaned
                                         : RetentionOutcome::kNotElected);
    EXPECT_EQ(again.counts, PurgeCounts{});
  }
  // Still the two messages of the first round, since LogsSince counts from before the race.
  EXPECT_EQ(logs.messages().size(), 2u);
  // The record is rewritten on a later pass with the new time, even though nothing was deleted.
  EXPECT_NE(published().find(std::to_string(kNow + kMinute)),
            std::string::npos);

  // A holder that stops coming back loses the lock after its lifetime.
  clock().advance(kRetentionLockTtlMs + 1);
  // The lock was last extended at kNow + kMinute, so it has now been expired for a millisecond.
  // The next cleaner, wrapping from the last index to 0, must run before the old winner, which
  // would otherwise get the first chance at the free lock.
  const std::size_t next = (winner + 1) % cleaners.size();
  EXPECT_EQ(cleaners[next]->run().outcome, RetentionOutcome::kCleaned);
  EXPECT_EQ(cleaners[winner]->run().outcome, RetentionOutcome::kNotElected);
}

TEST(RetentionWindows, FromSettings) {
  using W = RetentionWindows;
  // Names the unset window, so that the five positional values below stay readable. Their order is
  // archived jobs, dead letters, logs, metrics, errors.
  const std::optional<std::int64_t> none;
  // An unset config and an empty one are different inputs: the first falls through to the TTL or
  // the recommended windows, the second decides the result by itself, even when a TTL is given.
  struct Case {
    const char* name;
    std::optional<RetentionConfig> config;
    std::optional<std::int64_t> ttl;
    W expected;
  } cases[] = {
      {"neither: the recommended windows", std::nullopt, std::nullopt,
       W{7 * kDay, 30 * kDay, 3 * kDay, 7 * kDay, 7 * kDay}},
      {"empty configuration: retention off", RetentionConfig{}, std::nullopt,
       W{}},
      {"configuration wins over the TTL", RetentionConfig{}, kHour, W{}},
      {"negative windows are dropped, 0 is kept",
       RetentionConfig{5, -1, 0, none, kMaxMillis}, kHour,
       W{5, none, 0, none, kMaxMillis}},
      {"TTL alone: every window", std::nullopt, kHour,
       W{kHour, kHour, kHour, kHour, kHour}},
      {"TTL 0: every window 0", std::nullopt, 0, W{0, 0, 0, 0, 0}},
      {"negative TTL: retention off", std::nullopt, -1, W{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retention_windows_from_settings(c.config, c.ttl), c.expected)
        << c.name;
  }
}

// Runs the pass on three settings and checks the published record against the rows deleted, so
// that what a namespace announces and what is applied to it cannot drift apart.
TEST_F(RetentionCleanupTest, PublishesItsNamespaceWindowsAndPurgesByThem) {
  // A null window means that the table has no window of its own, which differs from 0, where
  // everything up to now is deleted.
  const std::string null_windows =
      R"({"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,)"
      R"("task_logs_ttl_ms":null,"task_metrics_ttl_ms":null,)"
      R"("job_errors_ttl_ms":null})";
  const std::string hour_windows =
      R"({"archived_jobs_ttl_ms":3600000,"dead_letter_ttl_ms":3600000,)"
      R"("task_logs_ttl_ms":3600000,"task_metrics_ttl_ms":3600000,)"
      R"("job_errors_ttl_ms":3600000})";
  const std::string mixed_windows =
      R"({"archived_jobs_ttl_ms":86400000,"dead_letter_ttl_ms":null,)"
      R"("task_logs_ttl_ms":0,"task_metrics_ttl_ms":null,)"
      R"("job_errors_ttl_ms":172800000})";
  struct Case {
    const char* name;
    std::optional<RetentionConfig> retention;
    std::optional<std::int64_t> ttl;
    std::optional<std::string> ns;
    std::string document;
    PurgeCounts counts;
    std::string archived_left;
    std::string logs_left;
  } cases[] = {
      {"empty configuration: only rows past their own TTL and expired "
       "messages",
       RetentionConfig{}, std::nullopt, std::nullopt,
       doc(false, false, "default", null_windows), PurgeCounts{4, 4, 0, 0, 0, 1},
       "0h,0h-ttl,192h,2h,744h,96h", "0h,192h,2h,744h,96h"},
      {"result TTL in namespace acme: every window 1 h", std::nullopt, kHour,
       "acme", doc(true, false, "acme", hour_windows),
       PurgeCounts{8, 8, 4, 4, 4, 1}, "0h,0h-ttl", "0h"},
      {"configured windows, a negative one dropped, 0 deletes all",
       RetentionConfig{kDay, -1, 0, std::nullopt, 2 * kDay}, kHour,
       std::nullopt, doc(true, false, "default", mixed_windows),
       PurgeCounts{7, 4, 3, 0, 5, 1}, "0h,0h-ttl,2h", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing must also remove the record published by the case before: the acme case expects
    // none for "default", which the first case has just written.
    ASSERT_TRUE(clear_data().ok());
    ASSERT_TRUE(seed(kAges, c.ns).ok());
    const LogsSince logs;
    auto cleanup = cleaner(RetentionStores::of(storage()), "scheduler-w",
                           c.retention, c.ttl, c.ns);
    const RetentionPass pass = cleanup->run();
    EXPECT_EQ(pass.outcome, RetentionOutcome::kCleaned);
    // The third case, traced: archived jobs lose 3 rows past a day (4 d, 8 d, 31 d) and 4 past
    // their own TTL, so 7. Dead letters have no window and lose just those 4. Errors past 2 days
    // are 3, metrics have no window, and the 0 window takes all 5 logs.
    EXPECT_EQ(pass.counts, c.counts);
    EXPECT_EQ(left("archived_jobs"), c.archived_left);
    EXPECT_EQ(left("task_logs"), c.logs_left);
    EXPECT_EQ(published(c.ns.value_or("default")), c.document);
    if (c.ns) {
      // A cleaner with a namespace publishes under that name and leaves the default record
      // unwritten.
      EXPECT_EQ(published("default"), "absent");
    }
    // Not the recommended windows: no warning, only the summary.
    ASSERT_EQ(logs.messages().size(), 1u);
    // The counts are already checked exactly above, so the start of the summary is enough here.
    EXPECT_TRUE(logs.messages()[0].starts_with("info: auto-cleanup: purged "));
  }
}

// Forwards every storage call to a real backend, failing every call of the
// cleanup's operation named `fail`.
class FaultyRetentionStores final : public ForwardingBackend {
 public:
  // The name is compared with the literals in the overrides below. One that matches none of them
  // makes every call go through.
  FaultyRetentionStores(storage::Storage inner, std::string fail)
      : ForwardingBackend(std::move(inner)), fail_(std::move(fail)) {}

  Result<bool> extend_lock(const std::string& name, const std::string& owner,
                           std::int64_t ttl) const override {
    if (fail_ == "extend_lock") return injected();
    return inner()->extend_lock(name, owner, ttl);
  }
  // No fault is injected here, so in the extend_lock case the lock could still be acquired. The
  // kElectionFailed expected there shows that an error while extending ends the election instead
  // of falling through to this call.
  Result<bool> acquire_lock(const std::string& name, const std::string& owner,
                            std::int64_t ttl) const override {
    return inner()->acquire_lock(name, owner, ttl);
  }
  Status set_setting(std::string_view key,
                     std::string_view value) const override {
    if (fail_ == "set_setting") return injected();
    return inner()->set_setting(key, value);
  }
  Result<std::map<std::string, std::string>> list_settings() const override {
    if (fail_ == "list_settings") return injected();
    return inner()->list_settings();
  }
  Result<std::vector<std::string>> retention_namespaces(
      std::size_t limit) const override {
    if (fail_ == "retention_namespaces") return injected();
    return inner()->retention_namespaces(limit);
  }
  // The cutoff is optional because rows with their own TTL can expire even when the table has no
  // window, as the empty configuration case above shows. The error, metric and log purges take a
  // plain cutoff.
  Result<std::uint64_t> purge_completed_with_ttl(
      std::optional<std::int64_t> cutoff,
      const storage::PurgeScope& scope) const override {
    if (fail_ == "purge_completed_with_ttl") return injected();
    return inner()->purge_completed_with_ttl(cutoff, scope);
  }
  Result<std::uint64_t> purge_dead_with_ttl(
      std::optional<std::int64_t> cutoff,
      const storage::PurgeScope& scope) const override {
    if (fail_ == "purge_dead_with_ttl") return injected();
    return inner()->purge_dead_with_ttl(cutoff, scope);
  }
  Result<std::uint64_t> purge_job_errors(
      std::int64_t cutoff, const storage::PurgeScope& scope) const override {
    if (fail_ == "purge_job_errors") return injected();
    return inner()->purge_job_errors(cutoff, scope);
  }
  Result<std::uint64_t> purge_metrics(
      std::int64_t cutoff, const storage::PurgeScope& scope) const override {
    if (fail_ == "purge_metrics") return injected();
    return inner()->purge_metrics(cutoff, scope);
  }
  Result<std::uint64_t> purge_task_logs(
      std::int64_t cutoff, const storage::PurgeScope& scope) const override {
    if (fail_ == "purge_task_logs") return injected();
    return inner()->purge_task_logs(cutoff, scope);
  }
  Result<std::uint64_t> purge_topic_messages(std::int64_t now,
                                             std::int64_t limit) const override {
    if (fail_ == "purge_topic_messages") return injected();
    return inner()->purge_topic_messages(now, limit);
  }

  // Static, so a test can take the message from it for its expected log texts before any instance
  // exists, without spelling out how CoreError words it.
  static CoreError injected() { return CoreError::storage("injected fault"); }

 private:
  std::string fail_;
};

TEST_F(RetentionCleanupTest, AFailingStepIsLoggedAndTheStepsAfterItRun) {
  const std::string error = FaultyRetentionStores::injected().message();
  const std::string summary_tail = " logs, 1 topic messages";
  // Every case seeds the same rows and uses a 1 h TTL, so a pass without faults would delete {8,
  // 8, 4, 4, 4, 1}: the ages 2 h, 4 d, 8 d and 31 d, two rows each where a TTL variant exists. A
  // failing purge changes its own count to 0 and leaves the others alone.
  struct Case {
    std::string fail;
    RetentionOutcome outcome;
    PurgeCounts counts;
    // The complete log in order. A failing purge_job_errors appears twice because it is called
    // once for the namespace and once for errors whose job is gone.
    std::vector<std::string> messages;
    // False when the election fails, since the pass ends before publishing, and when the write
    // itself fails. In the other cases the record is written despite the fault.
    bool published;
  } cases[] = {
      {"extend_lock",
       RetentionOutcome::kElectionFailed,
       PurgeCounts{},
       {"warn: retention election failed: " + error},
       false},
      {"set_setting",
       RetentionOutcome::kCleaned,
       PurgeCounts{8, 8, 4, 4, 4, 1},
       {"warn: publishing the retention windows failed: " + error,
        "info: auto-cleanup: purged 8 completed, 8 dead, 4 errors, 4 metrics, "
        "4 logs, 1 topic messages"},
       false},
      {"purge_completed_with_ttl",
       RetentionOutcome::kCleaned,
       PurgeCounts{0, 8, 4, 4, 4, 1},
       {"warn: purge_completed_with_ttl failed: " + error,
        "info: auto-cleanup: purged 0 completed, 8 dead, 4 errors, 4 metrics, "
        "4 logs, 1 topic messages"},
       true},
      {"purge_job_errors",
       RetentionOutcome::kCleaned,
       PurgeCounts{8, 8, 0, 4, 4, 1},
       {"warn: purge_job_errors failed: " + error,
        "warn: purge_job_errors failed for errors without a job: " + error,
        "info: auto-cleanup: purged 8 completed, 8 dead, 0 errors, 4 metrics, "
        "4 logs, 1 topic messages"},
       true},
      // Without the published records or the list of namespaces, only the
      // holder's own namespace is purged.
      {"list_settings",
       RetentionOutcome::kCleaned,
       PurgeCounts{8, 8, 4, 4, 4, 1},
       {"warn: reading the published retention windows failed: " + error,
        "info: auto-cleanup: purged 8 completed, 8 dead, 4 errors, 4 metrics, "
        "4 logs, 1 topic messages"},
       true},
      {"retention_namespaces",
       RetentionOutcome::kCleaned,
       PurgeCounts{8, 8, 4, 4, 4, 1},
       {"warn: listing the namespaces to purge failed: " + error,
        "info: auto-cleanup: purged 8 completed, 8 dead, 4 errors, 4 metrics, "
        "4 logs, 1 topic messages"},
       true},
      {"purge_topic_messages",
       RetentionOutcome::kCleaned,
       PurgeCounts{8, 8, 4, 4, 4, 0},
       {"warn: purge_topic_messages failed: " + error,
        "info: auto-cleanup: purged 8 completed, 8 dead, 4 errors, 4 metrics, "
        "4 logs, 0 topic messages"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    ASSERT_TRUE(clear_data().ok());
    ASSERT_TRUE(seed(kAges).ok());
    auto faulty = std::make_shared<FaultyRetentionStores>(storage(), c.fail);
    // Three views of one object: each pointer shares ownership of the wrapper and points at a
    // different interface of it. The fault therefore applies whichever store the cleanup calls
    // through.
    RetentionStores stores{
        std::shared_ptr<const storage::CoordinationStore>(faulty, faulty.get()),
        std::shared_ptr<const storage::HistoryStore>(faulty, faulty.get()),
        std::shared_ptr<const storage::TopicStore>(faulty, faulty.get())};
    const LogsSince logs;
    // The TTL also keeps the recommended windows out of force, so their warning does not show up
    // among the expected messages.
    const RetentionPass pass =
        cleaner(std::move(stores), "scheduler-w", std::nullopt, kHour)->run();
    EXPECT_EQ(pass.outcome, c.outcome);
    EXPECT_EQ(pass.counts, c.counts);
    EXPECT_EQ(logs.messages(), c.messages);
    EXPECT_EQ(published() != "absent", c.published);
  }
}

// The expected pattern shows that passes count from 1: with interval 3 the third and sixth calls
// run, not the first.
TEST_F(RetentionCleanupTest, RunIfDueRunsOnPassesThatAreMultiplesOfTheInterval) {
  struct Case {
    std::uint32_t interval;
    std::vector<bool> ran;
  } cases[] = {
      {3, {false, false, true, false, false, true, false}},
      {1, {true, true, true}},
      {0, {false, false, false, false}},  // only when the counter wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    RetentionSettings s;
    // An empty configuration avoids the warning about recommended windows. This test looks only at
    // when a pass runs.
    s.retention = RetentionConfig{};
    s.owner = "scheduler-w";
    s.cleanup_interval = c.interval;
    // Built directly because cleaner() has no parameter for the interval. A new object for each
    // case starts the count again.
    RetentionCleanup cleanup(RetentionStores::of(storage()), s, shared_clock());
    std::vector<bool> ran;
    for (std::size_t i = 0; i < c.ran.size(); ++i) {
      // Calls made before the pass is due must return false, so the whole sequence is compared and
      // not just the number of runs.
      ran.push_back(cleanup.run_if_due());
    }
    EXPECT_EQ(ran, c.ran);
  }
}

// Several namespaces in one store, on each SQL engine: the holder purges
// every namespace by that namespace's own windows.
class NamespaceRetentionTest : public testing_util::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    TOVRIN_RETURN_IF_NOT_OPEN();
    LogCapture::get();
    clock().set(kNow);
  }
  // All cleaners here share the fixture's store, so the owner string is what tells them apart in
  // the election. The clock handle owns nothing, as in the fixture above.
  std::unique_ptr<RetentionCleanup> cleaner(
      std::optional<std::string> ns, std::string owner,
      std::optional<RetentionConfig> retention) {
    RetentionSettings s;
    s.retention = std::move(retention);
    s.ns = std::move(ns);
    s.owner = std::move(owner);
    return std::make_unique<RetentionCleanup>(
        RetentionStores::of(storage()), std::move(s),
        std::shared_ptr<const Clock>(std::shared_ptr<void>(), &clock()));
  }
  // Per namespace and age (days): an archived job "<ns>-<d>d" (ns "n" for
  // none) with a job error of the same id, a dead letter, a log line and a
  // metric of that id.
  Status seed(const std::optional<std::string>& ns,
              const std::vector<int>& days) {
    std::vector<Job> jobs;
    std::vector<DeadJobEntry> dead;
    std::vector<LogEntry> logs;
    std::vector<MetricEntry> metrics;
    std::vector<JobError> errors;
    for (int d : days) {
      // For example "b-10d" for namespace b at 10 days, and "n-10d" for a row without a namespace.
      const std::string id = ns.value_or("n") + "-" + std::to_string(d) + "d";
      const std::int64_t at = kNow - d * kDay;
      // No TTL of its own is set on the job or the dead letter, so only the namespace's windows
      // decide whether they go.
      Job j;
      j.id = id;
      j.queue = "q";
      j.task_name = "t";
      j.status = JobStatus::kComplete;
      j.created_at = at;
      j.completed_at = at;
      j.namespace_ = ns;
      jobs.push_back(j);
      DeadJobEntry e;
      e.id = e.original_job_id = id;
      e.queue = "q";
      e.task_name = "t";
      e.failed_at = at;
      e.namespace_ = ns;
      dead.push_back(e);
      logs.push_back(LogEntry{id, id, "t", "info", "m", std::nullopt, at, ns});
      metrics.push_back(MetricEntry{id, "t", id, 1, 0, true, at, ns});
      // A JobError has no namespace field. It refers to its job by id, and the namespace whose
      // window applies follows from that job.
      errors.push_back(JobError{id, id, 0, "e", at});
    }
    TOVRIN_TRY(insert_archived(jobs));
    TOVRIN_TRY(insert_dead_letters(dead));
    return insert_history(logs, metrics, errors);
  }
  std::string left(const std::string& table) const {
    std::string out;
    for (const auto& row : peek("SELECT id FROM " + table + " ORDER BY id")) {
      out += (out.empty() ? "" : ",") + row[0].value_or("NULL");
    }
    return out;
  }
};

// One value for all five windows, so a test can describe a namespace's policy by a single age.
RetentionConfig every_window(std::int64_t ms) {
  return RetentionConfig{ms, ms, ms, ms, ms};
}

TEST_P(NamespaceRetentionTest, EachNamespaceIsPurgedByItsOwnWindows) {
  ASSERT_TRUE(seed("a", {2, 10, 40}).ok());
  ASSERT_TRUE(seed("b", {2, 10, 40}).ok());
  ASSERT_TRUE(seed(std::nullopt, {2, 10, 40}).ok());
  // b's live job with an old error, and errors whose job is gone.
  MUST(
      arrange("INSERT INTO jobs (id, task_name, payload, status, created_at, "
              "scheduled_at, namespace) VALUES ('b-live', 't', '', 1, 1, 1, "
              "'b')"));
  // "b-live-40d" reaches its namespace through the live job inserted above, not through an
  // archived one. The two "gone" errors name a job that exists in neither table.
  MUST(insert_history(
      {}, {},
      {JobError{"b-live-40d", "b-live", 0, "e", kNow - 40 * kDay},
       JobError{"gone-10d", "gone", 0, "e", kNow - 10 * kDay},
       JobError{"gone-40d", "gone", 0, "e", kNow - 40 * kDay}}));

  // b keeps 30 days; its worker loses the election but publishes them.
  MUST(db().acquire_lock(kRetentionLockName, "scheduler-other",
                         kRetentionLockTtlMs));
  // The lock is held by a third owner at this point, which makes b's loss certain instead of a
  // matter of timing.
  EXPECT_EQ(cleaner("b", "scheduler-b", every_window(30 * kDay))->run().outcome,
            RetentionOutcome::kNotElected);
  // Without the release a's pass would lose as well, and nothing would be purged.
  MUST(db().release_lock(kRetentionLockName, "scheduler-other"));

  // a keeps 1 day and cleans; the rows without a namespace have published
  // nothing and go by the recommended windows (7 days; dead letters 30,
  // logs 3); errors without a job by the longest error window, b's 30 days.
  const RetentionPass pass =
      cleaner("a", "scheduler-a", every_window(kDay))->run();
  EXPECT_EQ(pass.outcome, RetentionOutcome::kCleaned);
  // Completed: 3 of a, 1 of b (40 d) and 2 without a namespace (10 d, 40 d) make 6. Dead letters:
  // 3, 1 and 1 make 5. Errors: 3 of a, 2 of b with the live job's, 2 without a namespace and
  // "gone-40d" make 8. No topic message is seeded, hence the 0.
  EXPECT_EQ(pass.counts, (PurgeCounts{6, 5, 8, 6, 6, 0}));
  EXPECT_EQ(left("archived_jobs"), "b-10d,b-2d,n-2d");
  EXPECT_EQ(left("dead_letter"), "b-10d,b-2d,n-10d,n-2d");
  EXPECT_EQ(left("task_logs"), "b-10d,b-2d,n-2d");
  EXPECT_EQ(left("task_metrics"), "b-10d,b-2d,n-2d");
  // "gone-10d" stays because its namespace cannot be known. It is past a's day and the recommended
  // 7 days, but within b's 30, and the longest window applies.
  EXPECT_EQ(left("job_errors"), "b-10d,b-2d,gone-10d,n-2d");
}

// An unreadable record is not treated like a missing one. A namespace without a record goes by the
// recommended windows, which would delete c's 40-day-old rows.
TEST_P(NamespaceRetentionTest, AnUnreadableRecordLeavesItsNamespaceAlone) {
  ASSERT_TRUE(seed("a", {2}).ok());
  ASSERT_TRUE(seed("c", {40}).ok());
  MUST(insert_history(
      {}, {}, {JobError{"gone-40d", "gone", 0, "e", kNow - 40 * kDay}}));
  // Taken under the cleaner's own owner name, so run() starts out already holding the lock.
  MUST(db().acquire_lock(kRetentionLockName, "scheduler-a",
                         kRetentionLockTtlMs));
  // Written straight into the settings, under the key where a cleaner of namespace c would publish
  // its windows.
  MUST(db().set_setting("retention:effective:c", "{not json"));
  const LogsSince logs;
  const RetentionPass pass =
      cleaner("a", "scheduler-a", every_window(kDay))->run();
  // Just the one row of a in each table, 2 days old against a window of 1 day.
  EXPECT_EQ(pass.counts, (PurgeCounts{1, 1, 1, 1, 1, 0}));
  // c's policy is unknown, so neither its rows nor an error whose job is
  // gone (it may be c's) are touched.
  EXPECT_EQ(left("archived_jobs"), "c-40d");
  EXPECT_EQ(left("job_errors"), "c-40d,gone-40d");
  // Fatal, because the next check indexes the first message.
  ASSERT_FALSE(logs.messages().empty());
  // Only the start is compared, since the reason the document could not be parsed follows the
  // colon.
  EXPECT_TRUE(logs.messages()[0].starts_with(
      "warn: published retention document for c is unparseable: "))
      << logs.messages()[0];
}

// Runs each NamespaceRetentionTest case once on SQLite and once on PostgreSQL, so both engines
// have to delete the same rows.
INSTANTIATE_TEST_SUITE_P(Engines, NamespaceRetentionTest,
                         ::testing::Values(storage::BackendKind::kSqlite,
                                           storage::BackendKind::kPostgres),
                         testing_util::backend_name);

TEST(RetentionWarning, DurationAndCutoffTexts) {
  // The largest unit that divides the duration exactly is used, so nothing is rounded: 25 hours
  // stays "25h" because it is no whole number of days, and 1500 ms stays in milliseconds because
  // it is no whole number of seconds. Zero is written in days.
  const std::pair<std::int64_t, const char*> durations[] = {
      {0, "0d"},          {30 * kDay, "30d"}, {25 * kHour, "25h"},
      {90 * kMinute, "90m"}, {90'000, "90s"},   {2000, "2s"},
      {1500, "1500ms"},   {1, "1ms"},
  };
  for (const auto& [ms, text] : durations) {
    EXPECT_EQ(retention_duration_text(ms), text) << ms;
  }
  // A fraction appears only when the milliseconds are not zero. Times before 1970 must round down,
  // so -1 is the last millisecond of 1969. Years past 9999 get a plus sign. The pairs one
  // millisecond apart mark both ends of the range that can be written as a date; beyond it the raw
  // number with "ms" is given.
  const std::pair<std::int64_t, const char*> cutoffs[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1500, "1970-01-01T00:00:01.500+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {kNow, "2023-11-14T22:13:20+00:00"},
      {951782400000, "2000-02-29T00:00:00+00:00"},
      {253402300799999, "9999-12-31T23:59:59.999+00:00"},
      {253402300800000, "+10000-01-01T00:00:00+00:00"},
      {-62167219200000, "0000-01-01T00:00:00+00:00"},
      {-62167219200001, "-0001-12-31T23:59:59.999+00:00"},
      {8210298412799999, "+262143-12-31T23:59:59.999+00:00"},
      {8210298412800000, "8210298412800000ms"},
      {-8334632851200000, "-262144-01-01T00:00:00+00:00"},
      {-8334632851200001, "-8334632851200001ms"},
      {kMinMillis, "-9223372036854775808ms"},
  };
  for (const auto& [ms, text] : cutoffs) {
    EXPECT_EQ(retention_cutoff_text(ms), text) << ms;
  }
}


}  // namespace
}  // namespace tovrin::scheduler
