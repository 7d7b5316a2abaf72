// SPDX-License-Identifier: Apache-2.0
// Operations the storage value composes for a backend that lacks them as
// one call: Redis dequeues one queue at a time and has no batch publish.
// Written over callables so the order and error rules are tested without a
// server.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/result.h"

namespace tovrin::storage {

// Asks `one_queue(name)` for each queue in order; the first job or the first
// error ends the call, and later queues are not asked. None when no queue
// has a due job.
template <class OneQueue>
Result<std::optional<Job>> dequeue_first_queue(
    const std::vector<std::string>& queues, OneQueue&& one_queue) {
  for (const auto& queue : queues) {
    Result<std::optional<Job>> got = one_queue(queue);
    if (!got.ok() || got->has_value()) return got;
  }
  return std::optional<Job>();
}

// Enqueues each request in order through `enqueue_one(request)`, which
// yields the created job, the live job already holding the unique key, or
// none. The first error ends the publish; requests enqueued before it stay.
template <class EnqueueOne>
Result<std::vector<Job>> publish_each(std::vector<NewJob> requests,
                                      EnqueueOne&& enqueue_one) {
  std::vector<Job> jobs;
  jobs.reserve(requests.size());
  for (auto& request : requests) {
    Result<std::optional<Job>> got = enqueue_one(std::move(request));
    if (!got.ok()) return std::move(got).error();
    if (got->has_value()) jobs.push_back(std::move(**got));
  }
  return jobs;
}

}  // namespace tovrin::storage
