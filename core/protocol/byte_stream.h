// SPDX-License-Identifier: Apache-2.0
// The buffered byte streams the frame readers and writers work on: a reader
// that can read up to a newline within a limit and read or skip an exact
// number of bytes, and a writer that buffers small pieces and is flushed per
// frame. Each sits on a ByteSource or ByteSink: a file descriptor
// (fd_stream.h) or memory (below, for tests and fuzzing).
//
// Neither takes a lock: one thread reads a stream, and writes to a stream
// are serialised by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/protocol/protocol_error.h"

namespace tovrin::protocol {

// Read and write buffer size of every protocol stream.
inline constexpr std::size_t kStreamBufferBytes = 8192;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into `buf` (up to `capacity`), blocking until
  // some arrive; returns 0 only at the end of the stream. Interrupted reads
  // are retried; other failures are kIo.
  virtual ProtocolResult<std::size_t> read_some(std::uint8_t* buf,
                                                std::size_t capacity) = 0;
  // Waits at most `limit` until read_some would not block (bytes, the end
  // of the stream or an error are there to read); false when the time
  // passed first. A source that never blocks (memory) is always ready.
  virtual ProtocolResult<bool> wait_readable(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all `n` bytes or fails with kIo (a peer that went away is an
  // error, never a signal). After a failure an unknown prefix was written.
  virtual ProtocolStatus write_all(const std::uint8_t* data, std::size_t n) = 0;
};

class BufferedReader {
 public:
  // `source` must outlive the reader.
  explicit BufferedReader(ByteSource& source,
                          std::size_t capacity = kStreamBufferBytes);

  // Appends to `line` the bytes up to and including the first newline,
  // reading no more than `limit` bytes in all; stops early at the end of
  // the stream. The caller tells the three outcomes apart by the last byte
  // and the count. Fails with kIo only on an I/O error.
  ProtocolStatus read_line(std::string& line, std::size_t limit);
  // Reads exactly `n` bytes into `dst`. A stream that ends first gives a
  // kIo unexpected-EOF error with `eof_text`.
  ProtocolStatus read_exact(std::uint8_t* dst, std::size_t n,
                            std::string_view eof_text);
  // Replaces `out` with exactly `n` bytes (its capacity ends at exactly
  // `n`). The buffer grows as bytes arrive, so a peer that declares a large
  // body and sends little costs about what it sent. A failed allocation is
  // a kIo error. On failure `out` is empty.
  ProtocolStatus read_body(Bytes& out, std::uint64_t n,
                           std::string_view eof_text);
  // Reads and drops exactly `n` bytes, holding none of them.
  ProtocolStatus discard(std::uint64_t n, std::string_view eof_text);

  // Once a frame has begun (a byte of its header line was read), the
  // longest wait for more of it; none (the default): no limit. The wait
  // for a frame's first byte is never limited: frames may be as far apart
  // as the peer likes. Past the limit a read fails with kIo "peer sent
  // part of a frame, then nothing for {}".
  void set_stall_limit(std::optional<std::chrono::milliseconds> limit) {
    stall_limit_ = limit;
  }

 private:
  // Refills the empty buffer; false at the end of the stream. `mid_frame`:
  // the wait is bounded by the stall limit.
  ProtocolResult<bool> fill(bool mid_frame);
  // Waits for more of a frame within the stall limit, if any.
  ProtocolStatus await_rest_of_frame();
  std::size_t buffered() const { return end_ - pos_; }

  ByteSource& source_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::optional<std::chrono::milliseconds> stall_limit_;
};

class BufferedWriter {
 public:
  // `sink` must outlive the writer.
  explicit BufferedWriter(ByteSink& sink,
                          std::size_t capacity = kStreamBufferBytes);

  // Buffers `data`; a piece that does not fit is written straight through
  // after what is buffered. Nothing is lost on success, but only flush()
  // pushes the buffered bytes out.
  ProtocolStatus write(std::span<const std::uint8_t> data);
  ProtocolStatus write(std::string_view text);
  ProtocolStatus flush();

  // After an I/O error the stream may hold part of a frame: the writer is
  // broken, and every later write or flush fails with the first error.
  bool broken() const { return broken_.has_value(); }

 private:
  ProtocolStatus fail(ProtocolError error);

  ByteSink& sink_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_;
  std::size_t len_ = 0;
  std::optional<ProtocolError> broken_;
};

// A source over bytes in memory, optionally handing them out at most
// `chunk` bytes per read (to exercise partial reads). Does not copy: the
// bytes must outlive it.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> data,
                        std::size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk == 0 ? 1 : chunk) {}
  explicit MemorySource(std::string_view data, std::size_t chunk = SIZE_MAX)
      : MemorySource(
            std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(data.data()),
                data.size()),
            chunk) {}

  ProtocolResult<std::size_t> read_some(std::uint8_t* buf,
                                        std::size_t capacity) override;
  // Bytes not yet handed out.
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A sink that appends to a string it owns.
class StringSink : public ByteSink {
 public:
  ProtocolStatus write_all(const std::uint8_t* data, std::size_t n) override;
  const std::string& data() const { return data_; }
  std::size_t write_calls() const { return calls_; }

 private:
  std::string data_;
  std::size_t calls_ = 0;
};

}  // namespace tovrin::protocol
