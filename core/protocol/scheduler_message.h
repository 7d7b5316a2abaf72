// SPDX-License-Identifier: Apache-2.0
// SchedulerMessage: the six messages the dispatching side of the worker
// protocol sends to an executor. Each travels as the header of one frame
// (frames.h); job and job_steps declare a raw body of payload_len bytes
// (the job's payload, the job's step snapshot).
//
// On one stream: hello_ack once, in answer to the executor's hello; then
// job_steps, job, step_ack and cancel in any number (a job_steps directly
// ahead of the job of the same id); shutdown last. Header and decoding
// rules are those of executor_message.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/job.h"
#include "core/result.h"

namespace tovrin::protocol {

class SchedulerMessage {
 public:
  struct HelloAck {
    std::string scheduler_id;  // "prefork" from the prefork parent
    std::uint32_t protocol_version = 0;
    // kCapLease, kCapSteps, kCapSideChannel.
    std::vector<std::string> capabilities;
    bool operator==(const HelloAck&) const = default;
  };
  // Body: the job's payload exactly as the application serialised it.
  struct Job {
    std::string id;
    std::string task_name;
    std::uint64_t payload_len = 0;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::string queue;
    std::int64_t timeout_ms = 0;
    std::optional<std::string> namespace_;  // key "namespace"
    std::vector<std::string> disabled_middleware;
    std::optional<std::string> metadata;
    // This dispatch's lease, echoed by every message about the job.
    std::optional<std::string> lease;
    bool operator==(const Job&) const = default;
  };
  // Body: the job's step snapshot.
  struct JobSteps {
    std::string job_id;
    std::uint64_t payload_len = 0;
    bool operator==(const JobSteps&) const = default;
  };
  // The answer to a step_commit. A refusal has ok and already false and
  // carries error and failure.
  struct StepAck {
    std::string job_id;
    std::int32_t seq = 0;
    bool ok = false;
    bool already = false;  // committed before; this commit changed nothing
    std::optional<std::int64_t> wake_at;  // a sleep step's wake time
    std::optional<std::string> error;
    std::optional<FailureKind> failure;
    bool operator==(const StepAck&) const = default;
  };
  struct Cancel {
    std::string job_id;
    bool operator==(const Cancel&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };

  // In wire order.
  using Variant =
      std::variant<HelloAck, Job, JobSteps, StepAck, Cancel, Shutdown>;

  // "hello_ack", "job", "job_steps", "step_ack", "cancel", "shutdown".
  static const std::string_view kWireNames[6];

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  SchedulerMessage(T&& value) : value_(std::forward<T>(value)) {}

  // The job message that hands `job` to an executor: its id, task, queue,
  // namespace, metadata, timeout and retry counts, payload_len the length
  // of its payload (which is the frame's body). Cannot fail.
  static SchedulerMessage job_from_record(
      const tovrin::Job& job, std::vector<std::string> disabled_middleware,
      std::optional<std::string> lease);

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  std::string_view wire_name() const { return kWireNames[value_.index()]; }
  // True for the six wire names above.
  static bool is_known_type(std::string_view wire_name);

  // The header text without its newline: compact JSON, "type" first, then
  // the fields in declared order; a job's lease and a step_ack's wake_at,
  // error and failure left out when absent, a job's namespace and metadata
  // written as null. Cannot fail.
  std::string to_json() const;
  // payload_len for job and job_steps, 0 for the others.
  std::uint64_t body_len() const;

  bool operator==(const SchedulerMessage&) const = default;

 private:
  Variant value_;
};

// Decodes one header; exactly one JSON value, then only whitespace. On
// failure returns the json error whose detail() is the JSON reader's text.
Result<SchedulerMessage> parse_scheduler_message(std::string_view header);

}  // namespace tovrin::protocol
