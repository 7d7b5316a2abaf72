// SPDX-License-Identifier: Apache-2.0
#include "core/protocol/frames.h"

#include <utility>

#include "core/util/utf8.h"

namespace tovrin::protocol {

namespace {

// Moves one message and its body between memory and a buffered stream, both directions sharing one
// set of helpers. Writing checks sizes and text first, then sends header, newline and body with a
// single flush. Reading takes the header line, decodes it and asks the decoded message how many
// body bytes follow, so a frame has to be consumed whole and in that order before the next one can
// be found. The tolerant scheduler reader falls back on a smaller two-field parse when the message
// decoder refuses a header.
constexpr std::string_view kMidHeader = "peer closed mid-header";
constexpr std::string_view kMidBody = "peer closed mid-body";

// Carries over detail() alone, so the decoder's exact text becomes the protocol error's text.
ProtocolError malformed(const CoreError& error) {
  return ProtocolError::malformed(error.detail());
}

// Checks, then writes header, newline and body and flushes once. The
// length checks come before the encoding: a refusal costs nothing.
template <class M>
ProtocolStatus write_frame(BufferedWriter& out, const M& message,
                           std::span<const std::uint8_t> body) {
  // An absent length counts as 0 here, so a Success without result_len is accepted only with an
  // empty body.
  const std::uint64_t declared = message.body_len();
  if (body.size() != declared) {
    return ProtocolError::length_mismatch(declared, body.size());
  }
  if (declared > kMaxPayloadBytes) {
    return ProtocolError::payload_too_large(declared);
  }
  const std::string header = message.to_json();
  // The extra 1 is the newline, which the limit includes: a header of 65535 bytes fits, one of
  // 65536 is refused.
  if (header.size() + 1 > kMaxHeaderBytes) {
    return ProtocolError::header_too_long();
  }
  // A header the peer could not decode would end that peer; strings in
  // C++ may hold any bytes, so refuse them here instead.
  if (auto fault = find_utf8_fault(header)) {
    return ProtocolError::malformed("header is not valid UTF-8: " +
                                    describe_utf8_fault(*fault));
  }
  TOVRIN_TRY(out.write(header));
  TOVRIN_TRY(out.write(std::string_view("\n")));
  TOVRIN_TRY(out.write(body));
  return out.flush();
}

// Reads the declared body after a decoded header.
ProtocolStatus read_declared_body(BufferedReader& in, std::uint64_t n,
                                  Bytes& body) {
  // Tested before any body byte is read. A body of exactly kMaxPayloadBytes is still accepted.
  if (n > kMaxPayloadBytes) return ProtocolError::payload_too_large(n);
  return in.read_body(body, n, kMidBody);
}

template <class M, class Decode>
ProtocolResult<Framed<M>> read_strict(BufferedReader& in, Decode decode) {
  TOVRIN_ASSIGN_OR_RETURN(std::string header, read_frame_header(in));
  Result<M> message = decode(header);
  if (!message.ok()) return malformed(message.error());
  Framed<M> frame{std::move(message).value(), {}};
  // The length has to come from frame.message, because the line above moved the value out of the
  // decode result.
  TOVRIN_TRY(read_declared_body(in, frame.message.body_len(), frame.body));
  return frame;
}

}  // namespace

ProtocolStatus write_scheduler_frame(BufferedWriter& out,
                                     const SchedulerMessage& message,
                                     std::span<const std::uint8_t> body) {
  return write_frame(out, message, body);
}

ProtocolStatus write_cancel_frame(BufferedWriter& out,
                                  std::string_view job_id) {
  // Takes the common write path, so a job_id that is not valid UTF-8 or makes the header too long
  // is refused like any other message.
  return write_scheduler_frame(
      out, SchedulerMessage(SchedulerMessage::Cancel{std::string(job_id)}),
      {});
}

ProtocolStatus write_executor_frame(BufferedWriter& out,
                                    const ExecutorMessage& message,
                                    std::span<const std::uint8_t> body) {
  return write_frame(out, message, body);
}

ProtocolResult<std::string> read_frame_header(BufferedReader& in) {
  std::string line;
  TOVRIN_TRY(in.read_line(line, kMaxHeaderBytes));
  // A successful read_line may still have stopped short, so the text itself tells the cases apart:
  // empty means the stream ended between frames, a final newline means a whole header, 65536 bytes
  // without one means too long, and anything shorter was cut off.
  if (line.empty()) return ProtocolError::closed();
  if (line.back() == '\n') return line;
  if (line.size() >= kMaxHeaderBytes) return ProtocolError::header_too_long();
  return ProtocolError::io(std::string(kMidHeader), true);
}

ProtocolResult<Framed<SchedulerMessage>> read_scheduler_frame_strict(
    BufferedReader& in) {
  return read_strict<SchedulerMessage>(in, parse_scheduler_message);
}

ProtocolResult<Framed<ExecutorMessage>> read_executor_frame(
    BufferedReader& in) {
  return read_strict<ExecutorMessage>(in, ExecutorMessage::from_json);
}

ProtocolResult<SchedulerFrame> read_scheduler_frame(BufferedReader& in) {
  TOVRIN_ASSIGN_OR_RETURN(std::string header, read_frame_header(in));
  Result<SchedulerMessage> message = parse_scheduler_message(header);
  if (message.ok()) {
    SchedulerFrame::Message frame{std::move(message).value(), {}};
    TOVRIN_TRY(read_declared_body(in, frame.message.body_len(), frame.body));
    return SchedulerFrame{std::move(frame)};
  }
  // Parses the same header text a second time, but only after the full decode has failed, so a
  // message that decodes pays for one parse.
  Result<FramePreamble> preamble = parse_frame_preamble(header);
  // A header that is no frame at all, or a known type that does not
  // decode, is reported with the message decoder's error.
  if (!preamble.ok() || SchedulerMessage::is_known_type(preamble->type)) {
    return malformed(message.error());
  }
  // A missing or null length means that no body follows.
  const std::uint64_t n = preamble->payload_len.value_or(0);
  if (n > kMaxPayloadBytes) return ProtocolError::payload_too_large(n);
  // The body must be consumed even though nobody wants it, or its bytes would be taken for the
  // next header. With {"type":"x","payload_len":5}, five bytes are dropped and the next read
  // starts at the following frame.
  TOVRIN_TRY(in.discard(n, kMidBody));
  return SchedulerFrame{SchedulerFrame::Unknown{std::move(preamble->type)}};
}

Result<FramePreamble> parse_frame_preamble(std::string_view header) {
  json::Reader r(header);
  TOVRIN_TRY(r.begin_object("struct FramePreamble"));
  FramePreamble out;
  bool have_type = false;
  bool have_len = false;
  std::string scratch;
  while (true) {
    std::string_view key;
    TOVRIN_ASSIGN_OR_RETURN(bool more, r.next_key(key));
    if (!more) break;
    if (key == "type") {
      if (have_type) return r.error("duplicate field `type`");
      have_type = true;
      TOVRIN_TRY(r.read_colon());
      TOVRIN_TRY(r.read_string(out.type));
    } else if (key == "payload_len" || key == "result_len" ||
               key == "extra_len") {
      // The three spellings share one flag, so payload_len together with extra_len is refused as
      // well, and the error names payload_len whichever key came second.
      if (have_len) return r.error("duplicate field `payload_len`");
      have_len = true;
      TOVRIN_TRY(r.read_colon());
      // Null leaves the length absent but still counts as given, because have_len is already set;
      // another length key after it fails.
      TOVRIN_ASSIGN_OR_RETURN(bool null, r.read_null_if_present());
      if (!null) {
        std::uint64_t n = 0;
        TOVRIN_TRY(r.read_u64(n));
        out.payload_len = n;
      }
    } else {
      TOVRIN_TRY(r.read_colon());
      // Read whole, so that nesting stays under the depth limit.
      TOVRIN_TRY(r.read_raw_value(scratch));
    }
  }
  // Tested before the object is closed, so a missing type is reported ahead of trailing text.
  if (!have_type) return r.error("missing field `type`");
  TOVRIN_TRY(r.end_object());
  TOVRIN_TRY(r.finish());
  return out;
}

}  // namespace tovrin::protocol
