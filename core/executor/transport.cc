// SPDX-License-Identifier: Apache-2.0
// Socket controls, peer labels and splitting of a connected transport.
#include "core/executor/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "core/util/utf8.h"

namespace tovrin::executor {

namespace {

// With no `t` the timeval stays zero, which the socket options read as "block without limit", so
// an empty optional clears an earlier timeout.
Status set_timeout(int fd, int option,
                   std::optional<std::chrono::milliseconds> t) {
  timeval tv{};
  if (t) {
    // A zero timeval would mean "no timeout": round up to 1 ms.
    const auto ms = std::max<std::int64_t>(t->count(), 1);
    // Whole seconds and the rest are split because tv_usec must stay below one million: 1500 ms
    // becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return os_error(errno);
  }
  return ok_status();
}

// The flag is set in the same call as the duplication, so a fork and exec on another thread cannot
// inherit the copy in between.
Result<UniqueFd> dup_cloexec(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_error(errno);
  return UniqueFd(copy);
}

std::string unix_peer(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sun_family != AF_UNIX) {
    return "unix:unnamed";
  }
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  // An unnamed peer reports a length that covers only the family; without this check the path
  // would be read though the kernel never filled it.
  if (len <= offset) return "unix:unnamed";
  std::size_t n = len - offset;
  // Pathname sockets may count their NUL; abstract ones start with one.
  if (addr.sun_path[0] == '\0') return "unix:unnamed";
  // The scan is bounded by the reported length because a path that fills sun_path may have no
  // terminating NUL.
  n = ::strnlen(addr.sun_path, n);
  if (n == 0) return "unix:unnamed";
  return "unix:" + utf8_lossy(std::string_view(addr.sun_path, n));
}

std::string tcp_peer(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "tcp:unknown";
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return "tcp:" + std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "tcp:[" + std::string(host) + "]:" +
           std::to_string(ntohs(in6->sin6_port));
  }
  return "tcp:unknown";
}

}  // namespace

CoreError os_error(int err) {
  return CoreError::plain(std::string(std::strerror(err)) + " (os error " +
                          std::to_string(err) + ")");
}

// SO_RCVTIMEO belongs to the socket, not the descriptor, so setting it here also limits reads made
// through the reader's duplicate.
Status SocketControls::set_read_timeout(
    std::optional<std::chrono::milliseconds> t) {
  return set_timeout(fd_.get(), SO_RCVTIMEO, t);
}

Status SocketControls::set_write_timeout(
    std::optional<std::chrono::milliseconds> t) {
  return set_timeout(fd_.get(), SO_SNDTIMEO, t);
}

// Closing this descriptor would leave the duplicates connected; shutdown acts on the shared socket
// and so reaches the reader and writer too.
void SocketControls::shutdown() { (void)::shutdown(fd_.get(), SHUT_RDWR); }

std::string Transport::peer() const {
  return kind_ == Kind::kUnix ? unix_peer(fd_.get()) : tcp_peer(fd_.get());
}

Result<TransportParts> Transport::split() && {
  // Held in a local so that an early return from either duplication closes the socket.
  UniqueFd socket = std::move(fd_);
  TOVRIN_ASSIGN_OR_RETURN(UniqueFd read_fd, dup_cloexec(socket.get()));
  TOVRIN_ASSIGN_OR_RETURN(UniqueFd control_fd, dup_cloexec(socket.get()));
  TransportParts parts;
  parts.reader = std::make_unique<SocketReader>(std::move(read_fd));
  // The original descriptor is moved only after both duplicates have been made from it.
  parts.writer = std::make_unique<SocketWriter>(std::move(socket));
  parts.controls = std::make_shared<SocketControls>(std::move(control_fd));
  return parts;
}

}  // namespace tovrin::executor
