// SPDX-License-Identifier: Apache-2.0
#include "core/protocol/protocol_error.h"

#include <cstring>

#include "core/protocol/frames.h"

namespace tovrin::protocol {

// Each factory fixes the kind and fills only the slots that kind uses; message() later chooses by
// kind_ which slots to read and builds the display text on demand. text_, first_ and second_ are
// shared and mean something different under each kind, so a factory and its case in message() have
// to change together. Slots a factory leaves alone keep their zero, false or empty defaults.
ProtocolError ProtocolError::io(int os_error) {
  ProtocolError e(Kind::kIo);
  e.os_error_ = os_error;
  // The thread-safe GNU strerror_r returns its text (possibly a static one).
  char buf[128] = {};
  // Read the returned pointer, not buf, which may stay empty when the text is a static one.
  const char* text = strerror_r(os_error, buf, sizeof buf);
  // Copies the text before buf goes out of scope. On Linux, errno 32 gives "Broken pipe (os error
  // 32)".
  e.text_ = std::string(text) + " (os error " + std::to_string(os_error) + ")";
  return e;
}

ProtocolError ProtocolError::io(std::string text, bool unexpected_eof) {
  ProtocolError e(Kind::kIo);
  e.text_ = std::move(text);
  e.unexpected_eof_ = unexpected_eof;
  return e;
}

ProtocolError ProtocolError::closed() { return ProtocolError(Kind::kClosed); }

ProtocolError ProtocolError::header_too_long() {
  return ProtocolError(Kind::kHeaderTooLong);
}

ProtocolError ProtocolError::payload_too_large(std::uint64_t declared) {
  ProtocolError e(Kind::kPayloadTooLarge);
  e.first_ = declared;
  return e;
}

ProtocolError ProtocolError::malformed(std::string detail) {
  ProtocolError e(Kind::kMalformed);
  e.text_ = std::move(detail);
  return e;
}

ProtocolError ProtocolError::length_mismatch(std::uint64_t declared,
                                             std::uint64_t supplied) {
  ProtocolError e(Kind::kLengthMismatch);
  e.first_ = declared;
  e.second_ = supplied;
  return e;
}

ProtocolError ProtocolError::version_mismatch(std::uint32_t ours,
                                              std::uint32_t peer) {
  ProtocolError e(Kind::kVersionMismatch);
  e.first_ = ours;
  e.second_ = peer;
  return e;
}

ProtocolError ProtocolError::unexpected(std::string_view expected) {
  ProtocolError e(Kind::kUnexpected);
  // Takes a copy, since the error may outlive the characters the view points to.
  e.text_ = std::string(expected);
  return e;
}

std::string ProtocolError::message() const {
  // There is no default case, so a compiler that checks enum switches can report a kind added
  // without a text. The return after the switch covers values outside the enumerators.
  switch (kind_) {
    case Kind::kIo:
      return "protocol I/O error: " + text_;
    case Kind::kClosed:
      return "peer closed the connection";
    case Kind::kHeaderTooLong:
      return "frame header exceeds " + std::to_string(kMaxHeaderBytes) +
             " bytes";
    case Kind::kPayloadTooLarge:
      return "frame payload of " + std::to_string(first_) +
             " bytes exceeds the " + std::to_string(kMaxPayloadBytes) +
             " byte limit";
    case Kind::kMalformed:
      return "malformed frame header: " + text_;
    case Kind::kLengthMismatch:
      // length_mismatch(10, 7) reads "frame declared 10 payload bytes but 7 were supplied".
      return "frame declared " + std::to_string(first_) +
             " payload bytes but " + std::to_string(second_) +
             " were supplied";
    case Kind::kVersionMismatch:
      return "protocol version mismatch: we speak " + std::to_string(first_) +
             ", peer speaks " + std::to_string(second_);
    case Kind::kUnexpected:
      return "expected a " + text_ + " frame";
  }
  return "protocol error";
}

}  // namespace tovrin::protocol
