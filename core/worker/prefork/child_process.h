// SPDX-License-Identifier: Apache-2.0
// One prefork child process: how it is launched (vfork and exec, no shell,
// an explicit environment, pipes on its standard input and output and no
// other descriptor of ours), how its hello is awaited within a time limit
// and acknowledged, and how it is ended (kill_child at once, stop_child
// after a grace period). Every child launched here is reaped by one of the
// two.
//
// A child never outlives its parent: it asks the kernel (PR_SET_PDEATHSIG)
// to kill it when the thread that launched it ends, which happens when the
// parent process dies, SIGKILL included; a parent already gone by then is
// noticed in the child before the exec. The thread that launches children
// must therefore outlive them (the pool's own thread does: it stops and
// reaps them before it ends). Without that (another platform), the child
// ends when its input closes.
//
// Descriptors: every pipe end is close-on-exec in the parent; the child gets
// only its own two ends, dup'ed onto 0 and 1, and every descriptor from 3 up
// is closed in it before exec (so no other child's pipe, database socket or
// file reaches it, even one opened by another thread without O_CLOEXEC).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/byte_stream.h"
#include "core/protocol/fd_stream.h"
#include "core/result.h"

namespace tovrin::worker::prefork {

// How often a wait for a hello looks whether it is still wanted.
inline constexpr std::chrono::milliseconds kHelloCheckPeriod{50};
// How long a child may take from its start to its hello (importing the
// application) before it counts as hung.
inline constexpr std::chrono::milliseconds kDefaultHelloBound{60000};
// `configured`, or what a test set in its place (TEST_set_hello_bound_ms).
// Any thread.
std::chrono::milliseconds hello_bound(std::chrono::milliseconds configured);
// Sets hello_bound for the whole process (0: the configured bound again),
// for the tests of children whose import hangs. Any thread.
void TEST_set_hello_bound_ms(std::int64_t ms);

inline constexpr const char* kPreforkTarget = "_tovrin::prefork";
inline constexpr const char* kWatchdogTarget = "_tovrin::prefork::watchdog";

// An owned descriptor, closed on destruction. Cannot fail.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// A launched child's process id and, once a wait returned it, its status.
// Once the status is known, kills and waits on the handle do nothing (the
// pid may belong to another process by then).
struct ChildProcess {
  pid_t pid = -1;
  std::optional<int> wait_status;  // as waitpid(2) gave it

  bool exited() const { return wait_status.has_value(); }
  // The exit code, when the child exited normally.
  std::optional<int> exit_code() const;
  // The signal that ended it, when one did.
  std::optional<int> term_signal() const;
};

// The child's standard output as the pool reads it. A read waits for the
// first of: bytes (or the end) on the pipe; the child's exit (through a
// pidfd: a grandchild that inherited the pipe cannot keep the reader
// waiting); the pool's wake descriptor (shutdown). After an exit or a wake,
// what is already in the pipe is still read; then the stream reports its
// end. During the handshake a deadline bounds every read (a kIo error
// "the child did not say hello within {n} ms" when it passes).
class ChildOutput final : public protocol::ByteSource {
 public:
  ChildOutput(UniqueFd pipe, UniqueFd pidfd);
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  protocol::ProtocolResult<std::size_t> read_some(std::uint8_t* buf,
                                                  std::size_t capacity) override;
  protocol::BufferedReader& reader() { return reader_; }

  // Bounds reads until clear_deadline(); a read also ends (a kIo error
  // "the worker stopped before the child said hello") once `abandon`,
  // when given, answers true.
  void set_deadline(std::chrono::steady_clock::time_point deadline,
                    std::chrono::milliseconds budget,
                    std::function<bool()> abandon = {});
  void clear_deadline() {
    deadline_.reset();
    abandon_ = nullptr;
  }
  // Whether a read ended because the deadline passed, or because
  // `abandon` answered true.
  bool overdue() const { return overdue_; }
  bool abandoned() const { return abandoned_; }
  // A descriptor whose readability ends the stream (-1: none). Set before
  // the reader thread starts.
  void set_wake_fd(int fd) { wake_fd_ = fd; }
  // Waits until the child has exited or the wake descriptor is readable;
  // returns at once without a pidfd. Cannot fail.
  void wait_for_exit();

 private:
  UniqueFd pipe_;
  UniqueFd pidfd_;
  int wake_fd_ = -1;
  bool ending_ = false;  // exit or wake seen: drain what is buffered, then end
  bool overdue_ = false;
  bool abandoned_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::milliseconds budget_{0};
  std::function<bool()> abandon_;
  protocol::BufferedReader reader_;
};

// The child's standard input: the pipe end and a buffered writer on it
// (8192 bytes). Writes are serialised by the pool's writer lock.
class ChildInput {
 public:
  explicit ChildInput(UniqueFd pipe)
      : pipe_(std::move(pipe)), writer_(pipe_.get()) {}
  ChildInput(const ChildInput&) = delete;
  ChildInput& operator=(const ChildInput&) = delete;

  protocol::BufferedWriter& writer() { return writer_.writer(); }

 private:
  UniqueFd pipe_;
  protocol::FdWriter writer_;
};

struct LaunchConfig {
  // Program run through the search path when it has no slash; argv is
  // [python, "-m", "tovrin.prefork", app_path].
  std::string python;
  std::string app_path;
  // The environment, "NAME=value" entries; TOVRIN_CLAIM_OWNER is removed
  // from it and set to `claim_owner` when one is given.
  std::vector<std::string> environment;
  std::optional<std::string> claim_owner;
  // Offer "steps" in the hello_ack.
  bool relay_steps = false;
  // How long the child may take to send its hello.
  std::chrono::milliseconds hello_timeout{kDefaultHelloBound};
  // Looked at while the hello is awaited (every kHelloCheckPeriod): once
  // it answers true the wait ends, as a worker that is stopping has no use
  // for a child that is still importing the application. None: the wait
  // lasts until the hello or its timeout.
  std::function<bool()> abandon_hello;
};

// A launched child; once it said hello and received its hello_ack, its
// claims are set.
struct LaunchedChild {
  ChildProcess process;
  std::unique_ptr<ChildInput> input;
  std::unique_ptr<ChildOutput> output;
  bool steps_capable = false;
  bool lease_capable = false;
};

// The environment of this process as "NAME=value" entries. Cannot fail.
std::vector<std::string> current_environment();

// The environment the child gets from `config` (claim owner applied).
std::vector<std::string> child_environment(const LaunchConfig& config);

// Launches a child and completes its handshake. On failure the child (if it
// started) is killed and reaped, every descriptor is closed, and the error
// text is returned as a CoreError::plain: "failed to spawn child: {os
// error}", "child handshake failed: {protocol error}", "child sent a
// non-hello frame before the handshake completed", "failed to acknowledge
// child handshake: {error}" or "child speaks worker protocol {theirs}, we
// speak 1 (child is {sdk} {version}; check TOVRIN_PYTHON points at the same
// install)". Blocks the calling thread for at most the hello timeout.
Result<LaunchedChild> spawn_prefork_child(const LaunchConfig& config);

// The two halves of spawn_prefork_child, so that a pool starts all its
// children before it waits for the first hello: the interpreters then
// import the application side by side instead of one after another.
// start_prefork_child launches the process (capability claims unset; only
// the "failed to spawn child" error); complete_handshake takes the
// hello, answers it and checks it, killing and reaping the child on any
// error, with the texts above.
Result<LaunchedChild> start_prefork_child(const LaunchConfig& config);
Result<LaunchedChild> complete_handshake(const LaunchConfig& config,
                                         LaunchedChild started);

// What a child claimed in its hello.
struct HelloClaims {
  bool steps_capable = false;
  bool lease_capable = false;
  // It says when each job's body begins and returns ("started").
  bool says_start = false;
};

// The handshake alone, for a caller that ends the child itself (a pool,
// whose table owns the process): reads the hello from `output` until
// `deadline` (or until `abandon` answers true), answers it on `input`
// (offering "steps" when `relay_steps`) and checks the version. The errors
// are complete_handshake's (output.overdue() tells a hello that did not
// come in time); the child is left running. `budget` is the time the
// deadline allowed, for the error's text.
Result<HelloClaims> await_hello(ChildOutput& output, ChildInput& input,
                                std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds budget,
                                bool relay_steps,
                                const std::function<bool()>& abandon);

// SIGKILL, then a blocking reap; nothing when the status is known. Errors
// are not reported. Cannot fail.
void kill_child(ChildProcess& child);

// SIGKILL without the reap (kill_child or stop_child reaps it later);
// nothing when the status is known. Cannot fail.
void signal_child(const ChildProcess& child);

// Gives every thread of the running child the lowest scheduling priority
// (nice 19), so that what it still does (dying, once killed) yields the
// CPU to this process's own threads. Best effort; cannot fail.
void lower_priority(const ChildProcess& child);

// Waits up to `grace` for the child to exit on its own (polling every
// 100 ms), then kills and reaps it. Returns at once when the status is
// known. Cannot fail.
void stop_child(ChildProcess& child, std::chrono::milliseconds grace);

// A non-blocking check: true once the child has exited (status stored).
bool child_exited(ChildProcess& child);

}  // namespace tovrin::worker::prefork
