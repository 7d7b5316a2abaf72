// SPDX-License-Identifier: Apache-2.0
// Many claimers on one SQLite queue: eight threads of one process, then two
// processes on the same file. Every job must be claimed exactly once and end
// archived as complete, and no "database is locked" may surface.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "tests/cpp/sqlite_backend_fixture.h"

namespace tovrin {
namespace {

using storage::ClaimFence;
using storage::CompletedJob;
using testing_util::must;

// Sanitizer builds run many times slower; a smaller queue keeps the same
// contention without making one writer wait out the lock patience.
#ifdef TOVRIN_SANITIZED_BUILD
constexpr int kJobs = 4'000;
#else
constexpr int kJobs = 20'000;
#endif
constexpr std::uint64_t kBatch = 64;

std::vector<std::string> enqueue_all(const storage::Backend& db) {
  std::vector<NewJob> requests(kJobs);
  for (NewJob& r : requests) {
    r.queue = "shared";
    r.task_name = "t";
    r.timeout_ms = 60'000;
  }
  std::vector<std::string> ids;
  for (const Job& j : must(db.enqueue_batch(std::move(requests)))) ids.push_back(j.id);
  return ids;
}

// Claims and completes until the queue is empty; returns the ids it
// completed, or the first error.
Result<std::vector<std::string>> drain(const storage::Backend& db,
                                       const std::string& owner) {
  std::vector<std::string> done;
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<Job> jobs,
        db.dequeue_batch({"shared"}, now_ms(), std::nullopt, kBatch, {}));
    if (jobs.empty()) return done;
    std::vector<std::string> ids;
    for (const Job& j : jobs) ids.push_back(j.id);
    TOVRIN_ASSIGN_OR_RETURN(auto epochs, db.claim_executions(ids, owner));
    std::vector<CompletedJob> batch;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (!epochs[i]) return CoreError::storage("claimed twice: " + ids[i]);
      batch.push_back({ids[i], "t", Bytes{1}, 1,
                       ClaimFence{owner, jobs[i].retry_count, epochs[i]}});
    }
    TOVRIN_TRY(db.complete_batch(batch, std::nullopt));
    for (auto& id : ids) done.push_back(std::move(id));
  }
}

class SqliteConcurrencyTest : public testing_util::SqliteBackendTest {
 protected:
  void expect_all_complete(const std::vector<std::string>& enqueued,
                           const std::vector<std::string>& completed) {
    EXPECT_EQ(completed.size(), enqueued.size());
    const std::set<std::string> unique(completed.begin(), completed.end());
    EXPECT_EQ(unique.size(), completed.size()) << "a job was claimed twice";
    EXPECT_EQ(unique, std::set<std::string>(enqueued.begin(), enqueued.end()));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "0");
    EXPECT_EQ(rows("SELECT status, COUNT(*) FROM archived_jobs GROUP BY status"),
              (testing_util::Rows{{"2", std::to_string(kJobs)}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
  }
};

TEST_F(SqliteConcurrencyTest, EightThreadsClaimEachJobOnce) {
  const std::vector<std::string> ids = enqueue_all(db());
  std::vector<std::vector<std::string>> done(8);
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto got = drain(db(), "scheduler-" + std::to_string(t));
      if (got.ok()) {
        done[t] = std::move(got).value();
      } else {
        errors[t] = got.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    all.insert(all.end(), done[t].begin(), done[t].end());
  }
  expect_all_complete(ids, all);
}

TEST_F(SqliteConcurrencyTest, TwoProcessesClaimEachJobOnce) {
  const std::vector<std::string> ids = enqueue_all(db());
  storage_.reset();  // children open their own pools on the file
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = storage::Storage::open_sqlite(path_, false);
      if (!db.ok()) _exit(2);
      auto got = drain(*db.value(), "scheduler-p" + std::to_string(p));
      std::ofstream out(dir_.file("done-" + std::to_string(p)));
      if (!got.ok()) {
        out << "ERROR " << got.error().message() << "\n";
        out.close();
        _exit(1);
      }
      for (const auto& id : got.value()) out << id << "\n";
      out.close();
      _exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::string> all;
  for (int p = 0; p < 2; ++p) {
    int status = 0;
    ASSERT_EQ(waitpid(children[p], &status, 0), children[p]);
    std::ifstream in(dir_.file("done-" + std::to_string(p)));
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_FALSE(line.starts_with("ERROR")) << line;
      all.push_back(line);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expect_all_complete(ids, all);
}

}  // namespace
}  // namespace tovrin
