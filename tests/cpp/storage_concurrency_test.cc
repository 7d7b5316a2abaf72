// SPDX-License-Identifier: Apache-2.0
// Many claimers on one queue of every backend: eight threads of one process
// claim and complete in batches. Every job must be claimed exactly once and
// end archived as complete, and no error may surface but a completion
// refused as busy, which the claimer tries again as a worker does.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/cpp/storage_concurrency.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using StorageConcurrencyTest =
    testing_util::SharedQueueTest<testing_util::StorageTest>;

TEST_P(StorageConcurrencyTest, EightThreadsClaimEachJobOnce) {
  const std::vector<std::string> ids =
      MUST(testing_util::enqueue_shared_queue(db()));
  std::vector<std::vector<std::string>> done(8);
  std::vector<std::optional<CoreError>> errors(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto got = testing_util::drain_shared_queue(
          db(), "scheduler-" + std::to_string(t));
      if (got.ok()) {
        done[t] = std::move(got).value();
      } else {
        errors[t] = std::move(got).error();
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (int t = 0; t < 8; ++t) {
    if (errors[t]) ADD_FAILURE() << "thread " << t << ": " << errors[t]->message();
    all.insert(all.end(), done[t].begin(), done[t].end());
  }
  MUST(expect_all_complete(ids, all));
}

TOVRIN_ALL_BACKENDS(StorageConcurrencyTest);

}  // namespace
}  // namespace tovrin
