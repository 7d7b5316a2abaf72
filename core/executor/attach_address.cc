// SPDX-License-Identifier: Apache-2.0
// Parsing, resolving and connecting attach addresses.
#include "core/executor/attach_address.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tovrin::executor {

namespace {

constexpr std::string_view kNoPortTail =
    " has no port \xe2\x80\x94 an attach address looks like host:port or "
    "unix:/run/tovrin.sock";

// Unicode white space at either end (ASCII and the common multi-byte ones).
std::string_view trim(std::string_view s) {
  // Entries are matched as whole byte sequences, so a character that merely shares a first byte
  // with one of them is left intact.
  static constexpr std::string_view kMultiByte[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
      "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Removes at most one white space character and tells whether it did, so the loops below run
  // until nothing matches. The ASCII range covers tab through carriage return.
  auto strip_front = [&]() {
    if (s.empty()) return false;
    const char c = s.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_prefix(1);
      return true;
    }
    for (std::string_view ws : kMultiByte) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        return true;
      }
    }
    return false;
  };
  auto strip_back = [&]() {
    if (s.empty()) return false;
    const char c = s.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_suffix(1);
      return true;
    }
    for (std::string_view ws : kMultiByte) {
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        return true;
      }
    }
    return false;
  };
  while (strip_front()) {
  }
  while (strip_back()) {
  }
  // The result still points into the caller's buffer and must not outlive it.
  return s;
}

// Connects a non-blocking TCP socket within `timeout`; the socket is left
// blocking on success.
Result<UniqueFd> connect_one(const ResolvedAddress& a,
                             std::chrono::milliseconds timeout) {
  // Non-blocking from the start, so connect() returns at once with EINPROGRESS and the wait can be
  // bounded by poll().
  UniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       IPPROTO_TCP));
  if (!fd) return os_error(errno);
  const auto* sa = reinterpret_cast<const sockaddr*>(a.addr.data());
  const auto len = static_cast<socklen_t>(a.addr.size());
  if (::connect(fd.get(), sa, len) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    // The deadline is fixed once; a poll() interrupted by a signal resumes with the time left
    // instead of a fresh timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Also keeps a negative value from reaching poll(), which would take it as "wait forever".
      // Less than one millisecond left counts as expired.
      if (left.count() <= 0) return os_error(ETIMEDOUT);
      pollfd p{fd.get(), POLLOUT, 0};
      // The cap, about 12 days in milliseconds, keeps a huge timeout from overflowing int.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(
                                      left.count(), 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return os_error(errno);
      if (r == 0) return os_error(ETIMEDOUT);
      break;
    }
    // A writable socket only means the attempt has ended; SO_ERROR tells whether it succeeded or
    // why it failed.
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) {
      return os_error(errno);
    }
    if (err != 0) return os_error(err);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return os_error(errno);
  }
  return fd;
}

// Tries the addresses in resolver order and returns the first connection. The timeout applies to
// each address: three silent ones at 2 seconds take about 6, and name resolution comes on top.
Result<Transport> connect_tcp(const std::string& text,
                              std::chrono::milliseconds timeout) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<ResolvedAddress> addrs,
                          resolve_host_port(text));
  if (addrs.empty()) {
    return CoreError::plain("'" + text + "' resolved to no address");
  }
  std::optional<CoreError> last;
  for (const ResolvedAddress& a : addrs) {
    Result<UniqueFd> fd = connect_one(a, timeout);
    if (!fd.ok()) {
      last = fd.error();
      continue;
    }
    const int one = 1;
    if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) !=
        0) {
      return os_error(errno);
    }
    return Transport(Transport::Kind::kTcp, std::move(fd).value());
  }
  // Always set here: the list was not empty, and each pass that did not return stored its error.
  // Only the last address's failure is reported.
  return *last;
}

Result<Transport> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= leaves room for the terminating zero, which the zeroed struct supplies since memcpy
  // copies only the path.
  if (path.size() >= sizeof addr.sun_path) {
    return CoreError::plain("path must be shorter than SUN_LEN");
  }
  // The kernel would end the path at an inner zero byte and so connect to a different, shorter
  // name.
  if (path.find('\0') != std::string::npos) {
    return CoreError::plain("paths must not contain interior null bytes");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_error(errno);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr),
                  sizeof addr) == 0) {
      break;
    }
    if (errno == EINTR) continue;
    return os_error(errno);
  }
  // Whoever answers this socket receives every job's payload: it must be
  // this user's own scheduler.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return os_error(errno);
  }
  // The kernel supplies this uid, not the peer. The match is exact, so a scheduler running as root
  // is refused by an executor that is not root.
  if (cred.uid != ::geteuid()) {
    return CoreError::plain(
        "the process listening on this socket runs as uid " +
        std::to_string(cred.uid) + ", not as this executor's uid " +
        std::to_string(::geteuid()));
  }
  return Transport(Transport::Kind::kUnix, std::move(fd));
}

}  // namespace

Result<AttachAddress> AttachAddress::parse(std::string_view raw) {
  const std::string_view text = trim(raw);
  if (text.empty()) {
    return CoreError::plain("an attach address must not be empty");
  }
  if (text.starts_with("unix:")) {
    if (text.size() == 5) {
      return CoreError::plain(
          "a unix attach address needs a socket path, e.g. "
          "unix:/run/tovrin.sock");
    }
    return AttachAddress(Kind::kUnix, std::string(text.substr(5)));
  }
  std::string_view rest = text;
  if (rest.starts_with("tcp://")) rest.remove_prefix(6);
  std::string host_port = rest.starts_with(":")
                              ? "127.0.0.1:" + std::string(rest.substr(1))
                              : std::string(rest);
  // Only the presence of a colon is checked here; "host:abc" passes and is refused later by
  // resolve_host_port().
  if (host_port.find(':') == std::string::npos) {
    return CoreError::plain("'" + std::string(text) + "'" +
                            std::string(kNoPortTail));
  }
  return AttachAddress(Kind::kTcp, std::move(host_port));
}

std::string AttachAddress::display() const {
  // For a parsed address, the output parses back to the same kind and text.
  return (kind_ == Kind::kTcp ? "tcp://" : "unix:") + text_;
}

Result<Transport> AttachAddress::connect(
    std::chrono::milliseconds timeout) const {
  // The timeout is not used for unix sockets.
  if (kind_ == Kind::kUnix) return connect_unix(text_);
  return connect_tcp(text_, timeout);
}

Result<std::vector<ResolvedAddress>> resolve_host_port(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return CoreError::plain("'" + std::string(text) +
                            "' is not a valid host:port: " + std::string(why));
  };
  // The last colon splits off the port, so "[::1]:7000" gives "[::1]" and "7000"; the brackets are
  // then dropped, as getaddrinfo() expects a bare address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid("invalid socket address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]") && host.size() >= 2) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // "::1" without brackets: the port cannot be told from the address.
    return invalid("invalid socket address");
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(
      port_text.data(), port_text.data() + port_text.size(), port);
  // The 16-bit target makes 70000 a range error, and the end check refuses trailing characters as
  // in "80x". Port 0 is accepted.
  if (port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size()) {
    return invalid("invalid port value");
  }
  addrinfo hints{};
  // Allows IPv4 and IPv6; fixing the socket type and protocol avoids repeated entries for other
  // types.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string host_z(host);
  const std::string port_z = std::to_string(port);
  const int rc = ::getaddrinfo(host_z.c_str(), port_z.c_str(), &hints, &list);
  if (rc != 0) {
    return invalid(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  }
  std::vector<ResolvedAddress> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    ResolvedAddress a;
    a.family = ai->ai_family;
    const auto* bytes = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    // Copies the address bytes, because the list is freed before returning. Their length differs
    // between IPv4 and IPv6 and later serves as connect()'s length.
    a.addr.assign(bytes, bytes + ai->ai_addrlen);
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace tovrin::executor
