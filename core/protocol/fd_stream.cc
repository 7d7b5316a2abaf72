// SPDX-License-Identifier: Apache-2.0
#include "core/protocol/fd_stream.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <limits>

namespace tovrin::protocol {

namespace {

// A single write(2) is capped below SSIZE_MAX.
constexpr std::size_t kMaxWrite = std::size_t{1} << 30;

// SIGPIPE raised by a write(2) to a pipe is directed at the writing thread.
// While it is blocked here it stays pending instead of killing the process;
// if this write raised it (EPIPE, and it was not pending before), it is
// taken back before the old mask returns. The same scheme libpq uses.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  }
  ~SigpipeGuard() {
    if (got_epipe_ && !was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&sigpipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void saw_epipe() { got_epipe_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

bool fd_is_socket(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

ProtocolResult<std::size_t> FdSource::read_some(std::uint8_t* buf,
                                                std::size_t capacity) {
  const std::size_t want = std::min(capacity, kMaxWrite);
  while (true) {
    const ssize_t n = ::read(fd_, buf, want);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return ProtocolError::io(errno);
  }
}

ProtocolResult<bool> FdSource::wait_readable(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(
        left.count(), 0, std::numeric_limits<int>::max()));
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, wait_ms);
    if (n > 0) return true;  // input, end of stream or an error to read
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      continue;  // woke early
    }
    if (errno == EINTR) continue;
    return ProtocolError::io(errno);
  }
}

FdSink::FdSink(int fd) : fd_(fd), socket_(fd_is_socket(fd)) {}

ProtocolStatus FdSink::write_all(const std::uint8_t* data, std::size_t n) {
  if (socket_) {
    while (n > 0) {
      const ssize_t w = ::send(fd_, data, std::min(n, kMaxWrite), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return ProtocolError::io(errno);
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  SigpipeGuard guard;
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, std::min(n, kMaxWrite));
    if (w < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE) guard.saw_epipe();
      return ProtocolError::io(err);
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace tovrin::protocol
