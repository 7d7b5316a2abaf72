// SPDX-License-Identifier: Apache-2.0
// PyQueue.enqueue: validates the options, fills the queue's defaults, turns
// seconds into milliseconds and relative times into absolute ones against
// one clock reading, and makes exactly one storage call (plain, unique or
// debounced) with the GIL released.
#include <limits>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json/free_form.h"
#include "core/options/debounce.h"
#include "core/storage/dlq_metadata.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_job.h"
#include "python/py_queue/enqueue_batch.h"
#include "python/py_queue/payload_arg.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/time_math.h"

namespace tovrin::py {

namespace {

// Turns one Python call into a NewJob and stores it, returning the stored job as a Python object.
// Arguments are read by their position in this table, then checked and converted while the GIL is
// held, so a refused call raises ValueError before anything is written. Omitted settings fall back
// to the queue's own defaults. The finished request is moved into one of three storage calls,
// chosen by whether a debounce key or a unique key was given. The method table at the end also
// registers the batch variant, whose body is declared in its own header.
constexpr Param kEnqueueParams[] = {
    {"task_name", true},
    {"payload", true},
    {"queue"},
    {"priority"},
    {"delay_seconds"},
    {"max_retries"},
    {"timeout"},
    {"unique_key"},
    {"metadata"},
    {"notes"},
    {"depends_on"},
    {"expires"},
    {"result_ttl"},
    {"debounce_key"},
    {"debounce_window_ms"},
    {"debounce_max_wait_ms"},
    {"debounce_replace_payload"},
    {"debounce_max_pending"},
};

// now + the relative time of `name`, with the strict enqueue texts; false
// with ValueError set.
bool absolute_time(const char* name, double seconds, std::int64_t now,
                   std::int64_t* out) {
  const std::string n(name);
  // The order of the checks matters. NaN compares false with everything and would slip past the
  // upper limit, so it is stopped first; the limit then has to hold before relative_ms converts,
  // since turning an out-of-range double into an integer is undefined.
  if (!valid_relative_seconds(seconds)) {
    raise_value(n + " must be a finite non-negative number");
    return false;
  }
  if (seconds > kMaxRelativeSeconds) {
    raise_value(n + " too large");
    return false;
  }
  // With now at 1000000 and 2.5 seconds the result is 1002500. On overflow the builtin still
  // writes a wrapped value to out, so callers must not use it after false.
  if (__builtin_add_overflow(now, relative_ms(seconds), out)) {
    raise_value(n + " too large, would overflow");
    return false;
  }
  return true;
}

// Gives a duration in milliseconds, not a point in time, although now takes part in the bound.
// Negative input is ruled out by the callers first, and out is left untouched on failure.
bool bounded_ms(const char* name, std::int64_t seconds, std::int64_t now,
                std::int64_t* out) {
  std::optional<std::int64_t> ms = bounded_duration_ms(seconds, now);
  if (!ms) {
    raise_value(std::string(name) + " too large, would overflow");
    return false;
  }
  *out = *ms;
  return true;
}

PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  Args a("PyQueue.enqueue", kEnqueueParams);
  if (!a.bind(args, nargs, kwnames)) return nullptr;
  NewJob req;
  req.queue = "default";
  // The optionals keep "not given" apart from a real value, so an explicit priority of 0 is
  // honoured and not replaced by the queue's default.
  std::optional<std::int32_t> priority;
  std::optional<double> delay_seconds;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout;
  std::optional<std::vector<std::string>> depends_on;
  std::optional<double> expires;
  std::optional<std::int64_t> result_ttl;
  std::optional<std::int64_t> window_ms;
  std::optional<std::int64_t> max_wait_ms;
  bool replace_payload = false;
  std::optional<std::int64_t> max_pending;
  PayloadArg payload;
  // The numbers are positions in kEnqueueParams and must move with it. Evaluation stops at the
  // first failed conversion, leaving that argument's error as the one Python sees.
  if (!a.get(0, &req.task_name) || !a.get(1, &payload) ||
      !a.get(2, &req.queue) || !a.get(3, &priority) ||
      !a.get(4, &delay_seconds) || !a.get(5, &max_retries) ||
      !a.get(6, &timeout) || !a.get(7, &req.unique_key) ||
      !a.get(8, &req.metadata) || !a.get(9, &req.notes) ||
      !a.get(10, &depends_on) || !a.get(11, &expires) ||
      !a.get(12, &result_ttl) || !a.get(13, &req.debounce_key) ||
      !a.get(14, &window_ms) || !a.get(15, &max_wait_ms) ||
      !a.get(16, &replace_payload) || !a.get(17, &max_pending)) {
    return nullptr;
  }
  req.payload = std::move(payload.bytes);

  const bool k = req.debounce_key.has_value();
  const bool w = window_ms.has_value();
  const bool m = max_wait_ms.has_value();
  // Accepts all three or none. A key with only a window fails the first half, and a maximum wait
  // without a key fails the second.
  if ((k && !(w && m)) || (!k && (w || m))) {
    return raise_value(
        "debounce_key, debounce_window_ms and debounce_max_wait_ms must be "
        "supplied together");
  }
  // The flag is a plain bool, so passing False without a key counts as omitted and is accepted,
  // while any given max_pending, even 0, is refused.
  if (!k && (max_pending || replace_payload)) {
    return raise_value(
        "debounce_replace_payload and debounce_max_pending require "
        "debounce_key, debounce_window_ms and debounce_max_wait_ms");
  }

  // Metadata is kept as given, but the system reads it back as JSON (a
  // dead-letter retry merges its own members in); past the nesting bound it
  // could only be dropped then, so it is refused now.
  Status metadata_ok = json::check_free_form_nesting("metadata", req.metadata);
  if (!metadata_ok.ok()) return raise_value(metadata_ok.error());
  Status reserved_ok = storage::check_caller_metadata("metadata", req.metadata);
  if (!reserved_ok.ok()) return raise_value(reserved_ok.error());

  const QueueValue& q = queue_of(self);
  // The single reading serves both delay and expiry, so comparing them below compares just the two
  // offsets.
  const std::int64_t now = now_ms();
  req.scheduled_at = now;
  if (delay_seconds &&
      !absolute_time("delay_seconds", *delay_seconds, now, &req.scheduled_at)) {
    return nullptr;
  }
  // With a delay of 5 an expiry of 5 lands on the same millisecond and is refused, while 10
  // passes. Without a delay, an expiry of 0 equals now and is refused too. This must follow the
  // delay step, which settles scheduled_at.
  if (expires) {
    std::int64_t at = 0;
    if (!absolute_time("expires", *expires, now, &at)) return nullptr;
    // A job that expires before it is due could never run.
    if (at <= req.scheduled_at) {
      return raise_value("expires must be later than delay_seconds");
    }
    req.expires_at = at;
  }
  // There is no queue default for this one: when omitted, result_ttl_ms stays unset. Zero is
  // accepted.
  if (result_ttl) {
    if (*result_ttl < 0) return raise_value("result_ttl must be non-negative");
    std::int64_t ms = 0;
    if (!bounded_ms("result_ttl", *result_ttl, now, &ms)) return nullptr;
    req.result_ttl_ms = ms;
  }
  // The default is filled in before the checks, so a negative or oversized queue default is
  // refused just like a caller's value.
  std::int64_t timeout_s = timeout.value_or(q.default_timeout);
  if (timeout_s < 0) return raise_value("timeout must be non-negative");
  if (!bounded_ms("timeout", timeout_s, now, &req.timeout_ms)) return nullptr;
  req.priority = priority.value_or(q.default_priority);
  req.max_retries = max_retries.value_or(q.default_retry);
  req.namespace_ = q.namespace_;
  if (depends_on) req.depends_on = std::move(*depends_on);

  // Exactly one branch runs, which is what makes moving req in each of them valid. Nothing after
  // this point may read req.
  Result<Job> stored = without_gil([&]() -> Result<Job> {
    // Debouncing is tested first, so a call with both keys takes this path, and unique_key travels
    // inside req. The window and wait can be dereferenced because the all-or-none check passed.
    if (k) {
      DebounceOptions options;
      options.window_ms = *window_ms;
      options.max_wait_ms = *max_wait_ms;
      options.replace_payload = replace_payload;
      options.max_pending = max_pending;
      return q.storage->enqueue_debounced(std::move(req), options);
    }
    if (req.unique_key) {
      TOVRIN_ASSIGN_OR_RETURN(auto outcome,
                              q.storage->enqueue_unique(std::move(req)));
      // Only the job is passed on; the other half of the pair is dropped.
      return std::move(outcome.first);
    }
    return q.storage->enqueue(std::move(req));
  });
  if (!stored.ok()) return raise_runtime(stored.error());
  return wrap_job(std::move(stored).value());
}

// The signature text repeats the parameter names and order of kEnqueueParams, so both need the
// same edit when an option is added.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD(
        "enqueue", enqueue,
        "enqueue($self, task_name, payload, queue=\"default\", priority=None, "
        "delay_seconds=None, max_retries=None, timeout=None, unique_key=None, "
        "metadata=None, notes=None, depends_on=None, expires=None, "
        "result_ttl=None, debounce_key=None, debounce_window_ms=None, "
        "debounce_max_wait_ms=None, debounce_replace_payload=False, "
        "debounce_max_pending=None)\n--\n\n"
        "Enqueue a job.\n\n"
        "``debounce_key``, ``debounce_window_ms`` and ``debounce_max_wait_ms``\n"
        "travel together and route the write through\n"
        "``Storage::enqueue_debounced``, so a burst on one key collapses into\n"
        "a single run. Supplying only some of them is a caller error: an\n"
        "absent maximum wait would starve the job. ``debounce_max_pending``\n"
        "is the target queue's admission cap; only a debounced enqueue\n"
        "carries it, because only storage knows whether the call adds a\n"
        "pending row or slides an open window.\n\n"
        "``metadata`` is kept as given, but arrays or objects nested more\n"
        "than 127 levels deep in it are refused: the system reads metadata\n"
        "back as JSON and could only drop such a value."),
    TOVRIN_PY_METHOD(
        "enqueue_batch", enqueue_batch,
        "enqueue_batch($self, task_names, payloads, queues=None, "
        "priorities=None, max_retries_list=None, timeouts=None, "
        "delay_seconds_list=None, unique_keys=None, metadata_list=None, "
        "notes_list=None, expires_list=None, result_ttl_list=None)\n--\n\n"
        "Enqueue multiple jobs in a single transaction."),
};

}  // namespace

std::span<const PyMethodDef> queue_enqueue_methods() { return kMethods; }

}  // namespace tovrin::py
