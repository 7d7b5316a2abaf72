// SPDX-License-Identifier: Apache-2.0
// The elected retention cleanup: the windows in force, their publication,
// the once-only warning about the recommended windows, and the duty that
// runs the six purges on the lock holder.
#include "core/scheduler/retention_cleanup.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <utility>

#include "core/json/json.h"
#include "core/log.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/storage.h"

namespace tovrin::scheduler {

namespace {

// Decides how long job history is kept, and deletes what is older from one elected process at a
// time. run_if_due() counts scheduler passes and calls run() when one is due; run() takes or
// extends the shared lock, publishes this namespace's windows as JSON settings, and purges only
// when it holds the lock. The holder reads back what other namespaces published, so plan() can
// give each its own windows before purge_namespace() applies them. Store failures are logged and
// turned into a smaller amount of work, not passed up as errors. The text helpers serve the
// warning about default windows.
constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kMinuteMs = 60 * kSecondMs;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;
constexpr std::int64_t kDayMs = 24 * kHourMs;

// The calendar range of the cutoff text, in years.
constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

// An absent window stays absent, so "keep for ever" is never turned into a cutoff time.
std::optional<std::int64_t> cutoff(std::int64_t now,
                                   std::optional<std::int64_t> window) {
  if (!window) return std::nullopt;
  return sat_sub(now, *window);
}

// C++ division truncates toward zero, so a negative quotient with a remainder is lowered by one:
// -1 over 86400000 gives 0, then -1. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days). Exact for every day an int64 of ms can name.
void civil_from_days(std::int64_t z, std::int64_t* y, unsigned* m,
                     unsigned* d) {
  // Moves day zero from 1970-01-01 to 0000-03-01. Years counted from March put the leap day last,
  // which keeps the month arithmetic below regular.
  z += 719468;
  // An era is 400 years, or 146097 days. Flooring keeps doe within 0 to 146096 for dates before
  // year 0 too, so the unsigned steps below cannot underflow.
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so 10 and 11 are January and February of the next calendar year.
  // Day 0 traces as era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

// The initialisers are positional: archived jobs 7 days, dead letters 30, task logs 3, task
// metrics 7, job errors 7. Reordering the record's fields would silently swap windows.
RetentionWindows recommended_retention_windows() {
  return RetentionWindows{7 * kDayMs, 30 * kDayMs, 3 * kDayMs, 7 * kDayMs,
                          7 * kDayMs};
}

// Picks one source and never mixes them: an explicit config wins, then the result TTL, then the
// recommended windows. A config with no windows set therefore turns retention off instead of
// falling through to the defaults.
RetentionWindows retention_windows_from_settings(
    const std::optional<RetentionConfig>& config,
    std::optional<std::int64_t> result_ttl_ms) {
  if (config) {
    // A negative window counts as none, so that table is kept. Zero passes through and puts the
    // cutoff at now.
    auto kept = [](std::optional<std::int64_t> w) {
      return (w && *w >= 0) ? w : std::nullopt;
    };
    return RetentionWindows{
        kept(config->archived_jobs_ttl_ms), kept(config->dead_letter_ttl_ms),
        kept(config->task_logs_ttl_ms), kept(config->task_metrics_ttl_ms),
        kept(config->job_errors_ttl_ms)};
  }
  // One TTL fills all five windows: 3600000 keeps each table for an hour. A negative TTL yields no
  // windows at all, not the recommended ones.
  if (result_ttl_ms) {
    if (*result_ttl_ms < 0) return RetentionWindows{};
    return RetentionWindows{result_ttl_ms, result_ttl_ms, result_ttl_ms,
                            result_ttl_ms, result_ttl_ms};
  }
  return recommended_retention_windows();
}

// Each namespace has its own settings key, and plan() on the lock holder decodes the same JSON, so
// a change to the encoding must stay readable by processes that are already running.
Status publish_effective_retention(const storage::CoordinationStore& store,
                                   const std::optional<std::string>& ns,
                                   const EffectiveRetention& report) {
  return store.set_setting(effective_retention_key(ns), json::encode(report));
}

// Uses the largest unit that divides the window exactly, so nothing is rounded: 36 hours prints as
// "36h", 90 minutes as "90m", 1500 ms as "1500ms". The tests must run from days downwards; zero
// prints as "0d".
std::string retention_duration_text(std::int64_t window_ms) {
  const std::int64_t w = window_ms;
  if (w % kDayMs == 0) return std::to_string(w / kDayMs) + "d";
  if (w % kHourMs == 0) return std::to_string(w / kHourMs) + "h";
  if (w % kMinuteMs == 0) return std::to_string(w / kMinuteMs) + "m";
  if (w % kSecondMs != 0) return std::to_string(w) + "ms";
  return std::to_string(w / kSecondMs) + "s";
}

std::string retention_cutoff_text(std::int64_t unix_ms) {
  // Flooring puts instants before 1970 on the right day. For -1 the day is -1 and in_day becomes
  // 86399999, which prints as 1969-12-31T23:59:59.999+00:00.
  const std::int64_t days = floor_div(unix_ms, kDayMs);
  // From the remainder, not days * kDayMs: that product overflows for the
  // earliest instants.
  std::int64_t in_day = unix_ms % kDayMs;  // 0 .. kDayMs - 1
  if (in_day < 0) in_day += kDayMs;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, &year, &month, &day);
  // An int64 of milliseconds reaches hundreds of millions of years, so a date outside the range
  // falls back to the raw number. The check also bounds the length of year_text.
  if (year < kMinYear || year > kMaxYear) {
    return std::to_string(unix_ms) + "ms";
  }
  char year_text[16];
  if (year >= 0 && year <= 9999) {
    std::snprintf(year_text, sizeof year_text, "%04" PRId64, year);
  } else {
    // Years outside four digits carry a sign, and the width of five includes it: -5 prints as
    // "-0005" and 12000 as "+12000".
    std::snprintf(year_text, sizeof year_text, "%+05" PRId64, year);
  }
  const auto ms = static_cast<unsigned>(in_day % 1000);
  const auto secs = static_cast<unsigned>(in_day / 1000);
  char text[64];
  std::snprintf(text, sizeof text, "%s-%02u-%02uT%02u:%02u:%02u", year_text,
                month, day, secs / 3600, secs / 60 % 60, secs % 60);
  std::string out(text);
  // The fraction appears only when it is not zero. The buffer can be reused because out already
  // holds its own copy.
  if (ms != 0) {
    std::snprintf(text, sizeof text, ".%03u", ms);
    out += text;
  }
  return out + "+00:00";
}

std::string retention_warning(std::string_view ns,
                              const RetentionWindows& windows,
                              std::int64_t now) {
  std::string text = "retention is ON by default for namespace '";
  text.append(ns);
  text +=
      "': history is auto-deleted on the recommended windows below. Set "
      "explicit windows, or pass an empty retention config to disable.";
  // Not the record's order: the tables as an operator thinks of them.
  const std::pair<const char*, std::optional<std::int64_t>> lines[] = {
      {"archived_jobs", windows.archived_jobs_ttl_ms},
      {"dead_letter", windows.dead_letter_ttl_ms},
      {"task_metrics", windows.task_metrics_ttl_ms},
      {"job_errors", windows.job_errors_ttl_ms},
      {"task_logs", windows.task_logs_ttl_ms},
  };
  for (const auto& [table, window] : lines) {
    // A table without a window is never purged by age here, so it gets no line. With now at
    // 604800000 and a 7 day window, the line reads "delete after 7d (cutoff
    // 1970-01-01T00:00:00+00:00)".
    if (!window) continue;
    text += "\n  ";
    text += table;
    text += ": delete after " + retention_duration_text(*window) +
            " (cutoff " + retention_cutoff_text(sat_sub(now, *window)) + ")";
  }
  return text;
}

void retention_report(std::string_view ns, const RetentionWindows& windows,
                      std::int64_t now) {
  TOVRIN_LOG_WARN(kRetentionTarget, retention_warning(ns, windows, now));
}

// The handles use shared_ptr's aliasing constructor: each points at one interface, or at the reach
// object inside the backend, while sharing ownership of the whole backend. Any one of them keeps
// the backend alive.
RetentionStores RetentionStores::of(const storage::Storage& storage) {
  const std::shared_ptr<const storage::Backend>& b = storage.shared();
  return RetentionStores{
      std::shared_ptr<const storage::CoordinationStore>(b, b.get()),
      std::shared_ptr<const storage::HistoryStore>(b, b.get()),
      std::shared_ptr<const storage::TopicStore>(b, b.get()),
      std::shared_ptr<storage::StoreReach>(b, &b->reach())};
}

// The scheduler's claim owner becomes the lock owner, so run() and resign() present the same
// identity to the lock.
RetentionSettings RetentionSettings::of(const Scheduler& scheduler) {
  const SchedulerConfig& config = scheduler.config();
  return RetentionSettings{config.retention, config.result_ttl_ms,
                           scheduler.ns(), scheduler.claim_owner(),
                           config.cleanup_interval};
}

RetentionCleanup::RetentionCleanup(RetentionStores stores,
                                   RetentionSettings settings,
                                   std::shared_ptr<const Clock> clock)
    : stores_([&] {
        // Every store error log dereferences reach, so a missing one is replaced here. The other
        // three stores get no such default and must be supplied by the caller.
        if (!stores.reach) {
          stores.reach = std::make_shared<storage::StoreReach>();
        }
        return std::move(stores);
      }()),
      settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

// With an interval of 3, a pass is due whenever the count is a multiple of 3. An interval of 0
// avoids the modulo and is due only when the counter wraps to 0. False also covers a due pass that
// lost or failed the election.
bool RetentionCleanup::run_if_due() {
  ++passes_;  // wraps
  const std::uint32_t period = settings_.cleanup_interval;
  const bool due = period == 0 ? passes_ == 0 : passes_ % period == 0;
  if (!due) return false;
  return run().outcome == RetentionOutcome::kCleaned;
}

// A failed release is logged and otherwise ignored; the lock was taken with a time limit,
// kRetentionLockTtlMs.
void RetentionCleanup::resign() const {
  Result<bool> released =
      stores_.coordination->release_lock(kRetentionLockName, settings_.owner);
  if (!released.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        *stores_.reach, log::Level::kWarn, kRetentionTarget, released.error(),
        "retention lock release failed: " + released.error().message());
  }
}

RetentionPass RetentionCleanup::run() {
  RetentionPass pass;
  // The same call wins the lock and renews it for a current holder, so no separate heartbeat
  // appears here. An error ends the pass before anything is published or purged.
  Result<bool> elected = stores_.coordination->acquire_or_extend_lock(
      kRetentionLockName, settings_.owner, kRetentionLockTtlMs);
  if (!elected.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        *stores_.reach, log::Level::kWarn, kRetentionTarget, elected.error(),
        "retention election failed: " + elected.error().message());
    pass.outcome = RetentionOutcome::kElectionFailed;
    return pass;
  }

  // One clock reading serves the whole pass, so all cutoffs and the published time agree. A
  // negative reading is raised to 0.
  const std::int64_t now = std::max<std::int64_t>(clock_->now_ms(), 0);
  const RetentionWindows windows = retention_windows_from_settings(
      settings_.retention, settings_.result_ttl_ms);
  const bool defaulted =
      retention_defaulted(settings_.retention, settings_.result_ttl_ms);
  const std::string ns_text = retention_namespace(settings_.ns);
  EffectiveRetention report;
  report.enabled = !windows.empty();
  report.defaulted = defaulted;
  report.namespace_ = ns_text;
  report.reported_at = now;
  report.windows = windows;

  if (!*elected) {
    // The holder purges this namespace by what is published for it.
    publish(report);
    pass.outcome = RetentionOutcome::kNotElected;
    return pass;
  }
  // Set before the purges: the outcome says this process held the lock and did the duty, even if
  // individual purges fail and count as 0.
  pass.outcome = RetentionOutcome::kCleaned;
  // The exchange runs only for a lock holder on default windows, so a process that loses the
  // election keeps its one warning for when it wins.
  if (defaulted && !notice_given_.exchange(true)) {
    retention_report(ns_text, windows, now);
  }
  publish(report);

  bool all_known = true;
  std::optional<std::int64_t> orphan_window;
  PurgeCounts& c = pass.counts;
  for (const NamespacePlan& p : plan(windows, &all_known, &orphan_window)) {
    purge_namespace(p, now, &c);
  }
  // Errors without a job cannot be tied to a namespace, so they go only when every namespace's
  // windows are known and none keeps errors for ever. The longest window applies: with 7 and 30
  // days in force, the cutoff is 30 days back.
  if (all_known && orphan_window) {
    c.errors += counted(
        "purge_job_errors", " for errors without a job",
        stores_.history->purge_job_errors(sat_sub(now, *orphan_window),
                                          storage::PurgeScope::unowned()));
  }
  // Topic messages are purged once per pass, outside the namespace plans and windows, with
  // kTopicPurgeLimit passed as the bound.
  c.topic_messages =
      counted("purge_topic_messages", "",
              stores_.topics->purge_topic_messages(now, kTopicPurgeLimit));

  // A pass that purged nothing stays silent.
  if (c.total() > 0) {
    TOVRIN_LOG_INFO(
        kRetentionTarget,
        "auto-cleanup: purged " + std::to_string(c.completed) +
            " completed, " + std::to_string(c.dead) + " dead, " +
            std::to_string(c.errors) + " errors, " +
            std::to_string(c.metrics) + " metrics, " +
            std::to_string(c.logs) + " logs, " +
            std::to_string(c.topic_messages) + " topic messages");
  }
  return pass;
}

// A failure here does not stop the pass, because the holder purges its own namespace by the
// windows in memory, not by the stored record.
void RetentionCleanup::publish(const EffectiveRetention& report) const {
  Status published =
      publish_effective_retention(*stores_.coordination, settings_.ns, report);
  if (!published.ok()) {
    TOVRIN_LOG_STORE_ERROR(*stores_.reach, log::Level::kWarn,
                           kRetentionTarget, published.error(),
                           "publishing the retention windows failed: " +
                               published.error().message());
  }
}

// Returns the own namespace first, then the others whose windows could be determined. all_known
// must arrive as true, since it is only ever cleared here; orphan_window is set on each return
// path.
std::vector<RetentionCleanup::NamespacePlan> RetentionCleanup::plan(
    const RetentionWindows& own, bool* all_known,
    std::optional<std::int64_t>* orphan_window) const {
  std::vector<NamespacePlan> out{{settings_.ns, own}};
  // The longest job-error window seen; absent once one keeps them for ever.
  bool errors_kept = !own.job_errors_ttl_ms;
  std::int64_t longest = own.job_errors_ttl_ms.value_or(0);
  auto note_errors_window = [&](const RetentionWindows& w) {
    if (!w.job_errors_ttl_ms) {
      errors_kept = true;
    } else {
      longest = std::max(longest, *w.job_errors_ttl_ms);
    }
  };

  // The published records, by key.
  auto published = stores_.coordination->list_settings();
  // Without the records, another namespace's explicit windows cannot be told from the defaults, so
  // only the own plan is returned and the purge of errors without a job is ruled out.
  if (!published.ok()) {
    TOVRIN_LOG_STORE_ERROR(*stores_.reach, log::Level::kWarn,
                           kRetentionTarget, published.error(),
                           "reading the published retention windows failed: " +
                               published.error().message());
    *all_known = false;
    *orphan_window = std::nullopt;
    return out;
  }
  // The windows a record holds, re-checked as a configuration would be (a
  // negative window is none); nullopt when it does not parse.
  auto record_windows =
      [&](std::string_view label,
          const std::string& text) -> std::optional<RetentionWindows> {
    auto parsed = json::decode<EffectiveRetention>(text);
    if (!parsed.ok()) {
      TOVRIN_LOG_WARN(kRetentionTarget,
                      "published retention document for " + std::string(label) +
                          " is unparseable: " + parsed.error().detail());
      *all_known = false;
      return std::nullopt;
    }
    // The config argument is present, so the TTL is not consulted and a record with no windows
    // means "keep everything", not the recommended defaults.
    return retention_windows_from_settings(parsed->windows, std::nullopt);
  };

  std::vector<std::optional<std::string>> names;
  // The unnamed namespace is added explicitly when this process runs under a name; otherwise it is
  // already the first plan.
  if (settings_.ns) names.emplace_back(std::nullopt);
  auto found =
      stores_.history->retention_namespaces(kRetentionNamespaceLimit + 1);
  // A failed listing still leaves the own and unnamed namespaces to be planned.
  if (!found.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        *stores_.reach, log::Level::kWarn, kRetentionTarget, found.error(),
        "listing the namespaces to purge failed: " + found.error().message());
    *all_known = false;
  } else {
    // Asking for one more than the limit reveals an overflow without a separate count. The extra
    // names are dropped, and errors without a job then stay for this pass.
    if (found->size() > kRetentionNamespaceLimit) {
      TOVRIN_LOG_WARN(kRetentionTarget,
                      "more than " + std::to_string(kRetentionNamespaceLimit) +
                          " namespaces hold history; purging the first " +
                          std::to_string(kRetentionNamespaceLimit) +
                          " this pass");
      found->resize(kRetentionNamespaceLimit);
      *all_known = false;
    }
    for (std::string& name : *found) {
      if (name != settings_.ns) names.emplace_back(std::move(name));
    }
  }

  // Holds the keys already dealt with, including unparseable ones, so the scan below neither
  // counts nor warns about them twice.
  std::set<std::string> planned_keys{effective_retention_key(settings_.ns)};
  for (std::optional<std::string>& name : names) {
    const std::string key = effective_retention_key(name);
    planned_keys.insert(key);
    auto it = published->find(key);
    // A namespace with history but no record gets the recommended windows. A record that exists
    // but does not parse skips the namespace, so nothing there is deleted on a guess.
    std::optional<RetentionWindows> windows =
        it == published->end()
            ? std::optional(recommended_retention_windows())
            : record_windows(retention_namespace(name), it->second);
    if (!windows) continue;
    note_errors_window(*windows);
    out.push_back(NamespacePlan{std::move(name), *windows});
  }
  // Namespaces that published but hold no rows here may still own errors
  // whose job is gone.
  const std::string_view prefix = kEffectiveRetentionKeyPrefix;
  // The settings are ordered by key, so keys sharing the prefix are adjacent and the scan can stop
  // at the first one without it. These namespaces affect only the orphan window; no plan is added
  // for them.
  for (auto it = published->lower_bound(std::string(prefix));
       it != published->end() && it->first.starts_with(prefix); ++it) {
    if (planned_keys.count(it->first) != 0) continue;
    std::optional<RetentionWindows> windows =
        record_windows(it->first.substr(prefix.size()), it->second);
    if (windows) note_errors_window(*windows);
  }
  *orphan_window =
      errors_kept ? std::nullopt : std::optional<std::int64_t>(longest);
  return out;
}

void RetentionCleanup::purge_namespace(const NamespacePlan& p, std::int64_t now,
                                       PurgeCounts* counts) const {
  const storage::HistoryStore& history = *stores_.history;
  const storage::PurgeScope scope = storage::PurgeScope::in_namespace(p.ns);
  const RetentionWindows& w = p.windows;
  // The holder's own namespace logs a failure as the plain step name.
  const std::string where =
      p.ns == settings_.ns
          ? std::string()
          : " for namespace '" + retention_namespace(p.ns) + "'";
  // Errors first: an error is known to be this namespace's only while its
  // job is, and the archived-job sweep below may take the job.
  if (w.job_errors_ttl_ms) {
    counts->errors += counted(
        "purge_job_errors", where,
        history.purge_job_errors(sat_sub(now, *w.job_errors_ttl_ms), scope));
  }
  // This call and the dead-letter one run even without a window, passing an absent cutoff. The
  // errors, metrics and logs purges are skipped in that case.
  counts->completed += counted("purge_completed_with_ttl", where,
                               history.purge_completed_with_ttl(
                                   cutoff(now, w.archived_jobs_ttl_ms), scope));
  counts->dead += counted(
      "purge_dead_with_ttl", where,
      history.purge_dead_with_ttl(cutoff(now, w.dead_letter_ttl_ms), scope));
  if (w.task_metrics_ttl_ms) {
    counts->metrics += counted(
        "purge_metrics", where,
        history.purge_metrics(sat_sub(now, *w.task_metrics_ttl_ms), scope));
  }
  if (w.task_logs_ttl_ms) {
    counts->logs += counted(
        "purge_task_logs", where,
        history.purge_task_logs(sat_sub(now, *w.task_logs_ttl_ms), scope));
  }
}

// The purge has already run when its result arrives here. A failure is logged and counts as 0, so
// one failing step does not keep the later ones from running.
std::uint64_t RetentionCleanup::counted(
    std::string_view name, std::string_view where,
    const Result<std::uint64_t>& result) const {
  if (result.ok()) return *result;
  TOVRIN_LOG_STORE_ERROR(*stores_.reach, log::Level::kWarn, kRetentionTarget,
                         result.error(),
                         std::string(name) + " failed" + std::string(where) +
                             ": " + result.error().message());
  return 0;
}

}  // namespace tovrin::scheduler
