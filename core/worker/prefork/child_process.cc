// SPDX-License-Identifier: Apache-2.0
// Launch, handshake and termination of one prefork child.
#include "core/worker/prefork/child_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "core/protocol/frames.h"
#include "core/protocol/version.h"
#include "core/util/test_duration.h"
#include "core/worker/prefork/child_reaper.h"

extern char** environ;

namespace tovrin::worker::prefork {

namespace {

using protocol::ProtocolError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kClaimOwnerVar = "TOVRIN_CLAIM_OWNER";

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return std::string(strerror_r(err, buf, sizeof buf));
}

// A pipe whose two ends are close-on-exec and above 2, so a dup2 onto 0 or
// 1 in the child always creates a fresh (inheritable) descriptor.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end, int& err) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > 2) continue;
    const int moved = fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      err = errno;
      return false;
    }
    end = UniqueFd(moved);
  }
  read_end = std::move(ends[0]);
  write_end = std::move(ends[1]);
  return true;
}

void reap_blocking(ChildProcess& child) {
  while (!child.exited()) {
    int status = 0;
    const pid_t got = waitpid(child.pid, &status, 0);
    if (got == child.pid) {
      child.wait_status = status;
      return;
    }
    if (got < 0 && errno == EINTR) continue;
    return;  // ECHILD or worse: nothing left to wait for
  }
}

util::TestDuration hello_bound_override;

// Where `program` is run from: itself when it names a path, else the
// first executable regular file of that name along PATH (as execvp would
// search it; the child cannot search after the fork). False with errno's
// value in `err` when there is none.
bool resolve_program(const std::string& program, std::string& path,
                     int& err) {
  if (program.empty()) {
    err = ENOENT;
    return false;
  }
  if (program.find('/') != std::string::npos) {
    path = program;
    return true;
  }
  const char* search = std::getenv("PATH");
  const std::string dirs = search != nullptr ? search : "/bin:/usr/bin";
  err = ENOENT;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(
        from, colon == std::string::npos ? std::string::npos : colon - from);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = std::move(candidate);
        return true;
      }
      err = EACCES;
    }
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

// What the child does between the vfork and the exec, on memory the parent
// prepared: async-signal-safe calls only.
struct ExecPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  // Close-on-exec: the exec closes it, or the child writes its errno there.
  int error_fd = -1;
  pid_t parent = -1;
};

[[noreturn]] void fail_exec(const ExecPlan& plan) {
  const int err = errno != 0 ? errno : ENOEXEC;
  (void)!::write(plan.error_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ExecPlan& plan) {
  // The child ends when its parent does, whatever the parent could still
  // do about it: the kernel sends SIGKILL when the thread that started it
  // ends (the pool's own thread, which stops and reaps its children before
  // it ends). A parent that died before this call has already made us an
  // orphan, which the parent id shows.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.parent) {
    ::_exit(127);
  }
  // Every disposition default (the interpreter ignores SIGPIPE; the child
  // sets up its own), then nothing blocked.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);
  }
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0) {
    fail_exec(plan);
  }
  // Everything from 3 up but the error pipe: our pipes are close-on-exec
  // already, but another thread may have opened a descriptor without the
  // flag.
  const auto error_fd = static_cast<unsigned>(plan.error_fd);
  (void)::close_range(3, error_fd - 1, 0);
  (void)::close_range(error_fd + 1, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_exec(plan);
}

}  // namespace

std::chrono::milliseconds hello_bound(std::chrono::milliseconds configured) {
  return hello_bound_override.or_built_in(configured);
}

void TEST_set_hello_bound_ms(std::int64_t ms) { hello_bound_override.set(ms); }

Result<HelloClaims> await_hello(ChildOutput& output, ChildInput& input,
                                Clock::time_point deadline,
                                std::chrono::milliseconds budget,
                                bool relay_steps,
                                const std::function<bool()>& abandon) {
  output.set_deadline(deadline, budget, abandon);
  auto first = protocol::read_executor_frame(output.reader());
  output.clear_deadline();
  if (!first.ok()) {
    return CoreError::plain("child handshake failed: " +
                            first.error().message());
  }
  const auto* hello =
      first->message.get_if<protocol::ExecutorMessage::Hello>();
  if (hello == nullptr) {
    return CoreError::plain(
        "child sent a non-hello frame before the handshake completed");
  }
  protocol::SchedulerMessage::HelloAck ack;
  ack.scheduler_id = "prefork";
  ack.protocol_version = protocol::kWorkerProtocolVersion;
  ack.capabilities.emplace_back(protocol::kCapLease);
  if (relay_steps) ack.capabilities.emplace_back(protocol::kCapSteps);
  ack.capabilities.emplace_back(protocol::kCapStarted);
  auto written = protocol::write_scheduler_frame(
      input.writer(), protocol::SchedulerMessage(std::move(ack)), {});
  if (!written.ok()) {
    return CoreError::plain("failed to acknowledge child handshake: " +
                            written.error().message());
  }
  // Checked only after the acknowledgement: the child learns which version
  // we speak before it is ended.
  if (hello->protocol_version != protocol::kWorkerProtocolVersion) {
    return CoreError::plain(
        "child speaks worker protocol " +
        std::to_string(hello->protocol_version) + ", we speak " +
        std::to_string(protocol::kWorkerProtocolVersion) + " (child is " +
        hello->sdk + " " + hello->version +
        "; check TOVRIN_PYTHON points at the same install)");
  }
  HelloClaims claims;
  for (const std::string& cap : hello->capabilities) {
    if (cap == protocol::kCapSteps) claims.steps_capable = true;
    if (cap == protocol::kCapLease) claims.lease_capable = true;
    if (cap == protocol::kCapStarted) claims.says_start = true;
  }
  return claims;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // Linux closes the descriptor even when close() reports EINTR.
    (void)::close(fd_);
    fd_ = -1;
  }
}

std::optional<int> ChildProcess::exit_code() const {
  if (!wait_status || !WIFEXITED(*wait_status)) return std::nullopt;
  return WEXITSTATUS(*wait_status);
}

std::optional<int> ChildProcess::term_signal() const {
  if (!wait_status || !WIFSIGNALED(*wait_status)) return std::nullopt;
  return WTERMSIG(*wait_status);
}

ChildOutput::ChildOutput(UniqueFd pipe, UniqueFd pidfd)
    : pipe_(std::move(pipe)), pidfd_(std::move(pidfd)), reader_(*this) {}

void ChildOutput::set_deadline(Clock::time_point deadline,
                               std::chrono::milliseconds budget,
                               std::function<bool()> abandon) {
  deadline_ = deadline;
  budget_ = budget;
  abandon_ = std::move(abandon);
}

protocol::ProtocolResult<std::size_t> ChildOutput::read_some(
    std::uint8_t* buf, std::size_t capacity) {
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = pollfd{pipe_.get(), POLLIN, 0};
    // Once ending, only what the pipe holds now is read (timeout 0).
    if (!ending_ && pidfd_) fds[n++] = pollfd{pidfd_.get(), POLLIN, 0};
    if (!ending_ && wake_fd_ >= 0) fds[n++] = pollfd{wake_fd_, POLLIN, 0};
    int timeout_ms = -1;
    if (ending_) {
      timeout_ms = 0;
    } else if (deadline_) {
      if (abandon_ && abandon_()) {
        abandoned_ = true;
        return ProtocolError::io(
            "the worker stopped before the child said hello", false);
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline_ - Clock::now());
      if (left.count() <= 0) {
        overdue_ = true;
        return ProtocolError::io("the child did not say hello within " +
                                     std::to_string(budget_.count()) + " ms",
                                 false);
      }
      if (abandon_) left = std::min(left, kHelloCheckPeriod);
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ProtocolError::io(errno);
    }
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(pipe_.get(), buf, capacity);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      return ProtocolError::io(errno);
    }
    if (ending_) return std::size_t{0};  // drained: report the end
    if (ready > 0) {
      ending_ = true;  // the child exited or the pool is shutting down
      continue;
    }
    // Timed out: the deadline check above reports it.
  }
}

void ChildOutput::wait_for_exit() {
  if (!pidfd_) return;
  pollfd fds[2];
  nfds_t n = 0;
  fds[n++] = pollfd{pidfd_.get(), POLLIN, 0};
  if (wake_fd_ >= 0) fds[n++] = pollfd{wake_fd_, POLLIN, 0};
  while (::poll(fds, n, -1) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  return out;
}

std::vector<std::string> child_environment(const LaunchConfig& config) {
  std::vector<std::string> env;
  env.reserve(config.environment.size() + 1);
  for (const std::string& entry : config.environment) {
    const std::string_view name =
        std::string_view(entry).substr(0, entry.find('='));
    if (name == kClaimOwnerVar) continue;
    env.push_back(entry);
  }
  if (config.claim_owner) {
    env.push_back(std::string(kClaimOwnerVar) + "=" + *config.claim_owner);
  }
  return env;
}

Result<LaunchedChild> spawn_prefork_child(const LaunchConfig& config) {
  TOVRIN_ASSIGN_OR_RETURN(LaunchedChild started, start_prefork_child(config));
  return complete_handshake(config, std::move(started));
}

Result<LaunchedChild> complete_handshake(const LaunchConfig& config,
                                         LaunchedChild started) {
  ChildProcess process = started.process;
  Result<HelloClaims> done =
      await_hello(*started.output, *started.input,
                  Clock::now() + config.hello_timeout, config.hello_timeout,
                  config.relay_steps, config.abandon_hello);
  if (!done.ok()) {
    if (config.abandon_hello && config.abandon_hello()) {
      // A stop is under way: it does not wait for the child to die (a pool
      // abandons many at once), nor lets its dying hold up the stop.
      lower_priority(process);
      signal_child(process);
      reap_later(process);
    } else {
      kill_child(process);
    }
    return std::move(done).error();
  }
  started.steps_capable = done->steps_capable;
  started.lease_capable = done->lease_capable;
  return started;
}

Result<LaunchedChild> start_prefork_child(const LaunchConfig& config) {
  int err = 0;
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w, err) || !make_pipe(out_r, out_w, err) ||
      !make_pipe(err_r, err_w, err)) {
    return CoreError::plain("failed to spawn child: " + os_error_text(err));
  }
  std::string path;
  if (!resolve_program(config.python, path, err)) {
    return CoreError::plain("failed to spawn child: " + os_error_text(err));
  }

  std::vector<std::string> args = {config.python, "-m", "tovrin.prefork",
                                   config.app_path};
  std::vector<std::string> env = child_environment(config);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ExecPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.stdin_fd = in_r.get();
  plan.stdout_fd = out_w.get();
  plan.error_fd = err_w.get();
  plan.parent = getpid();

  // vfork: the child borrows our memory until it execs, so a large parent
  // copies no page tables. No signal handler of ours may run in the child
  // before it has reset them: every signal is blocked across the vfork,
  // and the child unblocks them once they are default.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = vfork();
  if (pid == 0) exec_child(plan);
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    return CoreError::plain("failed to spawn child: " +
                            os_error_text(fork_errno));
  }
  // The child's ends are its own now; the error pipe tells whether the
  // exec happened (it closed the pipe) or failed (its errno).
  in_r.reset();
  out_w.reset();
  err_w.reset();
  int exec_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(err_r.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ChildProcess failed;
    failed.pid = pid;
    reap_blocking(failed);
    return CoreError::plain("failed to spawn child: " +
                            os_error_text(exec_errno));
  }

  LaunchedChild child;
  child.process.pid = pid;
  // Without a pidfd (an old kernel), a grandchild holding the pipe can
  // delay the reader's end until the pool's shutdown wakes it.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.input = std::make_unique<ChildInput>(std::move(in_w));
  child.output = std::make_unique<ChildOutput>(std::move(out_r), std::move(pidfd));
  return child;
}

void kill_child(ChildProcess& child) {
  if (child.exited() || child.pid <= 0) return;
  signal_child(child);
  reap_blocking(child);
}

void lower_priority(const ChildProcess& child) {
  if (child.exited() || child.pid <= 0) return;
  // Linux keeps a nice value per thread: each of the child's is lowered.
  const std::string dir = "/proc/" + std::to_string(child.pid) + "/task";
  DIR* tasks = ::opendir(dir.c_str());
  if (tasks == nullptr) return;
  while (const dirent* entry = ::readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid <= 0) continue;
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
  }
  ::closedir(tasks);
}

void signal_child(const ChildProcess& child) {
  if (child.exited() || child.pid <= 0) return;
  (void)::kill(child.pid, SIGKILL);
}

bool child_exited(ChildProcess& child) {
  if (child.exited()) return true;
  if (child.pid <= 0) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(child.pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == child.pid) {
    child.wait_status = status;
    return true;
  }
  // ECHILD: someone else reaped it; count it as gone.
  return got < 0;
}

void stop_child(ChildProcess& child, std::chrono::milliseconds grace) {
  const auto start = Clock::now();
  for (;;) {
    if (child_exited(child)) return;
    if (Clock::now() - start >= grace) break;
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill_child(child);
}

}  // namespace tovrin::worker::prefork
