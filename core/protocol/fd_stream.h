// SPDX-License-Identifier: Apache-2.0
// Protocol streams over file descriptors: pipes (a prefork child's standard
// input and output) and sockets (an attached executor) alike. The
// descriptors are borrowed, never closed here, and used in blocking mode; a
// receive timeout the caller set on a socket surfaces as a kIo error.
//
// A peer that went away is an error, never a signal: sockets are written
// with MSG_NOSIGNAL, and pipe writes block SIGPIPE in the writing thread and
// take back the one they raised, so the process needs no SIG_IGN of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/protocol/byte_stream.h"

namespace tovrin::protocol {

class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // read(2), retried on EINTR.
  ProtocolResult<std::size_t> read_some(std::uint8_t* buf,
                                        std::size_t capacity) override;
  // poll(2) for input, retried on EINTR with the time left.
  ProtocolResult<bool> wait_readable(std::chrono::milliseconds limit) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class FdSink : public ByteSink {
 public:
  // Looks once at whether `fd` is a socket.
  explicit FdSink(int fd);
  // Loops over partial writes; EINTR is retried, EPIPE and every other
  // failure is kIo.
  ProtocolStatus write_all(const std::uint8_t* data, std::size_t n) override;
  int fd() const { return fd_; }
  bool is_socket() const { return socket_; }

 private:
  int fd_;
  bool socket_;
};

// A buffered reader over a descriptor (one per stream; one reading thread).
class FdReader {
 public:
  explicit FdReader(int fd, std::size_t capacity = kStreamBufferBytes)
      : source_(fd), reader_(source_, capacity) {}
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  BufferedReader& reader() { return reader_; }
  operator BufferedReader&() { return reader_; }

 private:
  FdSource source_;
  BufferedReader reader_;
};

// A buffered writer over a descriptor; writes are serialised by the caller.
class FdWriter {
 public:
  explicit FdWriter(int fd, std::size_t capacity = kStreamBufferBytes)
      : sink_(fd), writer_(sink_, capacity) {}
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  BufferedWriter& writer() { return writer_; }
  operator BufferedWriter&() { return writer_; }

 private:
  FdSink sink_;
  BufferedWriter writer_;
};

}  // namespace tovrin::protocol
