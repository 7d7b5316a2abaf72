// SPDX-License-Identifier: Apache-2.0
// The elected retention cleanup: the maintenance duty that deletes history
// past its retention windows (archived jobs, dead letters, job errors, task
// metrics, task logs, expired topic messages). Every worker sharing a store
// runs the duty on its due passes and publishes the windows in force for its
// namespace under "retention:effective:<namespace>"; only the holder of one
// store-wide lock purges, each namespace by that namespace's windows, and
// logs what it removed.
//
// Design
// - Election: "tovrin:retention", owned by the scheduler's claim owner, is
//   extended by its holder on every due pass and never released, so the
//   holder keeps the duty while it keeps coming back within the 300000 ms
//   lifetime; another worker wins only after a lifetime without extension.
// - Windows per namespace: a namespace's windows live in the processes that
//   opened queues in it, so every scheduler publishes its own on each due
//   pass, elected or not (a loser writes that one record and logs nothing
//   else). The holder purges its own namespace by its own windows and every
//   other namespace that holds history (the rows without a namespace being
//   one of their own) by the windows published for it, or by the
//   recommended windows when none were. A namespace whose record does not
//   parse, or whose records cannot be read, is left alone that pass: an
//   unknown policy never deletes.
// - Job errors carry no namespace: an error follows its job, live or
//   archived. Errors whose job is gone go by the longest job-error window of
//   every namespace known that pass (kept when any of them keeps errors for
//   ever, or when some namespace's windows are unknown), so they never go
//   sooner than their own namespace would let them.
// - One lock, not one per namespace: the holder purges every namespace in
//   turn, each sweep in short transactions of its own; a lock per namespace
//   would only let several cleaners write at once, which on SQLite means
//   waiting on the one write lock, and gains nothing elsewhere.
// - No step stops a later one: an election error ends the duty (logged); a
//   publication, listing or purge error is logged and the remaining purges
//   run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/records/retention.h"
#include "core/result.h"
#include "core/storage/coordination_store.h"
#include "core/storage/history_store.h"
#include "core/storage/store_reach.h"
#include "core/storage/topic_store.h"

namespace tovrin::storage {
class Storage;
}  // namespace tovrin::storage

namespace tovrin::scheduler {

class Scheduler;

inline constexpr const char* kRetentionTarget =
    "tovrin_core::scheduler::maintenance";
inline constexpr const char* kRetentionLockName = "tovrin:retention";
inline constexpr std::int64_t kRetentionLockTtlMs = 300'000;
inline constexpr std::int64_t kTopicPurgeLimit = 10'000;
// At most this many namespaces are listed per pass: past it the smallest
// are purged, a warning is logged, and errors whose job is gone wait.
inline constexpr std::size_t kRetentionNamespaceLimit = 1000;

// One optional window (ms) per history table, absent = kept for ever; the
// same record the queue is configured with.
using RetentionWindows = RetentionConfig;

// The recommended windows taken when a queue has neither a retention
// configuration nor a result TTL: archived jobs 7 days, dead letters 30,
// task logs 3, task metrics 7, job errors 7.
RetentionWindows recommended_retention_windows();

// The windows in force. With a configuration: each configured window that
// is not negative (an empty configuration turns retention off). Else with a
// result TTL: all five equal to it, or all absent when it is negative.
// Else the recommended windows. Cannot fail.
RetentionWindows retention_windows_from_settings(
    const std::optional<RetentionConfig>& config,
    std::optional<std::int64_t> result_ttl_ms);

// True when neither a configuration nor a result TTL is given, so the
// recommended windows apply (the report's `defaulted`). Cannot fail.
inline bool retention_defaulted(const std::optional<RetentionConfig>& config,
                                std::optional<std::int64_t> result_ttl_ms) {
  return !config && !result_ttl_ms;
}

// Writes `report` as compact JSON under effective_retention_key(ns).
// Returns the settings store's error, if any.
Status publish_effective_retention(const storage::CoordinationStore& store,
                                   const std::optional<std::string>& ns,
                                   const EffectiveRetention& report);

// A window as the warning shows it: whole days "7d", else whole hours
// "5h", else whole minutes "2m", else "1500ms" when not whole seconds,
// else "2s". 0 is "0d". Cannot fail.
std::string retention_duration_text(std::int64_t window_ms);
// An instant as RFC 3339 in UTC with a "+00:00" offset and ".mmm" only
// when the milliseconds are not 0; years outside 0..9999 carry a sign. An
// instant outside the years -262144..262143 is written "<ms>ms".
std::string retention_cutoff_text(std::int64_t unix_ms);
// The warning logged when the recommended windows apply: the headline for
// `ns`, then one line per present window (archived jobs, dead letters,
// task metrics, job errors, task logs) with its cutoff now - window.
std::string retention_warning(std::string_view ns,
                              const RetentionWindows& windows,
                              std::int64_t now);
// Logs retention_warning(...) as one record at warning level.
void retention_report(std::string_view ns, const RetentionWindows& windows,
                      std::int64_t now);

// The storage roles the cleanup uses, each a handle on the same backend.
struct RetentionStores {
  std::shared_ptr<const storage::CoordinationStore> coordination;
  std::shared_ptr<const storage::HistoryStore> history;
  std::shared_ptr<const storage::TopicStore> topics;
  // Where an unavailable store is told; none: errors at their own level.
  std::shared_ptr<storage::StoreReach> reach;

  static RetentionStores of(const storage::Storage& storage);
};

// What the cleanup takes from its scheduler.
struct RetentionSettings {
  // The queue's retention configuration; absent when it was opened without.
  std::optional<RetentionConfig> retention;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> ns;
  // The lock owner: the scheduler's claim owner.
  std::string owner;
  // Due every `cleanup_interval` passes of run_if_due() (see there).
  std::uint32_t cleanup_interval = 1200;

  // The scheduler's retention, result TTL, namespace, claim owner and
  // cleanup interval. Cannot fail.
  static RetentionSettings of(const Scheduler& scheduler);
};

// Rows or entries each purge deleted; a failed purge counts 0.
struct PurgeCounts {
  std::uint64_t completed = 0;
  std::uint64_t dead = 0;
  std::uint64_t errors = 0;
  std::uint64_t metrics = 0;
  std::uint64_t logs = 0;
  std::uint64_t topic_messages = 0;

  std::uint64_t total() const {
    return completed + dead + errors + metrics + logs + topic_messages;
  }
  bool operator==(const PurgeCounts&) const = default;
};

enum class RetentionOutcome {
  kNotDue,          // run_if_due() only: not this pass
  kElectionFailed,  // the lock could not be read or taken (logged)
  kNotElected,      // another owner holds the lock
  kCleaned,         // this owner held the lock and ran the purges
};

struct RetentionPass {
  RetentionOutcome outcome = RetentionOutcome::kNotDue;
  PurgeCounts counts;
};

// The cleanup duty of one scheduler. Calls come from one thread, the tick
// thread that runs the maintenance pass; the object keeps only its pass
// counter and the once-only retention warning latch.
class RetentionCleanup {
 public:
  // A null clock reads the system wall clock. Cannot fail.
  RetentionCleanup(RetentionStores stores, RetentionSettings settings,
                   std::shared_ptr<const Clock> clock = nullptr);
  RetentionCleanup(const RetentionCleanup&) = delete;
  RetentionCleanup& operator=(const RetentionCleanup&) = delete;

  // Counts one maintenance pass (the counter wraps at 2^32) and runs the
  // duty when the count is a multiple of the cleanup interval (with an
  // interval of 0 only when the counter wraps to 0). True when this pass
  // won the election and ran the purges. Errors are logged, never returned.
  bool run_if_due();
  // The duty itself, whatever the counter: election, windows, publication
  // (elected or not), then for the holder only: the warning (first winning
  // pass only, when the recommended windows apply), the purges of every
  // namespace, the errors no job owns, the topic messages, and the summary.
  RetentionPass run();
  // Releases the lock when this owner holds it, so that the next worker
  // cleans without waiting out its lifetime (a stopping worker's last
  // write). A failure is logged; cannot fail.
  void resign() const;

  const RetentionSettings& settings() const { return settings_; }

 private:
  // One namespace to purge and the windows it is purged by.
  struct NamespacePlan {
    std::optional<std::string> ns;
    RetentionWindows windows;
  };

  // Writes this scheduler's record; a failure is logged. Cannot fail.
  void publish(const EffectiveRetention& report) const;
  // The namespaces to purge this pass, this scheduler's own first with
  // `own`. Sets *all_known to false when some namespace's windows could not
  // be learnt (listing failed, a record did not parse, too many); fills
  // *orphan_window with the longest job-error window of every namespace
  // known (absent when one keeps errors for ever).
  std::vector<NamespacePlan> plan(
      const RetentionWindows& own, bool* all_known,
      std::optional<std::int64_t>* orphan_window) const;
  // The five window purges of one namespace, job errors first, added to
  // *counts.
  void purge_namespace(const NamespacePlan& plan, std::int64_t now,
                       PurgeCounts* counts) const;
  // The count of one purge: its result, or 0 after logging
  // "<name> failed<where>: <error>".
  std::uint64_t counted(std::string_view name, std::string_view where,
                        const Result<std::uint64_t>& result) const;

  const RetentionStores stores_;
  const RetentionSettings settings_;
  const std::shared_ptr<const Clock> clock_;
  std::uint32_t passes_ = 0;
  // The scheduler's retention_notice latch: the warning is logged once.
  std::atomic<bool> notice_given_{false};
};

}  // namespace tovrin::scheduler
