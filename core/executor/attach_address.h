// SPDX-License-Identifier: Apache-2.0
// AttachAddress: where an executor finds its scheduler. The text is
// "unix:" and a socket path, or "host:port" (optionally "tcp://host:port";
// ":port" means 127.0.0.1). Parsing checks only the shape; a bad host or
// port surfaces when connecting, with the resolver's own words.
//
// connect() opens one blocking stream socket, close-on-exec. TCP tries
// every resolved address in the resolver's order with a deadline each and
// sets TCP_NODELAY; a Unix-domain peer must run as this process's user
// (SO_PEERCRED), because anyone who can answer the socket receives the
// jobs' payloads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/executor/transport.h"
#include "core/result.h"

namespace tovrin::executor {

class AttachAddress {
 public:
  enum class Kind : std::uint8_t { kTcp, kUnix };

  // Fails with the fixed texts: "an attach address must not be empty",
  // "a unix attach address needs a socket path, e.g.
  // unix:/run/tovrin.sock", "'{}' has no port — an attach address looks
  // like host:port or unix:/run/tovrin.sock".
  static Result<AttachAddress> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The normalised host:port, or the socket path.
  const std::string& text() const { return text_; }
  // "tcp://host:port" or "unix:path": what error texts show.
  std::string display() const;

  // Connects within `timeout` (TCP only; a Unix connect is immediate).
  // Resolution errors: "'{}' is not a valid host:port: {}" and "'{}'
  // resolved to no address"; otherwise the last connection error.
  Result<Transport> connect(std::chrono::milliseconds timeout) const;

 private:
  AttachAddress(Kind kind, std::string text)
      : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// The socket addresses "host:port" resolves to, in the resolver's order.
// The host may be a name, an IPv4 literal or a bracketed IPv6 literal; an
// unbracketed IPv6 literal is refused ("invalid socket address").
struct ResolvedAddress {
  int family = 0;
  std::vector<unsigned char> addr;  // a sockaddr of `family`
};
Result<std::vector<ResolvedAddress>> resolve_host_port(std::string_view text);

}  // namespace tovrin::executor
