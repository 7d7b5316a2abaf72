// SPDX-License-Identifier: Apache-2.0
// The worker protocol's version and capability names. The version travels in
// the hello and hello_ack handshake messages, never in the frames; the
// capability names are what each side lists in its handshake message.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovrin::protocol {

// The worker protocol version this build speaks (Python:
// WORKER_PROTOCOL_VERSION).
inline constexpr std::uint32_t kWorkerProtocolVersion = 1;

// Durable steps over the wire: step_commit answered by step_ack (Python:
// CAP_STEPS).
inline constexpr std::string_view kCapSteps = "steps";
// Job leases are understood and echoed (Python: CAP_LEASE).
inline constexpr std::string_view kCapLease = "lease";
// A prefork child says when each job's body begins (started) and returns
// (returned), and its pool counts the attempt between them (Python:
// CAP_STARTED). The pool offers it in its hello_ack and the child claims
// it in its hello; a child sends those messages only when offered.
inline constexpr std::string_view kCapStarted = "started";
// Offered by a scheduler side that accepts progress and task-log messages.
inline constexpr std::string_view kCapSideChannel = "side_channel";

}  // namespace tovrin::protocol
