// SPDX-License-Identifier: Apache-2.0
// One token bucket taken from four processes at once, on every backend:
// each process opens the test's database itself and races 25 threads on
// try_acquire_token of a bucket of 10 tokens that never refills. Exactly 10
// takes may succeed across all of them. The processes are this test binary,
// run again with the child test selected and the database named in its
// environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/cpp/storage_fixture.h"

extern char** environ;

namespace tovrin::storage {
namespace {

constexpr int kProcesses = 4;
constexpr int kThreadsEach = 25;
constexpr double kCapacity = 10;

const char* env_or_null(const char* name) { return std::getenv(name); }

// The child: takes from the bucket named in its environment and writes
// "<granted> <failed>" to the file named there.
TEST(TokenBucketChildProcess, TakeFromTheSharedBucket) {
  const char* out_path = env_or_null("TOVRIN_TOKEN_CHILD_OUT");
  if (out_path == nullptr) GTEST_SKIP() << "runs only as a child process";
  OpenOptions options;
  options.kind = static_cast<BackendKind>(
      std::atoi(env_or_null("TOVRIN_TOKEN_CHILD_KIND")));
  options.db_path = env_or_null("TOVRIN_TOKEN_CHILD_PATH");
  options.schema = env_or_null("TOVRIN_TOKEN_CHILD_SCHEMA");
  options.key_prefix = env_or_null("TOVRIN_TOKEN_CHILD_PREFIX");
  if (options.kind == BackendKind::kPostgres) {
    options.db_url = env_or_null("TOVRIN_TEST_PG_URL");
  } else if (options.kind == BackendKind::kRedis) {
    options.db_url = env_or_null("TOVRIN_TEST_REDIS_URL");
  }
  options.auto_migrate = false;
  auto opened = Storage::open(options);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const Storage storage = std::move(opened).value();

  std::atomic<int> granted{0}, failed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreadsEach; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto r = storage->try_acquire_token("shared", kCapacity, 0);
      if (!r.ok()) {
        ++failed;
      } else if (*r) {
        ++granted;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::ofstream(out_path) << granted << ' ' << failed;
}

using StorageTokenProcessesTest = testing_util::StorageTest;

TEST_P(StorageTokenProcessesTest, FourProcessesShareTenTokensExactly) {
  const OpenOptions& opened = open_options();
  testing_util::TempDir outputs;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<std::string> env;
    // Not the shard settings: the child runs the one test it names.
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 6) != "GTEST_") env.emplace_back(*e);
    }
    env.push_back("TOVRIN_TOKEN_CHILD_OUT=" + outputs.file(std::to_string(p)));
    env.push_back("TOVRIN_TOKEN_CHILD_KIND=" +
                  std::to_string(static_cast<int>(opened.kind)));
    env.push_back("TOVRIN_TOKEN_CHILD_PATH=" + opened.db_path);
    env.push_back("TOVRIN_TOKEN_CHILD_SCHEMA=" + opened.schema);
    env.push_back("TOVRIN_TOKEN_CHILD_PREFIX=" + opened.key_prefix);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter =
        "--gtest_filter=TokenBucketChildProcess.TakeFromTheSharedBucket";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    // The child's own test report would only clutter this one's.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv,
                                    envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    children.push_back(pid);
  }
  int granted = 0, failed = 0;
  for (int p = 0; p < kProcesses; ++p) {
    int status = 0;
    ASSERT_EQ(waitpid(children[p], &status, 0), children[p]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child " << p << " status " << status;
    std::ifstream in(outputs.file(std::to_string(p)));
    int g = 0, f = 0;
    ASSERT_TRUE(in >> g >> f) << "child " << p << " reported nothing";
    granted += g;
    failed += f;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(granted, static_cast<int>(kCapacity));
}

TOVRIN_ALL_BACKENDS(StorageTokenProcessesTest);

}  // namespace
}  // namespace tovrin::storage
