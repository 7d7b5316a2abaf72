// SPDX-License-Identifier: Apache-2.0
// The worker registry: the fingerprint of a task registry, and the elected
// dead-worker reap on every backend.
#include <gtest/gtest.h>

#include "core/storage/worker_reaper.h"
#include "core/worker/registry_fingerprint.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using worker::registry_fingerprint;

TEST(RegistryFingerprint, HashesSortedUniqueNamesWithTheirLengths) {
  // The eleven bytes 00 00 00 00 00 00 00 03 61 62 63.
  EXPECT_EQ(registry_fingerprint({"abc"}), "05fb74c3a27e1d84");
  EXPECT_EQ(registry_fingerprint({"b", "a", "b"}), registry_fingerprint({"a", "b"}));
  EXPECT_NE(registry_fingerprint({"ab"}), registry_fingerprint({"a", "b"}));
  EXPECT_EQ(registry_fingerprint({}), std::nullopt);
  // Sorted by bytes: a name with a non-ASCII letter sorts after "z".
  EXPECT_EQ(registry_fingerprint({"\xc3\xa9", "z"}),
            registry_fingerprint({"z", "\xc3\xa9"}));
  EXPECT_EQ(registry_fingerprint({"x"})->size(), 16u);
}

class WorkerReaperTest : public testing_util::StorageTest {
 protected:
  void register_worker(const std::string& id) {
    storage::WorkerRegistration r;
    r.worker_id = id;
    r.queues = "default";
    MUST(db().register_worker(r));
  }
};

TEST_P(WorkerReaperTest, OnlyTheElectedReaperSweepsAndEachDeadWorkerOnce) {
  register_worker("w-live");
  register_worker("w-dead");
  register_worker("w-other");
  clock().advance(storage::kWorkerDeadAfterMs + 1);
  MUST(db().worker_heartbeat("w-live", std::nullopt));
  MUST(db().worker_heartbeat("w-other", std::nullopt));
  // The leader is whoever asks first and sweeps each dead worker once; the
  // other's heartbeat finds the lock held and sweeps nothing.
  EXPECT_EQ(storage::reap_dead_workers(db(), "w-live"),
            std::vector<std::string>{"w-dead"});
  register_worker("w-dead-again");
  clock().advance(storage::kWorkerDeadAfterMs + 1);
  MUST(db().worker_heartbeat("w-live", std::nullopt));
  MUST(db().worker_heartbeat("w-other", std::nullopt));
  // w-live's lease (15 s) has lapsed, so w-other may now take the lock.
  EXPECT_EQ(storage::reap_dead_workers(db(), "w-other"),
            std::vector<std::string>{"w-dead-again"});
  EXPECT_TRUE(storage::reap_dead_workers(db(), "w-live").empty());
  EXPECT_TRUE(storage::reap_dead_workers(db(), "w-other").empty());
  EXPECT_EQ(MUST(db().list_workers()).size(), 2u);
}

TOVRIN_ALL_BACKENDS(WorkerReaperTest);

}  // namespace
}  // namespace tovrin
