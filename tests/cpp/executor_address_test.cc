// SPDX-License-Identifier: Apache-2.0
// Attach addresses and transports: the parse table, resolution of names and
// IPv6 literals, connecting over TCP loopback and a Unix socket with their
// peer labels, and a shutdown that wakes a blocked reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/executor/attach_address.h"

namespace tovrin::executor {
namespace {

using std::chrono::milliseconds;

// One row of the parse table. The last field holds the parsed text when ok is true and the error
// message otherwise; kind is not looked at for a refused input, so those rows leave it
// value-initialised.
struct ParseCase {
  std::string input;
  bool ok;
  AttachAddress::Kind kind;
  std::string text_or_error;
};

TEST(AttachAddressTest, ParseTable) {
  // The common tail of the no-port errors, which begin with the quoted input. "unix" without a
  // colon falls in this group, since the scheme needs its colon, and "tcp:7070" is accepted as a
  // host named tcp because that scheme needs "://". Outer whitespace is trimmed, including the
  // Unicode em space, but the blank after "unix:" stays in the path.
  const std::string no_port =
      " has no port \xe2\x80\x94 an attach address looks like host:port or "
      "unix:/run/tovrin.sock";
  const std::vector<ParseCase> cases = {
      {"  unix:/tmp/s.sock \t", true, AttachAddress::Kind::kUnix, "/tmp/s.sock"},
      {"unix: /tmp/s", true, AttachAddress::Kind::kUnix, " /tmp/s"},
      {"unix:", false, {}, "a unix attach address needs a socket path, e.g. unix:/run/tovrin.sock"},
      {"unix", false, {}, "'unix'" + no_port},
      {":7070", true, AttachAddress::Kind::kTcp, "127.0.0.1:7070"},
      {"tcp://:7070", true, AttachAddress::Kind::kTcp, "127.0.0.1:7070"},
      {"tcp://example.org:7070", true, AttachAddress::Kind::kTcp, "example.org:7070"},
      {"tcp://", false, {}, "'tcp://'" + no_port},
      {"localhost", false, {}, "'localhost'" + no_port},
      // A leading ":" means "no host": the literal is not recognised.
      {"::1", true, AttachAddress::Kind::kTcp, "127.0.0.1::1"},
      {"[::1]:7070", true, AttachAddress::Kind::kTcp, "[::1]:7070"},
      {"tcp:7070", true, AttachAddress::Kind::kTcp, "tcp:7070"},
      {"", false, {}, "an attach address must not be empty"},
      {" \n\xe2\x80\x83", false, {}, "an attach address must not be empty"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    Result<AttachAddress> got = AttachAddress::parse(c.input);
    // Stops here on a mismatch, since the branches below read the value or the error and the wrong
    // one would not be there.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->kind(), c.kind);
      EXPECT_EQ(got->text(), c.text_or_error);
    } else {
      EXPECT_EQ(got.error().message(), c.text_or_error);
    }
  }
  EXPECT_EQ(AttachAddress::parse("127.0.0.1:7070")->display(),
            "tcp://127.0.0.1:7070");
  EXPECT_EQ(AttachAddress::parse("unix:/run/x.sock")->display(),
            "unix:/run/x.sock");
}

TEST(AttachAddressTest, ResolutionTable) {
  auto v6 = resolve_host_port("[::1]:7070");
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  ASSERT_EQ(v6->size(), 1u);
  // The brackets are removed before the literal is resolved; they are needed to tell the port's
  // colon from those in the address.
  EXPECT_EQ((*v6)[0].family, AF_INET6);
  auto v4 = resolve_host_port("127.0.0.1:80");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ((*v4)[0].family, AF_INET);

  // 70000 is refused because a port has 16 bits and ends at 65535. Service names such as http are
  // not looked up, and the error quotes the whole input.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"::1", "'::1' is not a valid host:port: invalid socket address"},
      {"127.0.0.1:http", "'127.0.0.1:http' is not a valid host:port: invalid port value"},
      {"127.0.0.1:70000", "'127.0.0.1:70000' is not a valid host:port: invalid port value"},
      {"127.0.0.1:", "'127.0.0.1:' is not a valid host:port: invalid port value"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    auto r = resolve_host_port(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), message);
  }
  // The unbracketed literal passes the parser and fails at connect.
  auto connected = AttachAddress::parse("::1")->connect(milliseconds(100));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message(),
            "'127.0.0.1::1' is not a valid host:port: invalid socket address");
}

// A listening socket and its address, closed at the end of the test.
struct Listener {
  int fd = -1;
  std::string address;
  // A negative fd means there is nothing to close. A test that closes the socket itself must reset
  // fd, or this would close a number that may since belong to another descriptor.
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// Binds to loopback with port 0, left by the zeroed struct, so the kernel picks a free port;
// getsockname then reads back the real one for the address text.
Listener listen_tcp(int family) {
  Listener l;
  l.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    l.address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // A host without IPv6 loopback fails here, and the empty address tells the caller to skip that
    // part.
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return l;
    socklen_t len = sizeof a;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    l.address = "[::1]:" + std::to_string(ntohs(a.sin6_port));
  }
  ::listen(l.fd, 4);
  return l;
}

TEST(TransportTest, TcpLoopbackConnectsWithPeerLabel) {
  Listener l = listen_tcp(AF_INET);
  auto t = AttachAddress::parse(l.address)->connect(milliseconds(2000));
  ASSERT_TRUE(t.ok()) << t.error().message();
  // The peer label uses "tcp:" without slashes, unlike display().
  EXPECT_EQ(t->peer(), "tcp:" + l.address);

  Listener six = listen_tcp(AF_INET6);
  if (!six.address.empty()) {
    auto t6 = AttachAddress::parse("tcp://" + six.address)
                  ->connect(milliseconds(2000));
    ASSERT_TRUE(t6.ok()) << t6.error().message();
    EXPECT_EQ(t6->peer(), "tcp:" + six.address);
  }

  // Nobody listens once the socket is closed: the OS error comes through.
  const std::string gone = l.address;
  ::close(l.fd);
  l.fd = -1;
  auto refused = AttachAddress::parse(gone)->connect(milliseconds(2000));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("Connection refused"),
            std::string::npos);
}

TEST(TransportTest, UnixPeerLabelAndShutdownWakesTheReader) {
  // The process id keeps parallel runs apart. A leftover file at the path is removed first,
  // because bind refuses a path that exists.
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("tovrin-transport-" + std::to_string(::getpid()) + ".sock"))
          .string();
  ::unlink(path.c_str());
  Listener l;
  l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the array keeps the final zero of the cleared struct as the
  // terminator.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.fd, 4), 0);

  // The connection completes before accept is called, because the listen backlog holds it.
  auto t = AttachAddress::parse("unix:" + path)->connect(milliseconds(0));
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->peer(), "unix:" + path);
  const int server = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(server, 0);
  // The accepting side's view of an unnamed client socket.
  EXPECT_EQ(Transport(Transport::Kind::kUnix, UniqueFd(::dup(server))).peer(),
            "unix:unnamed");

  auto split = std::move(t).value().split();
  ASSERT_TRUE(split.ok());
  // Out of the Result first: both threads below use the parts.
  TransportParts parts = std::move(split).value();
  // Bounds the test: if shutdown failed to wake the reader, the read would end after five seconds
  // instead of hanging the join.
  ASSERT_TRUE(parts.controls->set_read_timeout(milliseconds(5000)).ok());
  std::thread reader([&] {
    std::string line;
    ASSERT_TRUE(parts.reader->reader().read_line(line, 100).ok());
    EXPECT_EQ(line, "");  // end of stream, not a timeout
  });
  // Gives the reader time to block in its read. If it starts late it still sees end of stream, so
  // the check does not depend on this delay.
  std::this_thread::sleep_for(milliseconds(50));
  parts.controls->shutdown();
  // The repeated call must be harmless.
  parts.controls->shutdown();
  reader.join();
  // The writer may buffer, so the failure may show at the write or not until the flush.
  EXPECT_FALSE(parts.writer->writer().write("x").ok() &&
               parts.writer->writer().flush().ok());
  ::close(server);
  ::unlink(path.c_str());

  auto missing = AttachAddress::parse("unix:" + path)->connect(milliseconds(0));
  ASSERT_FALSE(missing.ok());
  // With the socket file unlinked, the connect reports the system's missing-file error.
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::executor
