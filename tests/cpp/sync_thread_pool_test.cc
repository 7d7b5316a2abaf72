// SPDX-License-Identifier: Apache-2.0
// The thread pool: every accepted task runs exactly once and every refused
// one never does, both shutdown modes, named threads, shutdown from inside
// the pool and from two threads at once; a throwing task makes the pool
// broken; a stop bounded by a deadline, the pools let go of after it, and a
// thread ended by pthread_exit. Also the sticky BrokenFlag and thread-name
// shortening it uses.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sync/broken.h"
#include "core/sync/lingering_pools.h"
#include "core/sync/notify.h"
#include "core/sync/thread_name.h"
#include "core/sync/thread_pool.h"
#include "core/util/thread_annotations.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::sync {
namespace {

using testing_util::eventually;

std::unique_ptr<ThreadPool> make_pool(std::string name, std::size_t n) {
  auto r = ThreadPool::create(std::move(name), n);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

// Counts, on destruction, whether the task that owned it ever ran.
struct RunProbe {
  RunProbe(std::atomic<int>* ran, std::atomic<int>* dropped)
      : ran(ran), dropped(dropped) {}
  RunProbe(const RunProbe&) = delete;
  ~RunProbe() {
    if (!did_run) ++*dropped;
  }
  void run() {
    did_run = true;
    ++*ran;
  }
  std::atomic<int>* ran;
  std::atomic<int>* dropped;
  bool did_run = false;
};

ThreadPool::Task probe_task(std::atomic<int>* ran, std::atomic<int>* dropped) {
  auto probe = std::make_shared<RunProbe>(ran, dropped);
  return [probe] { probe->run(); };
}

TEST(SyncThreadPool, RejectsBadSizesAndEmptyTasks) {
  for (std::size_t n : {std::size_t(0), ThreadPool::kMaxThreads + 1}) {
    auto r = ThreadPool::create("p", n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "config error: thread pool 'p' needs between 1 and 4096 "
              "threads, got " +
                  std::to_string(n));
  }
  auto pool = make_pool("p", 1);
  Status s = pool->submit(ThreadPool::Task());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "thread pool 'p': empty task");
}

// Submitters race a draining shutdown: whatever submit accepted has run
// exactly once when shutdown returns, whatever it refused never ran.
TEST(SyncThreadPool, DrainRunsEveryAcceptedTaskAndNoRefusedOne) {
  auto pool = make_pool("drain", 4);
  std::atomic<int> accepted{0}, ran{0}, dropped{0};
  std::atomic<bool> go_stop{false};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (;;) {
        Status s = pool->submit(probe_task(&ran, &dropped));
        if (!s.ok()) {
          EXPECT_EQ(s.error().message(), "thread pool 'drain' is shut down");
          return;
        }
        if (++accepted == 2000) go_stop = true;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return go_stop.load(); }));
  auto r = pool->shutdown(ShutdownMode::kDrain);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0u);
  for (auto& t : submitters) t.join();
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_EQ(dropped.load(), 4);  // one refused task per submitter
  EXPECT_EQ(pool->queued(), 0u);
}

TEST(SyncThreadPool, DiscardDropsQueuedTasksUnrun) {
  auto pool = make_pool("discard", 1);
  Notify started, gate;
  ASSERT_TRUE(pool->submit([&] {
                    started.notify_one();
                    gate.wait();
                  })
                  .ok());
  started.wait();  // the only thread is now busy
  std::atomic<int> ran{0}, dropped{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool->submit(probe_task(&ran, &dropped)).ok());
  }
  EXPECT_EQ(pool->queued(), 5u);

  std::size_t discarded = 0;
  std::thread stopper([&] {
    auto r = pool->shutdown(ShutdownMode::kDiscard);
    if (r.ok()) discarded = r.value();
  });
  ASSERT_TRUE(eventually([&] { return dropped.load() == 5; }));
  gate.notify_one();
  stopper.join();
  EXPECT_EQ(discarded, 5u);
  EXPECT_EQ(ran.load(), 0);
}

TEST(SyncThreadPool, ThreadsCarryTheShortenedName) {
  auto pool = make_pool("tovrin-worker-pool-name", 3);
  Mutex mu;
  std::set<std::string> names;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pool->submit([&] {
                      MutexLock lock(mu);
                      names.insert(current_thread_name());
                    })
                    .ok());
  }
  ASSERT_TRUE(pool->shutdown().ok());
  MutexLock lock(mu);
  EXPECT_EQ(names, std::set<std::string>{"tovrin-worker-p"});
}

TEST(SyncThreadPool, ShutdownFromInsideOrTwiceJoinsOnce) {
  auto pool = make_pool("inside", 2);
  std::string inside_error;
  Notify done;
  ASSERT_TRUE(pool->submit([&] {
                    auto r = pool->shutdown();
                    if (!r.ok()) inside_error = r.error().message();
                    done.notify_one();
                  })
                  .ok());
  done.wait();
  EXPECT_EQ(inside_error,
            "thread pool 'inside': shutdown from one of its own threads "
            "cannot join them");
  EXPECT_FALSE(pool->submit([] {}).ok());

  std::thread a([&] { EXPECT_TRUE(pool->shutdown().ok()); });
  std::thread b([&] { EXPECT_TRUE(pool->shutdown().ok()); });
  a.join();
  b.join();
}

TEST(SyncThreadPool, AThrowingTaskBreaksThePoolButAcceptedTasksStillRun) {
  auto pool = make_pool("brk", 1);
  Notify gate;
  std::atomic<int> ran{0}, dropped{0};
  ASSERT_TRUE(pool->submit([&] {
                    gate.wait();
                    throw std::runtime_error("boom");
                  })
                  .ok());
  ASSERT_TRUE(pool->submit(probe_task(&ran, &dropped)).ok());
  gate.notify_one();
  ASSERT_TRUE(eventually([&] { return pool->is_broken(); }));

  Status s = pool->submit([] {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "thread pool 'brk' is broken: a task threw: boom");
  EXPECT_EQ(pool->check().error().message(), s.error().message());
  ASSERT_TRUE(pool->shutdown().ok());
  EXPECT_EQ(ran.load(), 1);
}

TEST(SyncThreadPool, AStopBoundedByADeadlineLetsGoOfAStuckTask) {
  using namespace std::chrono_literals;
  auto pool = make_pool("stuck", 2);
  Notify release;
  std::atomic<int> ran{0}, dropped{0};
  ASSERT_TRUE(pool->submit([&] { release.wait(); }).ok());
  ASSERT_TRUE(pool->submit(probe_task(&ran, &dropped)).ok());
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  // The deadline passes while a task still runs: nothing is joined, and
  // new work is refused.
  EXPECT_FALSE(pool->shutdown_until(std::chrono::steady_clock::now() + 50ms));
  EXPECT_FALSE(pool->submit([] {}).ok());
  let_go(std::move(pool));
  EXPECT_GE(reap_let_go(), 1u);
  // Once the task returns its thread ends, and the pool is joined and
  // freed.
  release.notify_one();
  EXPECT_TRUE(eventually([] { return reap_let_go() == 0; }));
}

TEST(SyncThreadPool, AThreadEndedByPthreadExitCountsAsEndedNotBroken) {
  // The interpreter ends its threads that way at exit, inside a task.
  auto pool = make_pool("exit", 1);
  ASSERT_TRUE(pool->submit([] { pthread_exit(nullptr); }).ok());
  EXPECT_TRUE(pool->shutdown_until(std::chrono::steady_clock::now() +
                                   std::chrono::seconds(30)));
  EXPECT_FALSE(pool->is_broken());
}

TEST(SyncBroken, FirstReasonSticksAndUnwindingSetsIt) {
  BrokenFlag flag;
  EXPECT_TRUE(flag.check("queue").ok());
  { BreakOnUnwind guard(flag, "left mid-update"); }
  EXPECT_FALSE(flag.is_broken());  // a normal exit breaks nothing

  try {
    BreakOnUnwind guard(flag, "left mid-update");
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(flag.is_broken());
  flag.set("a later reason");
  Status s = flag.check("queue");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "queue is broken: left mid-update");

  BrokenFlag long_flag;
  long_flag.set(std::string(500, 'r'));
  EXPECT_EQ(long_flag.reason().size(), BrokenFlag::kMaxReason);
}

TEST(SyncThreadName, ShortensToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"scheduler", "scheduler"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"tovrin-worker-pool-name", "tovrin-worker-p"},
      // "é" is two bytes and would straddle byte 15: it is dropped whole.
      {"tovrin-worker-\xC3\xA9t\xC3\xA9", "tovrin-worker-"},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
  }
  std::string seen;
  std::thread t([&] {
    set_current_thread_name("tovrin-log-forwarder");
    seen = current_thread_name();
  });
  t.join();
  EXPECT_EQ(seen, "tovrin-log-forw");
}

}  // namespace
}  // namespace tovrin::sync
