// SPDX-License-Identifier: Apache-2.0
// libFuzzer target over the worker protocol's untrusted input: both message
// decoders, the frame preamble and the three frame readers over a stream cut
// into reads of a size the input chooses. Beyond the sanitizers it checks
// that every decoded message encodes to one line that decodes back to the
// same message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/protocol/frames.h"

namespace {

using tovrin::protocol::BufferedReader;
using tovrin::protocol::ExecutorMessage;
using tovrin::protocol::MemorySource;
using tovrin::protocol::SchedulerMessage;

[[noreturn]] void fail(const char* what, const std::string& header) {
  std::fprintf(stderr, "protocol_fuzz: %s: %s\n", what, header.c_str());
  std::abort();
}

template <class M, class Decode>
void check_round_trip(const M& message, Decode decode) {
  const std::string header = message.to_json();
  if (header.find('\n') != std::string::npos) fail("raw newline", header);
  auto again = decode(header);
  if (!again.ok()) fail("encoded header does not decode", header);
  if (!(again.value() == message)) fail("round trip changed", header);
}

// Reads frames until the first error (a stream position is lost after one).
template <class Read>
void drain(std::string_view stream, std::size_t chunk, Read read) {
  MemorySource source(stream, chunk);
  BufferedReader in(source, 64);
  for (int i = 0; i < 64; ++i) {
    auto frame = read(in);
    if (!frame.ok()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto executor = ExecutorMessage::from_json(input);
  if (executor.ok()) {
    check_round_trip(executor.value(), ExecutorMessage::from_json);
  }
  auto scheduler = tovrin::protocol::parse_scheduler_message(input);
  if (scheduler.ok()) {
    check_round_trip(scheduler.value(),
                     tovrin::protocol::parse_scheduler_message);
  }
  tovrin::protocol::parse_frame_preamble(input).ignore_error();

  // The first byte picks the read size, so that frames straddle reads.
  const std::size_t chunk = size > 0 ? 1 + data[0] % 17 : 1;
  drain(input, chunk, [](BufferedReader& in) {
    return tovrin::protocol::read_executor_frame(in);
  });
  drain(input, chunk, [](BufferedReader& in) {
    return tovrin::protocol::read_scheduler_frame(in);
  });
  drain(input, chunk, [](BufferedReader& in) {
    return tovrin::protocol::read_scheduler_frame_strict(in);
  });
  return 0;
}
