// SPDX-License-Identifier: Apache-2.0
// The stand-in servers of the tests listen on an ephemeral loopback port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace tovrin::testing_util {

// Binds `fd`, an IPv4 stream socket, to a port the kernel picks on
// 127.0.0.1; the port, or 0 when it could not.
inline int bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

}  // namespace tovrin::testing_util
