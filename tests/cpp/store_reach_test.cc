// SPDX-License-Identifier: Apache-2.0
// StoreReach: an outage is told once when it starts and once when it ends,
// only while a worker watches, and only for errors that waiting mends.
#include "core/storage/store_reach.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/storage/redis_backend/client.h"
#include "log_capture.h"

namespace tovrin::storage {
namespace {

using testing_util::LogCapture;

// Returns the records added after the given mark, so earlier tests in the same process do not
// disturb the counts. With a mark of 2 and five records captured, the last three come back. The
// mark must not exceed the current count, so the capture must not be cleared in between.
std::vector<log::Record> told_since(std::size_t mark) {
  std::vector<log::Record> all =
      LogCapture::get().with_target(kStoreReachTarget);
  return std::vector<log::Record>(
      all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

// Take this before the action under test, and pass the result to told_since afterwards.
std::size_t mark() {
  return LogCapture::get().with_target(kStoreReachTarget).size();
}

// The retryable flag comes from the Redis client's own classifier, so these rows check that
// classifier together with means_unavailable.
CoreError redis_reply(const char* text) {
  return CoreError::redis(text, redis_backend::is_transient_reply(text));
}

TEST(StoreReachTest, OnlyWhatWaitingMendsMeansTheStoreIsUnavailable) {
  struct Case {
    const char* what;
    CoreError error;
    bool unavailable;
  };
  // Storage errors are judged by their cause, not their text: kConnection and kUnavailable count
  // as an outage, while kBusy, kOther and an error given no cause do not.
  const Case cases[] = {
      {"lost connection",
       CoreError::storage("server closed the connection unexpectedly",
                          StorageCause::kConnection),
       true},
      {"server starting up",
       CoreError::storage("the database system is starting up",
                          StorageCause::kUnavailable),
       true},
      {"no connection within the checkout wait",
       CoreError::connection_pool("timed out waiting for connection"), true},
      {"refused redis connection",
       CoreError::redis("Connection refused", /*retryable=*/true), true},
      {"redis reply that never came",
       CoreError::redis("no reply", StorageCause::kOutcomeUnknown), true},
      // Error replies as the Redis client classifies them: a server loading
      // its data after a restart waits it out; a refused permission or a
      // script that fails needs a person.
      {"redis loading its data", redis_reply("LOADING Redis is loading"),
       true},
      {"redis without the permission",
       redis_reply("NOPERM this user has no permissions to run the 'eval' "
                   "command"),
       false},
      {"redis script error",
       redis_reply("ERR user_script:1: Script attempted to access a "
                   "non local key"),
       false},
      {"busy lock",
       CoreError::storage("database is locked", StorageCause::kBusy), false},
      {"bad statement", CoreError::storage("syntax error"), false},
      {"permission denied",
       CoreError::storage("permission denied for table jobs",
                          StorageCause::kOther),
       false},
      {"lost claim", CoreError::claim_lost("j1"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoreReach::means_unavailable(c.error), c.unavailable) << c.what;
  }
}

TEST(StoreReachTest, AnOutageIsToldOnceWhenItStartsAndOnceWhenItEnds) {
  auto reach = std::make_shared<StoreReach>();
  const CoreError down = CoreError::storage(
      "server closed the connection unexpectedly", StorageCause::kConnection);
  const CoreError refused = CoreError::storage("syntax error");
  const std::size_t before = mark();
  {
    // Watching lasts as long as this object, so the inner block stands for one worker run.
    StoreReach::Watch watch = reach->watch();
    reach->reached();  // nothing to tell yet
    // level_for does more than pick a level. The first call starts the outage and logs the warning
    // itself, then returns kDebug so that the caller's own line stays quiet. The second call finds
    // the outage running and adds no warning.
    EXPECT_EQ(reach->level_for(down, log::Level::kError), log::Level::kDebug);
    EXPECT_EQ(reach->level_for(down, log::Level::kWarn), log::Level::kDebug);
    // What waiting does not mend keeps its duty's level meanwhile.
    EXPECT_EQ(reach->level_for(refused, log::Level::kError),
              log::Level::kError);
    EXPECT_TRUE(reach->is_lost());
    // The first call ends the outage and logs the return. The second has nothing to end and logs
    // nothing.
    reach->reached();
    reach->reached();
    EXPECT_FALSE(reach->is_lost());
    // A second outage is told again.
    EXPECT_TRUE(reach->lost(down));
    reach->reached();
  }
  const std::vector<log::Record> told = told_since(before);
  // Four records come from six calls: two level_for calls give one warning, two reached calls give
  // one return, then lost and reached add one each.
  ASSERT_EQ(told.size(), 4u);
  const std::string warning =
      "[tovrin] the store is unavailable: " + down.message() +
      "; the worker goes on trying and says when it is back";
  // Even positions hold the start of an outage and odd positions its end.
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(told[i].level, log::Level::kWarn);
    EXPECT_EQ(told[i].message, warning);
  }
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(told[i].level, log::Level::kInfo);
    // Finding the text at position 0 is a starts-with test. The duration between this prefix and
    // the closing " s" varies from run to run, so it is not compared.
    EXPECT_EQ(told[i].message.rfind("[tovrin] the store is back after ", 0), 0u)
        << told[i].message;
    EXPECT_EQ(told[i].message.substr(told[i].message.size() - 2), " s");
  }
}

TEST(StoreReachTest, NothingIsToldWhileNoWorkerWatches) {
  auto reach = std::make_shared<StoreReach>();
  const CoreError down =
      CoreError::storage("connection refused", StorageCause::kConnection);
  const std::size_t before = mark();
  // Without a watcher, lost returns false and level_for hands back the level it was given, so the
  // caller's own log line keeps its weight.
  EXPECT_FALSE(reach->lost(down));
  EXPECT_EQ(reach->level_for(down, log::Level::kWarn), log::Level::kWarn);
  {
    StoreReach::Watch watch = reach->watch();
    EXPECT_TRUE(reach->lost(down));
  }
  // The run that saw the outage ended: the next one starts afresh.
  EXPECT_FALSE(reach->is_lost());
  // Ending the watch has already cleared the outage, so this call must not log a return.
  reach->reached();
  {
    StoreReach::Watch watch = reach->watch();
    // A second true shows that no state carried over. Had the first outage still been open, this
    // loss would not have counted as a new one.
    EXPECT_TRUE(reach->lost(down));
  }
  const std::vector<log::Record> told = told_since(before);
  // Two warnings and no return message: an outage cut off by the end of its watch is dropped
  // silently.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].level, log::Level::kWarn);
  EXPECT_EQ(told[1].level, log::Level::kWarn);
}

}  // namespace
}  // namespace tovrin::storage
