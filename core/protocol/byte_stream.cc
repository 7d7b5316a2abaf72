// SPDX-License-Identifier: Apache-2.0
#include "core/protocol/byte_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tovrin::protocol {

namespace {

// A body's buffer starts at up to 64 KiB and doubles as bytes arrive,
// ending at exactly the declared size: a peer that declares a large body and
// sends little costs about what it sent, not what it declared. Reads go
// into the buffer in steps of the same size.
constexpr std::size_t kBodyStep = std::size_t{1} << 16;

}  // namespace

// ---- BufferedReader ----

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source),
      buf_(new std::uint8_t[capacity == 0 ? 1 : capacity]),
      capacity_(capacity == 0 ? 1 : capacity) {}

// Succeeds at once when no stall limit is set. The end of the stream also counts as readable, so a
// peer that closes mid-frame passes here and is reported by the read that follows, not as a stall.
ProtocolStatus BufferedReader::await_rest_of_frame() {
  if (!stall_limit_) return {};
  TOVRIN_ASSIGN_OR_RETURN(bool ready, source_.wait_readable(*stall_limit_));
  if (ready) return {};
  // A whole number of seconds is printed in seconds, anything else in milliseconds: 30000 gives
  // "30s", 1500 gives "1500ms".
  const std::int64_t ms = stall_limit_->count();
  const std::string waited = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s"
                                            : std::to_string(ms) + "ms";
  return ProtocolError::io(
      "peer sent part of a frame, then nothing for " + waited, false);
}

// Overwrites the buffer from its start, so it may be called only when buffered() is 0; unread
// bytes would be lost. Both positions are reset before the steps that can fail, which leaves the
// buffer empty after an error.
ProtocolResult<bool> BufferedReader::fill(bool mid_frame) {
  pos_ = 0;
  end_ = 0;
  if (mid_frame) TOVRIN_TRY(await_rest_of_frame());
  TOVRIN_ASSIGN_OR_RETURN(std::size_t n,
                          source_.read_some(buf_.get(), capacity_));
  end_ = n;
  return n > 0;
}

ProtocolStatus BufferedReader::read_line(std::string& line,
                                         std::size_t limit) {
  std::size_t taken = 0;
  while (taken < limit) {
    if (buffered() == 0) {
      // A non-empty `line` is what marks the frame as begun. A caller starting a new frame must
      // therefore pass an empty string, or the wait for the first byte falls under the stall
      // limit.
      TOVRIN_ASSIGN_OR_RETURN(bool more, fill(!line.empty()));
      if (!more) return {};
    }
    // The newline search stops at the limit too, so bytes past it stay buffered: with limit 4 and
    // "abcdef\n" buffered, "abcd" is appended and "ef\n" is left for the next read.
    const std::size_t span = std::min(buffered(), limit - taken);
    const auto* start = buf_.get() + pos_;
    const auto* nl =
        static_cast<const std::uint8_t*>(std::memchr(start, '\n', span));
    const std::size_t n = nl != nullptr ? (nl - start) + 1 : span;
    line.append(reinterpret_cast<const char*>(start), n);
    pos_ += n;
    taken += n;
    if (nl != nullptr) return {};
  }
  return {};
}

ProtocolStatus BufferedReader::read_exact(std::uint8_t* dst, std::size_t n,
                                          std::string_view eof_text) {
  std::size_t done = 0;
  while (done < n) {
    if (buffered() == 0) {
      // A large remainder goes straight into `dst`, skipping the buffer.
      if (n - done >= capacity_) {
        // This path bypasses fill(), so it has to apply the stall limit itself. The buffer is
        // empty here, which keeps the bytes in order. With capacity 8192 and 10000 bytes wanted, a
        // first read of 4000 leaves 6000, which then go through the buffer.
        TOVRIN_TRY(await_rest_of_frame());
        TOVRIN_ASSIGN_OR_RETURN(std::size_t got,
                                source_.read_some(dst + done, n - done));
        if (got == 0) {
          return ProtocolError::io(std::string(eof_text), true);
        }
        done += got;
        continue;
      }
      TOVRIN_ASSIGN_OR_RETURN(bool more, fill(true));
      if (!more) return ProtocolError::io(std::string(eof_text), true);
    }
    const std::size_t take = std::min(buffered(), n - done);
    std::memcpy(dst + done, buf_.get() + pos_, take);
    pos_ += take;
    done += take;
  }
  return {};
}

ProtocolStatus BufferedReader::read_body(Bytes& out, std::uint64_t n,
                                         std::string_view eof_text) {
  out.clear();
  if (n == 0) return {};
  // Checked before the cast below, so a 64-bit length cannot be truncated where size_t is
  // narrower. Nothing has been read from the stream yet.
  if (n > out.max_size()) {
    return ProtocolError::io(
        "cannot hold a body of " + std::to_string(n) + " bytes", false);
  }
  const auto want = static_cast<std::size_t>(n);
  try {
    // For a fresh `out` and a body of 200000 bytes, the reserved sizes are 65536, 131072 and
    // 200000, and the reads are three of 65536 and one of 3392.
    out.reserve(std::min(want, kBodyStep));
    while (out.size() < want) {
      if (out.size() == out.capacity()) {
        out.reserve(std::min(want, out.capacity() * 2));
      }
      const std::size_t at = out.size();
      const std::size_t step =
          std::min({want - at, out.capacity() - at, kBodyStep});
      out.resize(at + step);  // within the capacity: no reallocation
      ProtocolStatus s = read_exact(out.data() + at, step, eof_text);
      if (!s.ok()) {
        // The last step was sized before it was read and may be only partly filled, so the whole
        // body is dropped.
        out.clear();
        return s;
      }
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    out.shrink_to_fit();
    return ProtocolError::io(
        "out of memory for a body of " + std::to_string(n) + " bytes", false);
  }
  return {};
}

// Goes through the buffer even for large counts, so it needs no memory beyond it. A count of 0
// returns without touching the source.
ProtocolStatus BufferedReader::discard(std::uint64_t n,
                                       std::string_view eof_text) {
  while (n > 0) {
    if (buffered() == 0) {
      TOVRIN_ASSIGN_OR_RETURN(bool more, fill(true));
      if (!more) return ProtocolError::io(std::string(eof_text), true);
    }
    // The minimum is taken in 64 bits and cannot exceed buffered(), so the cast loses nothing.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffered(), n));
    pos_ += take;
    n -= take;
  }
  return {};
}

// ---- BufferedWriter ----

BufferedWriter::BufferedWriter(ByteSink& sink, std::size_t capacity)
    : sink_(sink),
      buf_(new std::uint8_t[capacity == 0 ? 1 : capacity]),
      capacity_(capacity == 0 ? 1 : capacity) {}

// Callers get here only while broken_ is unset, so the stored error stays the first one.
ProtocolStatus BufferedWriter::fail(ProtocolError error) {
  broken_ = error;
  return error;
}

// len_ never exceeds capacity_, so the subtraction cannot wrap. With capacity 8192 and 8000 bytes
// held, a piece of 192 is still buffered, while one of 193 forces a flush first.
ProtocolStatus BufferedWriter::write(std::span<const std::uint8_t> data) {
  if (broken_) return *broken_;
  if (data.size() <= capacity_ - len_) {
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) std::memcpy(buf_.get() + len_, data.data(), data.size());
    len_ += data.size();
    return {};
  }
  // Earlier bytes must reach the sink before this piece does. A failure is already recorded by
  // flush(), so it is only passed on.
  TOVRIN_TRY(flush());
  if (data.size() < capacity_) {
    std::memcpy(buf_.get(), data.data(), data.size());
    len_ = data.size();
    return {};
  }
  ProtocolStatus s = sink_.write_all(data.data(), data.size());
  if (!s.ok()) return fail(std::move(s).error());
  return {};
}

ProtocolStatus BufferedWriter::write(std::string_view text) {
  return write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ProtocolStatus BufferedWriter::flush() {
  if (broken_) return *broken_;
  if (len_ == 0) return {};
  ProtocolStatus s = sink_.write_all(buf_.get(), len_);
  // Reset whatever the outcome: after a failure an unknown prefix has gone out, and sending the
  // same bytes again could repeat it.
  len_ = 0;
  if (!s.ok()) return fail(std::move(s).error());
  return {};
}

// ---- Memory streams ----

ProtocolResult<std::size_t> MemorySource::read_some(std::uint8_t* buf,
                                                    std::size_t capacity) {
  // chunk_ is at least 1, so for a non-zero capacity the result is 0 only when the data is used
  // up, which readers take as the end of the stream.
  const std::size_t n = std::min({capacity, chunk_, remaining()});
  if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

ProtocolStatus StringSink::write_all(const std::uint8_t* data, std::size_t n) {
  ++calls_;
  data_.append(reinterpret_cast<const char*>(data), n);
  return {};
}

}  // namespace tovrin::protocol
