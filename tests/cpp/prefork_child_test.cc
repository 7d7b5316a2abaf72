// SPDX-License-Identifier: Apache-2.0
// Launching one prefork child: the handshake's errors (each child killed
// and reaped), the capability claims, the environment, ending a child, and
// a child that ends with its parent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/cpp/prefork_test_util.h"

namespace tovrin::worker::prefork {
namespace {

using namespace testing;

TEST(PreforkChild, HandshakeFailuresKillAndReapTheChild) {
  struct Case {
    std::string behaviour;
    std::chrono::milliseconds hello_timeout;
    std::string error;
  } cases[] = {
      {"exit", 10s, "child handshake failed: peer closed the connection"},
      {"v2", 10s,
       "child speaks worker protocol 2, we speak 1 (child is fakesdk 9.9; "
       "check TOVRIN_PYTHON points at the same install)"},
      {"silent", 300ms,
       "child handshake failed: protocol I/O error: the child did not say "
       "hello within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    LaunchConfig config = fake_launch(c.behaviour);
    config.hello_timeout = c.hello_timeout;
    Result<LaunchedChild> child = spawn_prefork_child(config);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(), c.error);
    EXPECT_TRUE(no_children_left());
  }
}

TEST(PreforkChild, AChildEndsWhenItsParentIsKilled) {
  // A parent process launches a child that never reads its input (so no
  // closed pipe can end it) and is then killed outright. This test process
  // adopts the orphan, to see how it ends and to reap it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    close(fds[0]);
    Result<LaunchedChild> child = start_prefork_child(fake_launch("silent"));
    const pid_t pid = child.ok() ? child->process.pid : -1;
    (void)!write(fds[1], &pid, sizeof pid);
    for (;;) pause();
  }
  close(fds[1]);
  pid_t child = -1;
  const ssize_t got = read(fds[0], &child, sizeof child);
  close(fds[0]);
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "the child outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(PreforkChild, AProgramThatCannotStartIsReportedWithTheOsError) {
  LaunchConfig config = fake_launch("answer");
  config.python = "/nonexistent/python3";
  Result<LaunchedChild> child = spawn_prefork_child(config);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(),
            "failed to spawn child: No such file or directory");
}

TEST(PreforkChild, TheHelloAckOffersLeasesAndStarts) {
  char path[] = "/tmp/tovrin-ack-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  LaunchConfig config = fake_launch("answer");
  config.environment.push_back(std::string("FAKE_CHILD_ACK_FILE=") + path);
  Result<LaunchedChild> child = spawn_prefork_child(config);
  ASSERT_TRUE(child.ok());
  child->input.reset();  // the child ends on its closed input
  stop_child(child->process, 10s);
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  std::remove(path);
  EXPECT_EQ(got.str(),
            "{\"type\":\"hello_ack\",\"scheduler_id\":\"prefork\","
            "\"protocol_version\":1,\"capabilities\":[\"lease\","
            "\"started\"]}\n");
}

TEST(PreforkChild, CapabilityClaimsAreExactAndCaseSensitive) {
  struct Case {
    std::string behaviour;
    bool steps, lease;
  } cases[] = {
      {"answer", true, true},
      {"caps=steps", true, false},
      {"caps=Lease+STEPS", false, false},
      {"caps=lease+other", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    Result<LaunchedChild> child = spawn_prefork_child(fake_launch(c.behaviour));
    ASSERT_TRUE(child.ok()) << child.error().message();
    EXPECT_EQ(child->steps_capable, c.steps);
    EXPECT_EQ(child->lease_capable, c.lease);
    kill_child(child->process);
    EXPECT_EQ(child->process.term_signal(), SIGKILL);
    EXPECT_TRUE(no_children_left());
  }
}

TEST(PreforkChild, TheClaimOwnerReplacesOrRemovesTheInheritedOne) {
  LaunchConfig config;
  config.environment = {"A=1", "TOVRIN_CLAIM_OWNER=stale", "TOVRIN_CLAIM_OWNERX=2"};
  EXPECT_EQ(child_environment(config),
            (std::vector<std::string>{"A=1", "TOVRIN_CLAIM_OWNERX=2"}));
  config.claim_owner = "worker-1";
  EXPECT_EQ(child_environment(config),
            (std::vector<std::string>{"A=1", "TOVRIN_CLAIM_OWNERX=2",
                                      "TOVRIN_CLAIM_OWNER=worker-1"}));
}

TEST(PreforkChild, StopWaitsForAPoliteChildAndKillsAStubbornOne) {
  // Closing its input ends a polite child by itself: no signal needed.
  Result<LaunchedChild> polite = spawn_prefork_child(fake_launch("answer"));
  ASSERT_TRUE(polite.ok());
  polite->input.reset();
  stop_child(polite->process, 10s);
  EXPECT_EQ(polite->process.exit_code(), 0);

  Result<LaunchedChild> stubborn = spawn_prefork_child(fake_launch("stubborn"));
  ASSERT_TRUE(stubborn.ok());
  stop_child(stubborn->process, 200ms);  // its input stays open
  EXPECT_EQ(stubborn->process.term_signal(), SIGKILL);
  // A known status makes later kills do nothing (the pid may be reused).
  const auto status = stubborn->process.wait_status;
  kill_child(stubborn->process);
  EXPECT_EQ(stubborn->process.wait_status, status);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace tovrin::worker::prefork
