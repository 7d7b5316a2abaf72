// SPDX-License-Identifier: Apache-2.0
// subscription_job_request: copies what the job needs from the publish and
// the subscription; nothing here touches storage.

#include "core/options/fanout.h"

#include "core/options/notes.h"

namespace tovrin {

// Turns one publish and one subscription into a NewJob. Notes are built first, since they alone
// can fail, and then fields are copied and options resolved. With an idempotency key, the job also
// gets a unique key that differs for each topic and subscription pair.
std::string publish_unique_key(std::string_view idempotency_key,
                               std::string_view topic,
                               std::string_view subscription) {
  std::string key(idempotency_key);
  key += "::";
  // Key "k" with "ab" and "c" gives "k::2:1:abc"; with "a" and "bc" it gives "k::1:2:abc".
  key += std::to_string(topic.size());
  key += ':';
  key += std::to_string(subscription.size());
  key += ':';
  key += topic;
  key += subscription;
  return key;
}

Result<NewJob> subscription_job_request(const PublishRequest& request,
                                        const SubEntry& sub) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::string notes,
      publish_job_notes(request.notes, request.topic, sub.subscription_name));
  NewJob job;
  job.queue = sub.queue;
  job.task_name = sub.task_name;
  job.payload = request.payload;
  // Presence decides, not value: an explicit 0 in the publish still beats the subscription's
  // priority.
  job.priority = request.priority.value_or(
      sub.priority.value_or(request.default_priority));
  job.max_retries = request.max_retries.value_or(
      sub.max_retries.value_or(request.default_max_retries));
  job.timeout_ms = request.timeout_ms.value_or(
      sub.timeout_ms.value_or(request.default_timeout_ms));
  job.scheduled_at = request.scheduled_at;
  job.expires_at = request.expires_at;
  job.result_ttl_ms = request.result_ttl_ms;
  if (request.idempotency_key) {
    job.unique_key = publish_unique_key(*request.idempotency_key,
                                        request.topic, sub.subscription_name);
  }
  job.metadata = request.metadata;
  job.notes = std::move(notes);
  job.namespace_ = request.namespace_;
  return job;
}

}  // namespace tovrin
