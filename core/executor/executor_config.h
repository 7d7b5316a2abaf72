// SPDX-License-Identifier: Apache-2.0
// ExecutorConfig: the settings of one attached executor, fixed for its
// life, and ExecutorSession: what a successful attach hands to the session
// threads (the accepted connection and what the scheduler announced).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/executor/transport.h"

namespace tovrin::executor {

inline constexpr std::string_view kExecutorTarget =
    "tovrin_core::worker::executor";

struct ExecutorConfig {
  // Defaults everywhere; the id is "{sdk}-executor-{uuid v7}".
  static ExecutorConfig make(std::string sdk, std::string version);

  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  std::vector<std::string> capabilities;
  // Never logged and never part of an error text.
  std::optional<std::string> token;
  std::chrono::milliseconds handshake_read_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds heartbeat_interval{5000};
  std::chrono::milliseconds drain_budget{30000};
  std::chrono::milliseconds step_ack_timeout{30000};
  // Once a frame from the scheduler has begun, the longest wait for more
  // of it; a scheduler silent that long mid-frame ends the session.
  std::chrono::milliseconds frame_stall_timeout{30000};
  std::size_t task_log_capacity = 4096;
  std::uint32_t slots = 1;
};

struct ExecutorSession {
  ExecutorConfig config;
  std::string scheduler_id;
  std::string peer;
  std::vector<std::string> scheduler_capabilities;
  std::unique_ptr<SocketReader> reader;
  std::shared_ptr<SocketControls> controls;
  // Empty after the hello was flushed.
  std::unique_ptr<SocketWriter> writer;
};

}  // namespace tovrin::executor
