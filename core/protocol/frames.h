// SPDX-License-Identifier: Apache-2.0
// Frames of the worker protocol: how one message and its opaque body lie on
// a byte stream, and the readers and writers of both sides.
//
//   stream     = *frame                  ; back to back, nothing between
//   frame      = header LF body
//   header     = <one JSON object, compact, UTF-8, no raw LF>
//                                          ; header LF <= 65536 bytes
//   body       = N OCTET                 ; N = the length the header
//                                          ; declares, <= 67108864
//
// The header's "type" names the message (executor_message.h,
// scheduler_message.h); the body length comes from the message's length key
// (payload_len, result_len or extra_len; 0 when it has none or it is
// absent). No magic, version, checksum or padding: the protocol version
// travels in the hello / hello_ack handshake.
//
// Who uses which: the prefork parent writes scheduler frames to each child
// and reads executor frames; an attached executor writes executor frames and
// reads scheduler frames, strictly for the answer to its hello and
// tolerantly after it (unknown message types are skipped with their body).
//
// After any reader error the stream position is lost: stop reading that
// stream. After a writer's kIo error the stream may hold part of a frame
// (the BufferedWriter stays broken); after any other writer error nothing
// was written. Writers check the same header and body limits as readers, so
// an oversized result is refused at the sender instead of ending the peer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json.h"
#include "core/protocol/byte_stream.h"
#include "core/protocol/executor_message.h"
#include "core/protocol/protocol_error.h"
#include "core/protocol/scheduler_message.h"

namespace tovrin::protocol {

// Header and its newline together.
inline constexpr std::size_t kMaxHeaderBytes = 65536;
inline constexpr std::uint64_t kMaxPayloadBytes = 67108864;

// A decoded message with its body (empty when it declares none).
template <class M>
struct Framed {
  M message;
  Bytes body;
};

// What the tolerant reader returns.
struct SchedulerFrame {
  using Message = Framed<SchedulerMessage>;
  // A message type this side does not know; its body was consumed and the
  // stream stands at the next frame.
  struct Unknown {
    std::string type;
  };
  std::variant<Message, Unknown> value;
};

// The two-field view of a header that lets a reader skip a message it does
// not know: "type", and the body length under "payload_len", "result_len"
// or "extra_len" (at most one of them).
struct FramePreamble {
  std::string type;
  std::optional<std::uint64_t> payload_len;
};
// Object form only; exactly one JSON value, then only whitespace. Fails on
// a missing "type", a length given twice, and malformed JSON.
Result<FramePreamble> parse_frame_preamble(std::string_view header);

// ---- Writers: the header, a newline and the body, then one flush ----
// kLengthMismatch when body.size() differs from message.body_len();
// kPayloadTooLarge and kHeaderTooLong past the limits; kMalformed when a
// header string is not valid UTF-8. In those cases nothing is written.
// kIo when the stream fails.
ProtocolStatus write_scheduler_frame(BufferedWriter& out,
                                     const SchedulerMessage& message,
                                     std::span<const std::uint8_t> body);
// A cancel message for `job_id`, with no body.
ProtocolStatus write_cancel_frame(BufferedWriter& out, std::string_view job_id);
ProtocolStatus write_executor_frame(BufferedWriter& out,
                                    const ExecutorMessage& message,
                                    std::span<const std::uint8_t> body);

// ---- Readers ----
// The header line, newline included. kClosed when the stream ends before
// its first byte; kIo "peer closed mid-header" when it ends inside;
// kHeaderTooLong after 65536 bytes without a newline.
ProtocolResult<std::string> read_frame_header(BufferedReader& in);
// A decoded message and its body. kMalformed for a header that does not
// decode (unknown types included); kPayloadTooLarge for a declared body over
// the limit (not read); kIo when the stream ends inside the body.
ProtocolResult<Framed<SchedulerMessage>> read_scheduler_frame_strict(
    BufferedReader& in);
ProtocolResult<Framed<ExecutorMessage>> read_executor_frame(
    BufferedReader& in);
// Like the strict reader, except that a header of a type outside the six
// scheduler messages is skipped with its declared body and returned as
// SchedulerFrame::Unknown. A known type that does not decode is kMalformed,
// never skipped.
ProtocolResult<SchedulerFrame> read_scheduler_frame(BufferedReader& in);

}  // namespace tovrin::protocol
