// SPDX-License-Identifier: Apache-2.0
// PyQueue retention reports: the windows the elected cleaner last published
// for this queue's namespace, and a dry run that counts what a purge would
// delete right now under the queue's windows or candidate ones. Both return
// compact JSON text and write nothing.
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json/json.h"
#include "core/log.h"
#include "core/scheduler/retention_cleanup.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/retention_arg.h"

namespace tovrin::py {

namespace {

// Turns retention windows, stored or computed, into JSON for Python callers. The dry run picks the
// queue's configuration or the candidate, resolves it to millisecond windows, subtracts each from
// one clock reading to get a cutoff, has the store count against those cutoffs and hands the
// counts to the document builder. The other report decodes a stored setting and encodes it again.
// Each releases the GIL for its storage call and builds Python objects or errors only once the GIL
// is back.
constexpr Param kDryRunParams[] = {{"retention"}};

// now - window for a window in force; none else.
std::optional<std::int64_t> cutoff(std::int64_t now,
                                   std::optional<std::int64_t> window) {
  // A window of 0 is still in force and gives a cutoff of now; only a missing one gives none. With
  // now at 1700000000000 and a one-day window of 86400000, the cutoff is 1699913600000.
  if (!window) return std::nullopt;
  return sat_sub(now, *window);
}

// A missing window is written as null rather than left out, so `windows` holds the same five keys
// in each preview.
void write_window(json::Writer& w, std::string_view key,
                  std::optional<std::int64_t> window) {
  w.key(key);
  if (window) {
    w.int64(*window);
  } else {
    w.null();
  }
}

std::string preview_document(bool defaulted, const std::string& ns,
                             std::int64_t now, const RetentionConfig& windows,
                             const storage::RetentionCounts& counts) {
  json::Writer w;
  w.begin_object();
  w.key("enabled");
  w.boolean(!windows.empty());
  w.key("defaulted");
  w.boolean(defaulted);
  w.key("namespace");
  w.string(ns);
  w.key("reference_time");
  w.int64(now);
  w.key("windows");
  w.begin_object();
  write_window(w, "archived_jobs_ttl_ms", windows.archived_jobs_ttl_ms);
  write_window(w, "dead_letter_ttl_ms", windows.dead_letter_ttl_ms);
  write_window(w, "task_logs_ttl_ms", windows.task_logs_ttl_ms);
  write_window(w, "task_metrics_ttl_ms", windows.task_metrics_ttl_ms);
  write_window(w, "job_errors_ttl_ms", windows.job_errors_ttl_ms);
  w.end_object();
  w.key("counts");
  w.begin_object();
  // One list drives both the per-table counts and the total, so a table added here enters both.
  // Counts of 3, 0, 10, 0 and 2 give a total of 15.
  const std::pair<std::string_view, std::uint64_t> entries[] = {
      {"archived_jobs", counts.archived_jobs}, {"dead_letter", counts.dead_letter},
      {"task_logs", counts.task_logs},         {"task_metrics", counts.task_metrics},
      {"job_errors", counts.job_errors},
  };
  std::uint64_t total = 0;
  for (const auto& [key, count] : entries) {
    w.key(key);
    w.uint64(count);
    total += count;
  }
  w.end_object();
  w.key("total");
  w.uint64(total);
  w.end_object();
  return w.take();
}

PyObject* effective_retention(PyObject* self) {
  const QueueValue& q = queue_of(self);
  const std::string key = effective_retention_key(q.namespace_);
  auto stored = without_gil([&] { return q.storage->get_setting(key); });
  if (!stored.ok()) return raise_runtime(stored.error());
  if (!stored->has_value()) Py_RETURN_NONE;
  auto parsed = json::decode<EffectiveRetention>(**stored);
  if (!parsed.ok()) {
    TOVRIN_LOG_WARN("tovrin_core::scheduler::retention",
                    "published retention document for " +
                        retention_namespace(q.namespace_) +
                        " is unparseable: " + parsed.error().detail());
    // An undecodable document gives None just as an absent one does; the warning is what tells
    // them apart.
    Py_RETURN_NONE;
  }
  return py_str(json::encode(*parsed));
}

PyObject* dry_run_retention(PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.dry_run_retention", kDryRunParams);
  if (!a.bind(args, nargs, kwnames)) return nullptr;
  // Stays empty both when the argument is omitted and when it is None, so either previews the
  // queue's own windows; an empty dict gives an engaged, empty list and counts as a candidate.
  std::optional<RetentionEntries> entries;
  if (a.given(0) && !convert_retention(a.raw(0), &entries)) {
    a.note(0);
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // Candidate windows are previewed alone, without the result TTL.
  std::optional<RetentionConfig> config = q.retention;
  std::optional<std::int64_t> result_ttl_ms = q.result_ttl_ms;
  if (entries) {
    // Starts from a fresh config, so the queue's windows for tables the dict leaves out are not
    // carried over.
    config.emplace();
    if (!parse_retention(*entries, &*config)) return nullptr;
    result_ttl_ms.reset();
  }
  const bool defaulted = scheduler::retention_defaulted(config, result_ttl_ms);
  const std::string ns = retention_namespace(q.namespace_);
  // Filled inside the lambda but declared outside, because the document reports the same time and
  // windows the counts were made with.
  std::int64_t now = 0;
  RetentionConfig windows;
  auto counts = without_gil([&] {
    now = now_ms();
    // The cleaner's own rule, so the preview can never drift from it.
    windows = scheduler::retention_windows_from_settings(config, result_ttl_ms);
    // Filled by position with five values of one type, so a swapped pair would still compile and
    // count a table against another's window.
    const storage::RetentionCutoffs cutoffs{
        cutoff(now, windows.archived_jobs_ttl_ms),
        cutoff(now, windows.dead_letter_ttl_ms),
        cutoff(now, windows.task_logs_ttl_ms),
        cutoff(now, windows.task_metrics_ttl_ms),
        cutoff(now, windows.job_errors_ttl_ms)};
    return q.storage->dry_run_retention(cutoffs, now);
  });
  if (!counts.ok()) return raise_runtime(counts.error());
  return py_str(preview_document(defaulted, ns, now, windows, *counts));
}

const PyMethodDef kMethods[] = {
    TOVRIN_PY_NOARG_METHOD(
        "effective_retention", effective_retention,
        "effective_retention($self)\n--\n\n"
        "The retention windows the elected cleaner last published for this\n"
        "queue's namespace, as JSON text; ``None`` if no worker has swept "
        "yet."),
    TOVRIN_PY_METHOD(
        "dry_run_retention", dry_run_retention,
        "dry_run_retention($self, retention=None)\n--\n\n"
        "Count what a retention purge would delete right now, without "
        "deleting\nanything, as JSON text. With no ``retention`` it previews "
        "this queue's\nconfigured (or default-recommended) windows; with "
        "candidate windows it\npreviews those instead, so an operator can "
        "size a window before setting\nit without reconfiguring a worker. An "
        "explicit empty dict previews a\ndisabled policy."),
};

}  // namespace

// The span refers to a static array, so it stays valid after the return.
std::span<const PyMethodDef> queue_retention_methods() { return kMethods; }

}  // namespace tovrin::py
