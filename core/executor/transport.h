// SPDX-License-Identifier: Apache-2.0
// Transport: one connected stream socket to a scheduler (Unix-domain or
// TCP), and the pieces the executor's threads use once it is split: a
// reader for the reader thread, a writer for whoever holds the frame-writer
// lock, and socket controls (timeouts, shutdown) that any thread may call
// while another is blocked in a read or write. Each piece owns its own
// descriptor (two are duplicates), so they can be dropped in any order; the
// connection ends when the last one closes or on shutdown().
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/protocol/fd_stream.h"
#include "core/result.h"
#include "core/worker/prefork/child_process.h"

namespace tovrin::executor {

using worker::prefork::UniqueFd;

// Timeouts and shutdown on a descriptor of their own. Safe from any thread.
class SocketControls {
 public:
  explicit SocketControls(UniqueFd fd) : fd_(std::move(fd)) {}
  // SO_RCVTIMEO / SO_SNDTIMEO; none clears the timeout.
  Status set_read_timeout(std::optional<std::chrono::milliseconds> t);
  Status set_write_timeout(std::optional<std::chrono::milliseconds> t);
  // Shuts both directions down; errors (already shut, peer gone) ignored.
  // A read blocked on the reader then returns end of stream.
  void shutdown();

 private:
  UniqueFd fd_;
};

// The buffered reader (8192 bytes) over its own descriptor.
class SocketReader {
 public:
  explicit SocketReader(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}
  protocol::BufferedReader& reader() { return reader_.reader(); }

 private:
  UniqueFd fd_;
  protocol::FdReader reader_;
};

// The frame writer (8192-byte buffer, one flush per frame) over the
// socket's own descriptor. Writes never raise SIGPIPE.
class SocketWriter {
 public:
  explicit SocketWriter(UniqueFd fd) : fd_(std::move(fd)), writer_(fd_.get()) {}
  protocol::BufferedWriter& writer() { return writer_.writer(); }

 private:
  UniqueFd fd_;
  protocol::FdWriter writer_;
};

struct TransportParts {
  std::unique_ptr<SocketReader> reader;
  std::unique_ptr<SocketWriter> writer;
  std::shared_ptr<SocketControls> controls;
};

class Transport {
 public:
  enum class Kind : std::uint8_t { kUnix, kTcp };

  Transport(Kind kind, UniqueFd fd) : kind_(kind), fd_(std::move(fd)) {}

  Kind kind() const { return kind_; }
  int fd() const { return fd_.get(); }
  // "unix:<path>", "unix:unnamed", "tcp:<addr>:<port>" (IPv6 in
  // brackets) or "tcp:unknown". Cannot fail.
  std::string peer() const;
  // Consumes the transport. On failure the socket is closed.
  Result<TransportParts> split() &&;

 private:
  Kind kind_;
  UniqueFd fd_;
};

// The OS error `err` as an I/O error text: "<strerror> (os error N)".
CoreError os_error(int err);

}  // namespace tovrin::executor
