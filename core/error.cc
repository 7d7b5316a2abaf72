// SPDX-License-Identifier: Apache-2.0
// Message texts of CoreError. These texts are what Python users see as
// exception messages, so they are fixed word for word.
#include "core/error.h"

#include <string>

namespace tovrin {

namespace {

// Reserves the joined length first, so the two appends need no further allocation. The result owns
// its text and may outlive both views.
std::string cat(std::string_view prefix, std::string_view text) {
  std::string out;
  out.reserve(prefix.size() + text.size());
  out.append(prefix).append(text);
  return out;
}

}  // namespace

CoreError CoreError::storage(std::string detail, bool retryable) {
  // The message is built in its own statement because the constructor call moves `detail` away.
  // Argument order is unspecified, so building it inside that call could read an emptied string.
  std::string message = cat("storage error: ", detail);
  return CoreError(ErrorKind::kStorage, std::move(message), std::move(detail),
                   retryable);
}

// Derives the retry flag from the cause. kUnavailable leaves the flag false, yet is_transient()
// still accepts it by looking at the cause. kOutcomeUnknown passes neither test, so only
// fenced_write_may_repeat() lets such a write be repeated.
CoreError CoreError::storage(std::string detail, StorageCause cause) {
  const bool retryable = cause == StorageCause::kBusy ||
                         cause == StorageCause::kConnection ||
                         cause == StorageCause::kNoReply;
  // A bool argument selects the other overload, which formats the text. That overload leaves
  // cause_ at kOther, so the cause has to be set afterwards.
  CoreError error = storage(std::move(detail), retryable);
  error.cause_ = cause;
  return error;
}

CoreError CoreError::connection_pool(std::string detail, bool retryable) {
  std::string message = cat("connection pool error: ", detail);
  return CoreError(ErrorKind::kConnectionPool, std::move(message), std::move(detail),
                   retryable);
}

CoreError CoreError::redis(std::string detail, bool retryable) {
  std::string message = cat("redis error: ", detail);
  return CoreError(ErrorKind::kRedis, std::move(message), std::move(detail),
                   retryable);
}

CoreError CoreError::redis(std::string detail, StorageCause cause) {
  // Only kNoReply makes a redis error retryable. kBusy or kConnection would leave the flag false
  // here, unlike in the storage overload.
  CoreError error =
      redis(std::move(detail), cause == StorageCause::kNoReply);
  error.cause_ = cause;
  return error;
}

CoreError CoreError::json(std::string detail) {
  std::string message = cat("json error: ", detail);
  return CoreError(ErrorKind::kJson, std::move(message), std::move(detail));
}

// Unlike the factories above, this one passes no separate detail, so detail() is empty and the
// caller's text is found only inside message().
CoreError CoreError::job_not_found(std::string_view id) {
  return CoreError(ErrorKind::kJobNotFound, cat("job not found: ", id));
}

CoreError CoreError::task_not_registered(std::string_view name) {
  return CoreError(ErrorKind::kTaskNotRegistered,
                   cat("task not registered: ", name));
}

CoreError CoreError::serialization(std::string_view text) {
  return CoreError(ErrorKind::kSerialization,
                   cat("serialization error: ", text));
}

CoreError CoreError::worker(std::string_view text) {
  return CoreError(ErrorKind::kWorker, cat("worker error: ", text));
}

CoreError CoreError::scheduler(std::string_view text) {
  return CoreError(ErrorKind::kScheduler, cat("scheduler error: ", text));
}

CoreError CoreError::rate_limited(std::string_view what) {
  return CoreError(ErrorKind::kRateLimited,
                   cat("rate limit exceeded for: ", what));
}

// Only formats; the comparison is the caller's work. Queue "mail" with 100 pending and a cap of
// 100 gives "queue 'mail' is full: 100 pending >= max_pending 100".
CoreError CoreError::queue_full(std::string_view queue, std::int64_t pending,
                                std::int64_t cap) {
  std::string m = "queue '";
  m.append(queue)
      .append("' is full: ")
      .append(std::to_string(pending))
      .append(" pending >= max_pending ")
      .append(std::to_string(cap));
  return CoreError(ErrorKind::kQueueFull, std::move(m));
}

CoreError CoreError::timed_out(std::string_view text) {
  return CoreError(ErrorKind::kTimedOut, cat("job timed out: ", text));
}

CoreError CoreError::config(std::string_view text) {
  return CoreError(ErrorKind::kConfig, cat("config error: ", text));
}

CoreError CoreError::dependency_not_found(std::string_view id) {
  return CoreError(ErrorKind::kDependencyNotFound,
                   cat("dependency not found: ", id));
}

CoreError CoreError::lock_not_acquired(std::string_view name) {
  return CoreError(ErrorKind::kLockNotAcquired,
                   cat("lock not acquired: ", name));
}

CoreError CoreError::setting_contended(std::string_view key) {
  std::string m = "setting '";
  m.append(key).append("' was changed by another writer on every attempt");
  return CoreError(ErrorKind::kSettingContended, std::move(m));
}

// Both numbers have the same type, so swapping them compiles and reverses the meaning. required=5
// and spoken=4 reads "storage requires contract 5, but this build speaks contract 4".
CoreError CoreError::contract_too_old(std::uint32_t required,
                                      std::uint32_t spoken) {
  // Ten spaces after the colon: the text is matched by operators' tooling.
  std::string m = "storage requires contract ";
  m.append(std::to_string(required))
      .append(", but this build speaks contract ")
      .append(std::to_string(spoken))
      .append(
          ":          upgrade this process, or lower the floor from one that "
          "is already current");
  return CoreError(ErrorKind::kContractTooOld, std::move(m));
}

CoreError CoreError::claim_lost(std::string_view job_id) {
  return CoreError(ErrorKind::kClaimLost,
                   cat("execution claim lost for job ", job_id));
}

// `expected` and `found` are both views, so the compiler won't catch a swap; the order of the
// arguments decides which side the message blames.
CoreError CoreError::step_divergence(std::string_view job_id,
                                     std::int32_t position,
                                     std::string_view expected,
                                     std::string_view found) {
  std::string m = "step divergence on job ";
  m.append(job_id)
      .append(" at position ")
      .append(std::to_string(position))
      .append(": expected ")
      .append(expected)
      .append(", found ")
      .append(found);
  return CoreError(ErrorKind::kStepDivergence, std::move(m));
}

// The position is rendered once and used twice, so the headline and the "step N was" line agree.
// The extra space after "running:" aligns its value with the one after "recorded:".
CoreError CoreError::step_sequence_changed(const StepSequenceChange& c) {
  const std::string pos = std::to_string(c.position);
  std::string m = "step sequence changed for job ";
  m.append(c.job_id).append(" at position ").append(pos);
  m.append("\n  recorded: ").append(c.recorded);
  m.append("\n  running:  ").append(c.running);
  m.append("\n  step ").append(pos).append(" was ").append(c.was);
  m.append(", now ").append(c.now);
  m.append(
      "\nA memoized result would answer a different question than the step "
      "asking for it. Drain or dead-letter this task's in-flight jobs before "
      "deploying a change to its step sequence.");
  return CoreError(ErrorKind::kStepSequenceChanged, std::move(m));
}

// The limit itself is still allowed, as the ">" in the text implies: step "fetch", limit "size",
// value 300 and max 256 give "step 'fetch' exceeds the size limit: 300 > 256".
CoreError CoreError::step_limit(std::string_view step, std::string_view limit,
                                std::uint64_t value, std::uint64_t max) {
  std::string m = "step '";
  m.append(step)
      .append("' exceeds the ")
      .append(limit)
      .append(" limit: ")
      .append(std::to_string(value))
      .append(" > ")
      .append(std::to_string(max));
  return CoreError(ErrorKind::kStepLimit, std::move(m));
}

CoreError CoreError::plain(std::string_view text) {
  return CoreError(ErrorKind::kPlain, std::string(text));
}

// The empty third argument keeps detail() empty while reaching the retry flag, which
// is_transient() honours for plain errors.
CoreError CoreError::plain(std::string_view text, bool retryable) {
  return CoreError(ErrorKind::kPlain, std::string(text), {}, retryable);
}

bool CoreError::is_transient() const {
  switch (kind_) {
    case ErrorKind::kStorage:
      // Both halves are needed: a storage error built from kUnavailable has a false retry flag,
      // and one built with the bool overload has no cause beyond kOther.
      return retryable_ || cause_ == StorageCause::kUnavailable;
    case ErrorKind::kConnectionPool:
      // The retry flag is not consulted here, so a pool error created with retryable=false still
      // counts as transient.
      return true;
    case ErrorKind::kRedis:
    case ErrorKind::kPlain:
      // For these two kinds the cause plays no part: a redis error carrying kUnavailable is not
      // transient, because its factory left the flag false.
      return retryable_;
    default:
      // All remaining kinds land here, ErrorKind::kUnavailable included. A kind added to the enum
      // is also reported as not transient until it gets a case of its own.
      return false;
  }
}

// The caller's text comes first here, with the fixed words as the suffix.
CoreError CoreError::unique_contended(std::string_view what) {
  return CoreError(ErrorKind::kUniqueContended,
                   cat(what, ": unique key contended across retries"));
}

CoreError CoreError::unavailable(std::string_view text) {
  return CoreError(ErrorKind::kUnavailable, std::string(text));
}

CoreError CoreError::permanent(std::string_view text) {
  return CoreError(ErrorKind::kPermanent, std::string(text));
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::kRetryable:
      return "retryable";
    case FailureKind::kPermanent:
      return "permanent";
    case FailureKind::kSuperseded:
      return "superseded";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer; it
  // reads as retryable. Having no default above lets compilers warn when a new enumerator lacks a
  // case.
  return "retryable";
}

}  // namespace tovrin
