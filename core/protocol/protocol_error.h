// SPDX-License-Identifier: Apache-2.0
// ProtocolError, the one error of the worker protocol's readers, writers and
// handshakes, and ProtocolResult<T>, a value or that error. Each kind has a
// fixed display text; callers log message() inside texts of their own and
// tell the kinds apart (a clean close from a broken stream) with kind().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/result.h"

namespace tovrin::protocol {

class ProtocolError {
 public:
  // In their fixed order.
  enum class Kind : std::uint8_t {
    kIo,               // "protocol I/O error: {}"
    kClosed,           // "peer closed the connection"
    kHeaderTooLong,    // "frame header exceeds 65536 bytes"
    kPayloadTooLarge,  // "frame payload of {} bytes exceeds the {} byte limit"
    kMalformed,        // "malformed frame header: {}"
    kLengthMismatch,   // "frame declared {} payload bytes but {} were supplied"
    kVersionMismatch,  // "protocol version mismatch: we speak {}, peer speaks {}"
    kUnexpected,       // "expected a {} frame"
  };

  // An I/O error from errno `os_error` (EINTR never reaches here).
  static ProtocolError io(int os_error);
  // An I/O error with a text of its own; `unexpected_eof` marks a stream
  // that ended where more bytes were due ("peer closed mid-header").
  static ProtocolError io(std::string text, bool unexpected_eof);
  static ProtocolError closed();
  static ProtocolError header_too_long();
  static ProtocolError payload_too_large(std::uint64_t declared);
  // `detail` is the JSON reader's or writer's text, without position
  // stripping: it is shown as given.
  static ProtocolError malformed(std::string detail);
  static ProtocolError length_mismatch(std::uint64_t declared,
                                       std::uint64_t supplied);
  static ProtocolError version_mismatch(std::uint32_t ours,
                                        std::uint32_t peer);
  // `expected` is the wire name of the message that should have come.
  static ProtocolError unexpected(std::string_view expected);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The display text. Cannot fail.
  std::string message() const;

  // kIo: errno of the failed call, 0 for errors with a text of their own.
  int os_error() const { return os_error_; }
  // kIo: the stream ended where more bytes were due.
  bool is_unexpected_eof() const { return unexpected_eof_; }
  // kIo: the I/O error's own text; kMalformed: the JSON text; kUnexpected:
  // the expected wire name.
  const std::string& detail() const { return text_; }
  // kPayloadTooLarge and kLengthMismatch: the declared length;
  // kVersionMismatch: our version.
  std::uint64_t declared() const { return first_; }
  // kLengthMismatch: the supplied length; kVersionMismatch: the peer's.
  std::uint64_t supplied() const { return second_; }

 private:
  explicit ProtocolError(Kind kind) : kind_(kind) {}

  Kind kind_;
  bool unexpected_eof_ = false;
  int os_error_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::string text_;
};

// A value or a ProtocolError; the same shape as Result<T>, so TOVRIN_TRY
// and TOVRIN_ASSIGN_OR_RETURN work on it. Unchecked results abort in
// checked builds.
template <class T>
class [[nodiscard]] ProtocolResult {
 public:
  ProtocolResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ProtocolResult(ProtocolError error)
      : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const {
    flag_.mark();
    return v_.index() == 0;
  }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & {
    flag_.mark();
    return std::get<0>(v_);
  }
  const T& value() const& {
    flag_.mark();
    return std::get<0>(v_);
  }
  T&& value() && {
    flag_.mark();
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const ProtocolError& error() const& {
    flag_.mark();
    return std::get<1>(v_);
  }
  ProtocolError&& error() && {
    flag_.mark();
    return std::get<1>(std::move(v_));
  }

  void ignore_error() const { flag_.mark(); }

 private:
  std::variant<T, ProtocolError> v_;
  internal::CheckFlag flag_;
};

template <>
class [[nodiscard]] ProtocolResult<void> {
 public:
  ProtocolResult() = default;
  ProtocolResult(ProtocolError error) : error_(std::move(error)) {}

  bool ok() const {
    flag_.mark();
    return !error_.has_value();
  }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok().
  const ProtocolError& error() const& {
    flag_.mark();
    return *error_;
  }
  ProtocolError&& error() && {
    flag_.mark();
    return std::move(*error_);
  }
  void ignore_error() const { flag_.mark(); }

 private:
  std::optional<ProtocolError> error_;
  internal::CheckFlag flag_;
};

using ProtocolStatus = ProtocolResult<void>;

}  // namespace tovrin::protocol
