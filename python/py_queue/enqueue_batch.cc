// SPDX-License-Identifier: Apache-2.0
// Batch enqueue: every request is built and checked before the one storage
// call, so a bad entry stores nothing. A delay or expiry that is not a
// finite non-negative number is refused, as enqueue refuses it, rather than
// read as "at once" or clamped: a batch never stores a job due at a time
// its caller did not ask for.
#include "python/py_queue/enqueue_batch.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json/free_form.h"
#include "core/util/huge_pages.h"
#include "core/storage/dlq_metadata.h"
#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_job.h"
#include "python/py_queue/payload_arg.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/time_math.h"

namespace tovrin::py {

namespace {

constexpr Param kBatchParams[] = {
    {"task_names", true},
    {"payloads", true},
    {"queues"},
    {"priorities"},
    {"max_retries_list"},
    {"timeouts"},
    {"delay_seconds_list"},
    {"unique_keys"},
    {"metadata_list"},
    {"notes_list"},
    {"expires_list"},
    {"result_ttl_list"},
};

template <class T>
using OptList = std::optional<std::vector<std::optional<T>>>;

// Entry i of an optional list of optional values.
template <class T>
std::optional<T> entry(const OptList<T>& list, std::size_t i) {
  if (!list || i >= list->size()) return std::nullopt;
  return (*list)[i];
}

// now + seconds, saturating; false with ValueError for a value that is
// not a finite non-negative number.
bool batch_time(const char* list_name, std::size_t i, double seconds,
                std::int64_t now, std::int64_t* out) {
  if (!valid_relative_seconds(seconds)) {
    raise_value(std::string(list_name) + "[" + std::to_string(i) +
                "] must be a finite non-negative number");
    return false;
  }
  *out = sat_add(now, relative_ms(seconds));
  return true;
}

}  // namespace

PyObject* enqueue_batch(PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.enqueue_batch", kBatchParams);
  if (!a.bind(args, nargs, kwnames)) return nullptr;
  std::vector<std::string> task_names;
  std::vector<PayloadArg> payloads;
  std::optional<std::vector<std::string>> queues;
  OptList<std::int32_t> priorities;
  OptList<std::int32_t> max_retries;
  OptList<std::int64_t> timeouts;
  OptList<double> delays;
  OptList<std::string> unique_keys;
  OptList<std::string> metadata;
  OptList<std::string> notes;
  OptList<double> expires;
  OptList<std::int64_t> result_ttls;
  if (!a.get(0, &task_names) || !a.get(1, &payloads) || !a.get(2, &queues) ||
      !a.get(3, &priorities) || !a.get(4, &max_retries) ||
      !a.get(5, &timeouts) || !a.get(6, &delays) || !a.get(7, &unique_keys) ||
      !a.get(8, &metadata) || !a.get(9, &notes) || !a.get(10, &expires) ||
      !a.get(11, &result_ttls)) {
    return nullptr;
  }
  if (task_names.size() != payloads.size()) {
    return raise_value("task_names and payloads must have the same length");
  }

  const QueueValue& q = queue_of(self);
  const std::int64_t now = now_ms();
  std::vector<NewJob> requests;
  // Written once from end to end: tens of megabytes for a large batch.
  reserve_huge(requests, task_names.size());
  for (std::size_t i = 0; i < task_names.size(); ++i) {
    NewJob req;
    req.task_name = std::move(task_names[i]);
    req.payload = std::move(payloads[i].bytes);
    req.queue = (queues && i < queues->size()) ? (*queues)[i] : "default";
    req.priority = entry(priorities, i).value_or(q.default_priority);
    req.max_retries = entry(max_retries, i).value_or(q.default_retry);
    std::int64_t timeout_s = entry(timeouts, i).value_or(q.default_timeout);
    if (timeout_s < 0) return raise_value("timeout must be non-negative");
    std::optional<std::int64_t> timeout_ms =
        bounded_duration_ms(timeout_s, now);
    if (!timeout_ms) return raise_value("timeout too large, would overflow");
    req.timeout_ms = *timeout_ms;
    req.scheduled_at = now;
    if (auto d = entry(delays, i)) {
      if (!batch_time("delay_seconds_list", i, *d, now, &req.scheduled_at)) {
        return nullptr;
      }
    }
    if (auto e = entry(expires, i)) {
      std::int64_t at = 0;
      if (!batch_time("expires_list", i, *e, now, &at)) return nullptr;
      if (at <= req.scheduled_at) {
        return raise_value("expires_list[" + std::to_string(i) +
                           "] must be later than its delay");
      }
      req.expires_at = at;
    }
    if (auto ttl = entry(result_ttls, i)) {
      if (*ttl < 0) return raise_value("result_ttl must be non-negative");
      // Saturates, but never past what can still be added to now.
      req.result_ttl_ms =
          std::min(sat_mul(*ttl, 1000), sat_sub(kMaxMillis, now));
    }
    req.unique_key = entry(unique_keys, i);
    req.metadata = entry(metadata, i);
    Status metadata_ok = json::check_free_form_nesting(
        "metadata_list[" + std::to_string(i) + "]", req.metadata);
    if (!metadata_ok.ok()) return raise_value(metadata_ok.error());
    Status reserved_ok = storage::check_caller_metadata(
        "metadata_list[" + std::to_string(i) + "]", req.metadata);
    if (!reserved_ok.ok()) return raise_value(reserved_ok.error());
    req.notes = entry(notes, i);
    req.namespace_ = q.namespace_;
    requests.push_back(std::move(req));
  }

  Result<std::vector<Job>> stored = without_gil(
      [&] { return q.storage->enqueue_batch(std::move(requests)); });
  if (!stored.ok()) return raise_runtime(stored.error());
  return collect_py_jobs(std::move(stored).value());
}

}  // namespace tovrin::py
