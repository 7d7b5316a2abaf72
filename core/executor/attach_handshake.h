// SPDX-License-Identifier: Apache-2.0
// The attach handshake: the executor sends one hello and the scheduler
// must answer with one hello_ack of protocol version 1, or close the socket
// to refuse. Nothing else is sent before the answer and nothing is retried;
// any failure closes the socket.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/executor/executor_config.h"
#include "core/executor/transport.h"
#include "core/protocol/executor_message.h"
#include "core/protocol/protocol_error.h"
#include "core/result.h"

namespace tovrin::executor {

class AttachError {
 public:
  struct Transport {
    CoreError error;
  };
  struct Protocol {
    protocol::ProtocolError error;
  };
  struct Refused {};

  template <class T>
  AttachError(T v) : value_(std::move(v)) {}

  bool refused() const { return std::holds_alternative<Refused>(value_); }
  // "attach transport failed: {}", the protocol error's text, or "the
  // scheduler refused the attach (check the attach token)".
  std::string message() const;

 private:
  std::variant<Transport, Protocol, Refused> value_;
};

// The hello this config announces: capabilities with "lease" appended
// when missing; the token field only when a token is set.
protocol::ExecutorMessage hello_for(const ExecutorConfig& config);

// True when some capability equals "side_channel".
bool has_side_channel(const std::vector<std::string>& capabilities);

// Runs the exchange on a connected transport. The write timeout stays set
// for the connection's life; the read timeout is cleared on success.
std::variant<ExecutorSession, AttachError> attach_handshake(
    Transport transport, ExecutorConfig config);

// Parses and connects `address` (10 s connect limit), then shakes hands.
// On failure returns the text to raise: the parse error, "could not reach
// the scheduler at {}: {}", "could not attach to {}: {}" or the refusal
// text alone. Blocks; the caller releases the GIL around it.
std::variant<ExecutorSession, std::string> attach_blocking(
    std::string_view address, ExecutorConfig config);

}  // namespace tovrin::executor
