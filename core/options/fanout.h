// SPDX-License-Identifier: Apache-2.0
// The job one fan-out subscription receives when a message is published to
// its topic. PyQueue.publish builds one PublishRequest per call and asks for
// one NewJob per fan-out subscription; the jobs are then stored together
// (Storage::publish_to_topic, with the log message when one is due).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/job.h"
#include "core/records/subscription.h"
#include "core/result.h"

namespace tovrin {

// One call of PyQueue.publish; owned by the queue API, read here.
struct PublishRequest {
  std::string topic;
  Bytes payload;  // serialised by the Python side
  std::optional<std::string> idempotency_key;
  std::optional<std::string> metadata;  // copied unchanged
  std::optional<std::string> notes;     // a JSON object text
  std::optional<std::string> namespace_;
  // The publish's own options; each wins over the subscription's and then
  // the queue's default.
  std::optional<std::int32_t> priority;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::int32_t default_priority = 0;
  std::int32_t default_max_retries = 0;
  std::int64_t default_timeout_ms = 0;
};

// "{key}::{topic bytes}:{subscription bytes}:{topic}{subscription}": the
// length prefixes keep the keys of different (topic, subscription) pairs
// apart although the two names are written back to back.
std::string publish_unique_key(std::string_view idempotency_key,
                               std::string_view topic,
                               std::string_view subscription);

// The NewJob for `sub`: queue and task from the subscription, options by
// precedence, a unique key only with an idempotency key, and notes naming
// the origin (see publish_job_notes). Fails with a config error only when
// the request's notes are present but not a JSON object; the caller should
// run check_publish_notes before building any job.
Result<NewJob> subscription_job_request(const PublishRequest& request,
                                        const SubEntry& sub);

}  // namespace tovrin
