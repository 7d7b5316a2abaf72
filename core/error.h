// SPDX-License-Identifier: Apache-2.0
// The one error type of the queue core. Every fallible operation returns a
// Result<T> carrying either its value or a CoreError; the error's message text
// is all that leaves the core (Python raises it, background duties log it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin {

// Variants in their fixed order; the message templates live in error.cc.
enum class ErrorKind : std::uint8_t {
  kStorage = 0,
  kConnectionPool,
  kRedis,
  kJson,
  kJobNotFound,
  kTaskNotRegistered,
  kSerialization,
  kWorker,
  kScheduler,
  kRateLimited,
  kQueueFull,
  kTimedOut,
  kConfig,
  kDependencyNotFound,
  kLockNotAcquired,
  kSettingContended,
  kContractTooOld,
  kClaimLost,
  kStepDivergence,
  kStepSequenceChanged,
  kStepLimit,
  // A message that is its own text alone ("progress must be between 0 and
  // 100").
  kPlain,
  // Another writer kept taking the unique key between our lookup and our
  // insert, across every retry; the message is "<what>: unique key
  // contended across retries".
  kUniqueContended,
  // A resource the caller needs cannot be reached or read right now (a step
  // snapshot that does not decode, a step session that broke); the message
  // is its own text alone.
  kUnavailable,
  // The operation was refused for good; retrying cannot help (a step
  // commit the scheduler refused as permanent). The message is its own
  // text alone.
  kPermanent,
};

// What a storage engine said, as its error translator classified it: the
// callers that react to one case (an insert racing for a unique key, a busy
// database) test this instead of the engine's text.
enum class StorageCause : std::uint8_t {
  kOther = 0,
  kUniqueViolation,  // a row refused by a unique index or primary key
  kBusy,             // lock contention: the write lock, a deadlock, serialization
  kConnection,       // the connection failed or was lost
  kUnavailable,      // the store cannot take the operation for now: out of
                     // space, an I/O failure, out of memory, the server
                     // shutting down or starting up
  kOutcomeUnknown,   // the request went out and its answer never came: it
                     // may have been applied (not transient: repeating it
                     // may apply it twice)
  kNoReply,          // a call that changes nothing stored got no whole
                     // answer within its bound (the server, or something
                     // between, holds it back): retryable, and no sign of
                     // an outage by itself, since the store may answer
                     // every other call
};

// What a durable-step sequence recorded against what the running code asks
// for; the step layer composes the four descriptions.
struct StepSequenceChange {
  std::string job_id;
  std::uint64_t position = 0;
  std::string recorded;
  std::string running;
  std::string was;
  std::string now;
};

// An error value: its variant, its fully formatted message and, for errors
// of a lower layer, whether retrying the operation may succeed. Creating or
// formatting one never fails and never touches storage.
class CoreError {
 public:
  // Lower layers. `detail` is that layer's own text (never a password).
  static CoreError storage(std::string detail, bool retryable = false);
  // A storage error with its engine's classification; busy and lost
  // connections and replies that never came are retryable.
  static CoreError storage(std::string detail, StorageCause cause);
  static CoreError connection_pool(std::string detail, bool retryable = true);
  static CoreError redis(std::string detail, bool retryable = false);
  // A redis error with its client's classification (kOutcomeUnknown, or
  // kNoReply, which is retryable).
  static CoreError redis(std::string detail, StorageCause cause);
  static CoreError json(std::string detail);

  static CoreError job_not_found(std::string_view id);
  static CoreError task_not_registered(std::string_view name);
  static CoreError serialization(std::string_view text);
  static CoreError worker(std::string_view text);
  static CoreError scheduler(std::string_view text);
  static CoreError rate_limited(std::string_view what);
  static CoreError queue_full(std::string_view queue, std::int64_t pending,
                              std::int64_t cap);
  static CoreError timed_out(std::string_view text);
  static CoreError config(std::string_view text);
  static CoreError dependency_not_found(std::string_view id);
  static CoreError lock_not_acquired(std::string_view name);
  static CoreError setting_contended(std::string_view key);
  static CoreError contract_too_old(std::uint32_t required,
                                    std::uint32_t spoken);
  static CoreError claim_lost(std::string_view job_id);
  static CoreError step_divergence(std::string_view job_id,
                                   std::int32_t position,
                                   std::string_view expected,
                                   std::string_view found);
  static CoreError step_sequence_changed(const StepSequenceChange& change);
  static CoreError step_limit(std::string_view step, std::string_view limit,
                              std::uint64_t value, std::uint64_t max);
  static CoreError plain(std::string_view text);
  // A plain message that may succeed when repeated (a connection that could
  // not be opened).
  static CoreError plain(std::string_view text, bool retryable);
  static CoreError unique_contended(std::string_view what);
  static CoreError unavailable(std::string_view text);
  static CoreError permanent(std::string_view text);

  ErrorKind kind() const { return kind_; }
  // The full message, e.g. "job not found: 0191...".
  const std::string& message() const { return message_; }
  // For variants 0 to 3: the lower layer's text without the prefix.
  const std::string& detail() const { return detail_; }
  bool retryable() const { return retryable_; }
  StorageCause cause() const { return cause_; }
  bool is_unique_violation() const {
    return cause_ == StorageCause::kUniqueViolation;
  }
  // The store may have applied the operation although it failed (its
  // answer was lost). Only a write fenced by its claim, or one that is the
  // same when applied twice, may be repeated then.
  bool outcome_unknown() const {
    return cause_ == StorageCause::kOutcomeUnknown;
  }
  // The store refused the operation for now (out of space, restarting,
  // overloaded, out of reach): the same operation may succeed later. A
  // refusal of the values themselves or of the caller's right to write
  // (a constraint, a lost claim) is not transient.
  bool is_transient() const;
  // A write fenced by its claim may be written again after this failure:
  // the store refused it for now, or its answer was lost (the fence makes
  // a repeat of an applied write change nothing). Any other failure will
  // not change by repeating the write.
  bool fenced_write_may_repeat() const {
    return is_transient() || outcome_unknown();
  }

  bool is(ErrorKind k) const { return kind_ == k; }
  bool is_storage() const { return kind_ == ErrorKind::kStorage; }
  bool is_json() const { return kind_ == ErrorKind::kJson; }
  bool is_not_found() const { return kind_ == ErrorKind::kJobNotFound; }
  bool is_claim_lost() const { return kind_ == ErrorKind::kClaimLost; }

 private:
  CoreError(ErrorKind kind, std::string message, std::string detail = {},
            bool retryable = false)
      : kind_(kind),
        retryable_(retryable),
        message_(std::move(message)),
        detail_(std::move(detail)) {}

  ErrorKind kind_;
  bool retryable_;
  StorageCause cause_ = StorageCause::kOther;
  std::string message_;
  std::string detail_;
};

// Class of a failed attempt as the worker protocol carries it.
enum class FailureKind : std::uint8_t {
  kRetryable = 0,
  kPermanent = 1,
  kSuperseded = 2,
};

// "retryable", "permanent", "superseded".
std::string_view failure_kind_name(FailureKind kind);

}  // namespace tovrin
