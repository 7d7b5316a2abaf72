// SPDX-License-Identifier: Apache-2.0
// What a worker's prefork children report for their running jobs (progress
// values, task-log lines), written by the worker's StorageReports while the
// store falters, on every backend: a write refused for now is tried again
// and lands; one still refused after a few tries, or refused for good, is
// dropped with one warning. Nothing reaches the task either way.
#include "core/worker/storage_reports.h"

#include <gtest/gtest.h>

#include "core/worker/prefork/child_process.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::testing_util {
namespace {

class StorageReportsTest : public StorageTest {
 protected:
  StorageReportsTest() { with_faults_ = true; }

  void SetUp() override {
    LogCapture::get();
    StorageTest::SetUp();
    TOVRIN_RETURN_IF_NOT_OPEN();
    MUST(put(request()));
    job_ = MUST(claim_next("default")).first;
    reports_.emplace(storage(), std::nullopt);
  }

  // Read with no fault armed; a read that fails fails the test.
  std::optional<std::int32_t> progress() const {
    Result<std::optional<Job>> job = db().get_job(job_.id, std::nullopt);
    EXPECT_TRUE(job.ok() && job.value().has_value());
    return job.ok() && *job ? job.value()->progress : std::nullopt;
  }
  std::vector<std::string> log_lines() const {
    Result<std::vector<LogEntry>> logs =
        db().get_task_logs(job_.id, std::nullopt);
    EXPECT_TRUE(logs.ok());
    std::vector<std::string> out;
    if (!logs.ok()) return out;
    for (const LogEntry& e : logs.value()) out.push_back(e.message);
    return out;
  }
  // The warnings about this test's job.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const log::Record& r :
         LogCapture::get().with_target(worker::prefork::kPreforkTarget)) {
      if (r.message.find(job_.id) != std::string::npos)
        out.push_back(r.message);
    }
    return out;
  }
  void report(int n) {
    reports_->push_progress(job_.id, std::nullopt, n);
    reports_->push_task_log(job_.id, std::nullopt, "task", "INFO",
                            "line " + std::to_string(n), std::nullopt);
  }

  Job job_;
  std::optional<worker::StorageReports> reports_;
};

TEST_P(StorageReportsTest, AWriteRefusedForNowIsTriedAgainAndLands) {
  for (int n : {37, 38}) {
    // The first statement (command) of the write fails, as a lost
    // connection or a busy store would fail it.
    faults().fail_nth(1);
    if (n == 37) {
      reports_->push_progress(job_.id, std::nullopt, n);
    } else {
      reports_->push_task_log(job_.id, std::nullopt, "task", "INFO", "line",
                              std::nullopt);
    }
    EXPECT_EQ(faults().injected(), 1u);
    faults().disarm();
  }
  EXPECT_EQ(progress(), 37);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"line"});
  EXPECT_TRUE(warnings().empty());
}

TEST_P(StorageReportsTest, AWriteStillRefusedIsDroppedWithAWarning) {
  struct Case {
    const char* name;
    CoreError error;
    const char* attempts;
  };
  const Case cases[] = {
      {"refused for now, every time",
       CoreError::storage("connection lost", StorageCause::kConnection),
       "(3 attempts)"},
      {"refused for good", CoreError::storage("disk I/O error"), "(1 attempt)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultSpec spec;
    spec.mode = FaultMode::kPersistent;
    spec.error = c.error;
    faults().arm(spec);
    const std::size_t before = warnings().size();
    report(++n);
    faults().disarm();
    std::vector<std::string> said = warnings();
    ASSERT_EQ(said.size(), before + 2);
    for (std::size_t i = before; i < said.size(); ++i) {
      EXPECT_NE(said[i].find(c.attempts), std::string::npos) << said[i];
      EXPECT_NE(said[i].find("dropped: " + c.error.message()),
                std::string::npos)
          << said[i];
    }
  }
  EXPECT_EQ(progress(), std::nullopt);
  EXPECT_TRUE(log_lines().empty());
  // The store is whole again: the next line lands.
  report(3);
  EXPECT_EQ(progress(), 3);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"line 3"});
}

// A write whose answer never came may have been applied: a progress value
// is written again and lands, as after a refusal for now; a task-log line
// is not (it could be stored twice) and is dropped with a warning.
TEST_P(StorageReportsTest, AWriteOfUnknownOutcomeIsTriedAgainOnlyForAValue) {
  FaultSpec lost;
  lost.error = CoreError::redis("no reply (the command may have been applied)",
                                StorageCause::kOutcomeUnknown);
  faults().arm(lost);
  reports_->push_progress(job_.id, std::nullopt, 41);
  EXPECT_EQ(faults().injected(), 1u);
  faults().arm(lost);
  reports_->push_task_log(job_.id, std::nullopt, "task", "INFO", "line",
                          std::nullopt);
  EXPECT_EQ(faults().injected(), 1u);
  faults().disarm();
  EXPECT_EQ(progress(), 41);
  EXPECT_TRUE(log_lines().empty());
  const std::vector<std::string> said = warnings();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("a task log line of job " + job_.id + " (1 attempt)"),
            std::string::npos)
      << said[0];
}

TOVRIN_ALL_BACKENDS(StorageReportsTest);

}  // namespace
}  // namespace tovrin::testing_util
