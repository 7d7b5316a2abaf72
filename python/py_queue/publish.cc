// SPDX-License-Identifier: Apache-2.0
// PyQueue.publish: checks the options of one message, turns its relative
// times into instants, then, without the GIL, appends it to the topic's log
// when the topic is a log topic and stores one job per active fan-out
// subscription, both in one storage write: a failed publish stores neither.
// A publish repeated with the same idempotency key while its jobs are live
// returns those jobs and does not append its message to the log again.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json/free_form.h"
#include "core/options/fanout.h"
#include "core/options/notes.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_job.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/time_math.h"

namespace tovrin::py {

namespace {

constexpr Param kPublishParams[] = {
    {"topic", true}, {"payload", true}, {"idempotency_key"}, {"metadata"},
    {"notes"},       {"priority"},      {"delay_seconds"},   {"max_retries"},
    {"timeout"},     {"expires"},       {"result_ttl"}};

// The expiry of the log entry: the publish's own, else, for a declared log
// topic with a retention, now + retention (saturating).
std::optional<std::int64_t> log_expiry(const PublishRequest& request,
                                       const std::optional<TopicEntry>& topic) {
  if (request.expires_at || !topic || !topic->retention_ms) {
    return request.expires_at;
  }
  return sat_add(now_ms(), *topic->retention_ms);
}

// Runs without the GIL. Returns the stored jobs in subscription order (the
// already live ones for a repeated idempotency key).
Result<std::vector<Job>> publish_to_subscribers(const storage::TopicStore& s,
                                                const PublishRequest& request) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<SubEntry> subs,
                          s.list_topic_subscriptions(request.topic));
  const bool has_log_sub =
      std::any_of(subs.begin(), subs.end(), [](const SubEntry& e) { return e.is_log(); });
  std::optional<std::optional<std::int64_t>> append_expiry;
  if (has_log_sub) {
    append_expiry = request.expires_at;
  } else {
    TOVRIN_ASSIGN_OR_RETURN(auto declared, s.get_topic(request.topic));
    if (declared && declared->second.mode == topic_mode_text(TopicMode::kLog)) {
      append_expiry = log_expiry(request, declared->second);
    }
  }
  storage::TopicPublish publish;
  publish.idempotent = request.idempotency_key.has_value();
  for (const SubEntry& sub : subs) {
    if (sub.is_log()) continue;
    TOVRIN_ASSIGN_OR_RETURN(NewJob job, subscription_job_request(request, sub));
    publish.jobs.push_back(std::move(job));
  }
  if (append_expiry) {
    storage::TopicMessage& m = publish.message.emplace();
    m.topic = request.topic;
    m.payload = request.payload;
    m.metadata = request.metadata;
    m.notes = request.notes;
    m.expires_at = *append_expiry;
  }
  return s.publish_to_topic(std::move(publish));
}

// now + seconds for delay_seconds and expires; false with ValueError set.
bool relative_instant(const char* name, double seconds, std::int64_t now,
                      std::int64_t* out) {
  if (!valid_relative_seconds(seconds)) {
    raise_value(std::string(name) + " must be a finite non-negative number");
    return false;
  }
  if (__builtin_add_overflow(now, relative_ms(seconds), out)) {
    raise_value(std::string(name) + " too large, would overflow");
    return false;
  }
  return true;
}

// seconds x 1000 for result_ttl and timeout. Negative values are refused:
// a negative timeout would time every job out at once.
bool duration_ms(const char* name, std::int64_t seconds, std::int64_t now,
                 std::int64_t* out) {
  if (seconds < 0) {
    raise_value(std::string(name) + " must be non-negative");
    return false;
  }
  std::optional<std::int64_t> ms = bounded_duration_ms(seconds, now);
  if (!ms) {
    raise_value(std::string(name) + " too large, would overflow");
    return false;
  }
  *out = *ms;
  return true;
}

PyObject* publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  Args a("PyQueue.publish", kPublishParams);
  PublishRequest req;
  std::optional<double> delay_seconds;
  std::optional<double> expires;
  std::optional<std::int64_t> timeout;
  std::optional<std::int64_t> result_ttl;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &req.topic) ||
      !a.get(1, &req.payload) || !a.get(2, &req.idempotency_key) ||
      !a.get(3, &req.metadata) || !a.get(4, &req.notes) ||
      !a.get(5, &req.priority) || !a.get(6, &delay_seconds) ||
      !a.get(7, &req.max_retries) || !a.get(8, &timeout) ||
      !a.get(9, &expires) || !a.get(10, &result_ttl)) {
    return nullptr;
  }
  const std::int64_t now = now_ms();
  req.scheduled_at = now;
  if (delay_seconds &&
      !relative_instant("delay_seconds", *delay_seconds, now, &req.scheduled_at)) {
    return nullptr;
  }
  if (expires) {
    std::int64_t at = 0;
    if (!relative_instant("expires", *expires, now, &at)) return nullptr;
    // Jobs that expire before they are due could never run.
    if (at <= req.scheduled_at) {
      return raise_value("expires must be later than delay_seconds");
    }
    req.expires_at = at;
  }
  if (result_ttl) {
    std::int64_t ms = 0;
    if (!duration_ms("result_ttl", *result_ttl, now, &ms)) return nullptr;
    req.result_ttl_ms = ms;
  }
  if (timeout) {
    std::int64_t ms = 0;
    if (!duration_ms("timeout", *timeout, now, &ms)) return nullptr;
    req.timeout_ms = ms;
  }
  // Notes that are not one JSON object would otherwise be dropped from the
  // jobs without a word.
  Status notes_ok = check_publish_notes(req.notes);
  if (!notes_ok.ok()) return raise_value(notes_ok.error());
  // The metadata becomes each job's metadata: bounded as enqueue bounds it.
  Status metadata_ok = json::check_free_form_nesting("metadata", req.metadata);
  if (!metadata_ok.ok()) return raise_value(metadata_ok.error());
  const QueueValue& q = queue_of(self);
  req.namespace_ = q.namespace_;
  req.default_priority = q.default_priority;
  req.default_max_retries = q.default_retry;
  req.default_timeout_ms = sat_mul(q.default_timeout, 1000);
  auto jobs = without_gil([&] { return publish_to_subscribers(*q.storage, req); });
  if (!jobs.ok()) return raise_runtime(jobs.error());
  return collect_py_jobs(std::move(jobs).value());
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD(
        "publish", publish,
        "publish($self, topic, payload, idempotency_key=None, metadata=None, "
        "notes=None, priority=None, delay_seconds=None, max_retries=None, "
        "timeout=None, expires=None, result_ttl=None)\n--\n\n"
        "Publish a payload to a topic: one job per active subscription.\n"
        "Returns the created jobs \xe2\x80\x94 empty when nothing is "
        "subscribed."),
};

}  // namespace

std::span<const PyMethodDef> queue_publish_methods() { return kMethods; }

}  // namespace tovrin::py
