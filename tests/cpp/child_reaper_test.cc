// SPDX-License-Identifier: Apache-2.0
// The process's reaper of killed prefork children: it reaps what it is
// handed, and leaves no ended thread behind for a forked process to
// inherit (a thread checker reports such a thread as leaked when the
// forked process exits, and the process then exits with an error).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/worker/prefork/child_process.h"
#include "core/worker/prefork/child_reaper.h"

namespace tovrin::worker::prefork {
namespace {

// A child that waits to be killed.
pid_t sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

TEST(ChildReaper, ReapsWhatItIsHandedAndLeavesAForkedProcessClean) {
  for (int round = 0; round < 2; ++round) {
    const pid_t pid = sleeper();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ChildProcess child;
    child.pid = pid;
    reap_later(child);
    TEST_wait_for_reaper();
    // Reaped by the reaper: nothing left for this process to wait for.
    int status = 0;
    errno = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // The reaper is idle now; a forked process exits as it means to.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tovrin::worker::prefork
