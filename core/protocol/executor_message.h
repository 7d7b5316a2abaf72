// SPDX-License-Identifier: Apache-2.0
// ExecutorMessage: the eleven messages an executor (a prefork child, or an
// executor attached over a socket) sends to the side that dispatches jobs to
// it. Started and Returned are a prefork child's own: it sends them to its
// pool only when the pool's hello_ack offered kCapStarted. Each travels as the header of one frame (frames.h); TaskLog, Success
// and StepCommit declare a raw body that follows the header.
//
// Header form: {"type":"<wire name>", then the fields in declared order}
// in compact JSON. Decoding also takes the fields in any order, ignores keys
// the variant lacks and accepts the array form ["<wire name>", fields...];
// its error texts are fixed (see from_json).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/storage/step_store.h"

namespace tovrin::protocol {

using StepKind = storage::StepKind;

class ExecutorMessage {
 public:
  // The first message an executor sends.
  struct Hello {
    std::string executor_id;
    std::string sdk;      // "python" from this module's executor
    std::string version;  // the SDK's version
    std::vector<std::string> tasks;
    std::uint32_t slots = 0;
    std::uint32_t protocol_version = 0;
    std::vector<std::string> capabilities;  // kCapSteps, kCapLease
    std::optional<std::string> token;       // the attach token
    bool operator==(const Hello&) const = default;
  };
  struct Heartbeat {
    std::uint32_t free_slots = 0;
    bool operator==(const Heartbeat&) const = default;
  };
  struct Progress {
    std::string job_id;
    std::int32_t progress = 0;
    std::optional<std::string> lease;
    bool operator==(const Progress&) const = default;
  };
  // Body: the line's extra data, extra_len bytes (none when absent).
  struct TaskLog {
    std::string job_id;
    std::string task_name;
    std::string level;
    std::string message;
    std::optional<std::uint64_t> extra_len;
    std::optional<std::string> lease;
    bool operator==(const TaskLog&) const = default;
  };
  // Body: the encoded result, result_len bytes. An absent length reports no
  // result; 0 reports an empty one.
  struct Success {
    std::string job_id;
    std::optional<std::uint64_t> result_len;
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    std::optional<std::string> lease;
    bool operator==(const Success&) const = default;
  };
  struct Failure {
    std::string job_id;
    std::string error;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    bool should_retry = false;
    bool timed_out = false;
    std::optional<std::string> lease;
    bool operator==(const Failure&) const = default;
  };
  struct Cancelled {
    std::string job_id;
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    std::optional<std::string> lease;
    bool operator==(const Cancelled&) const = default;
  };
  // Body: the step's payload, payload_len bytes. Answered by a step_ack.
  struct StepCommit {
    std::string job_id;
    std::int32_t seq = 0;
    std::string step_key;
    StepKind kind = StepKind::kRun;
    std::optional<std::int64_t> wake_at;  // sleep steps, Unix ms
    std::uint64_t payload_len = 0;
    std::optional<std::string> lease;
    bool operator==(const StepCommit&) const = default;
  };
  // The attempt ended in a durable sleep; the job is due again at wake_at.
  struct Slept {
    std::string job_id;
    std::string task_name;
    std::int64_t wake_at = 0;
    std::int64_t wall_time_ns = 0;
    std::optional<std::string> lease;
    bool operator==(const Slept&) const = default;
  };

  // The job's body begins now: the attempt counts from here (what came
  // before, the payload's transfer and decode, was the hand-off).
  struct Started {
    std::string job_id;
    std::optional<std::string> lease;
    bool operator==(const Started&) const = default;
  };
  // The job's body has returned a value: its outcome follows once the value
  // is encoded, and the body's time ends here.
  struct Returned {
    std::string job_id;
    std::optional<std::string> lease;
    bool operator==(const Returned&) const = default;
  };

  // In wire order: the index is the variant's position in error texts.
  using Variant =
      std::variant<Hello, Heartbeat, Progress, TaskLog, Success, Failure,
                   Cancelled, StepCommit, Slept, Started, Returned>;

  // "hello", "heartbeat", ..., "slept", "started", "returned".
  static const std::string_view kWireNames[11];

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ExecutorMessage(T&& value) : value_(std::forward<T>(value)) {}

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  std::string_view wire_name() const { return kWireNames[value_.index()]; }

  // The header text without its newline: compact JSON, "type" first, fields
  // in declared order; token, lease and StepCommit's wake_at left out when
  // absent, extra_len and result_len written as null. Cannot fail.
  std::string to_json() const;
  // The body length the header declares: extra_len, result_len or
  // payload_len (absent counts as 0); 0 for the other variants.
  std::uint64_t body_len() const;
  // Decodes one header (a trailing newline and other whitespace may
  // follow). On failure returns the json error whose detail() is the exact
  // text, e.g. "missing field `job_id`" or "unknown variant `x`, expected
  // one of `hello`, ... at line 1 column 12"; no partial message.
  static Result<ExecutorMessage> from_json(std::string_view header);

  bool operator==(const ExecutorMessage&) const = default;

 private:
  Variant value_;
};

}  // namespace tovrin::protocol
