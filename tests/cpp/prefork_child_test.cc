// SPDX-License-Identifier: Apache-2.0
// Launching one prefork child: the handshake's errors (each child killed
// and reaped), the capability claims, the environment, and ending a child.
#include <gtest/gtest.h>
#include <signal.h>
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

TEST(PreforkChild, AProgramThatCannotStartIsReportedWithTheOsError) {
  LaunchConfig config = fake_launch("answer");
  config.python = "/nonexistent/python3";
  Result<LaunchedChild> child = spawn_prefork_child(config);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(),
            "failed to spawn child: No such file or directory");
}

TEST(PreforkChild, TheHelloAckOffersLeasesOnly) {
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
            "\"protocol_version\":1,\"capabilities\":[\"lease\"]}\n");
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
