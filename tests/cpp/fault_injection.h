// SPDX-License-Identifier: Apache-2.0
// Fault injection at the storage seams: the SQL session and the Redis
// command. A FaultPlan says which statement fails: the N-th one counted
// from arming, or the N-th whose text contains a given piece, once
// (transient) or from then on (persistent), before it runs or after it ran
// (its outcome lost), with a chosen error. A FaultySession wraps an
// engine's session and consults the plan before and after every statement
// it forwards; faulty_sessions() is the session wrapper to open an SQL
// backend with (OpenOptions::wrap_session), and faulty_commands() the
// command seam to open a Redis backend with (OpenOptions::redis_seam), so
// every pooled connection of that backend answers to one plan.
//
// What counts as a statement: on SQL, every query(), execute() and exec()
// (SAVEPOINT, COMMIT, ROLLBACK, PostgreSQL's SET search_path at checkout)
// and every begin(), whose text is "BEGIN" whatever form the engine uses;
// on Redis, every command sent, each command of a pipeline or of a
// MULTI/EXEC (MULTI and EXEC included) on its own, with the text of
// redis_backend::command_text() ("SET tovrin:job:abc", "EVALSHA <sha>").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/storage/sql/forwarding_session.h"
#include "core/storage/storage.h"
#include "core/util/thread_annotations.h"

namespace tovrin::testing_util {

enum class FaultMode : std::uint8_t {
  kTransient,   // only the chosen statement fails
  kPersistent,  // the chosen statement and every matching one after it
};

enum class FaultTiming : std::uint8_t {
  kBefore,  // the statement does not run; the error is its answer
  kAfter,   // the statement runs, then its answer is replaced by the error
};

// The default injected error: a storage error marked retryable, as a busy
// database or a lost connection would be.
CoreError injected_fault_error();

struct FaultSpec {
  // 1 is the first matching statement after arming.
  std::uint64_t nth = 1;
  // Empty: every statement matches. Otherwise a piece of the statement's
  // text; quotes (` and ") are ignored on both sides, so "UPDATE jobs"
  // matches either dialect's text.
  std::string contains;
  FaultMode mode = FaultMode::kTransient;
  FaultTiming timing = FaultTiming::kBefore;
  CoreError error = injected_fault_error();
};

// Thread-safe: the sessions of one pool consult one plan from any thread.
// A new plan is disarmed: no statement fails, none is counted.
class FaultPlan {
 public:
  // One fault to inject; the counts start afresh.
  void arm(FaultSpec spec) EXCLUDES(mu_);
  // Fails the n-th statement from now.
  void fail_nth(std::uint64_t n, FaultMode mode = FaultMode::kTransient)
      EXCLUDES(mu_);
  // Fails the n-th statement from now whose text contains `piece`.
  void fail_nth_matching(std::string_view piece, std::uint64_t n,
                         FaultMode mode = FaultMode::kTransient) EXCLUDES(mu_);
  // No more faults; the counts stay readable until the next arm().
  void disarm() EXCLUDES(mu_);

  // What a session does with one statement about to run: nothing (none),
  // or fail it with the returned error at the returned timing. Counts the
  // statement while armed.
  struct Injection {
    FaultTiming timing;
    CoreError error;
  };
  std::optional<Injection> on_statement(std::string_view text) EXCLUDES(mu_);

  bool armed() const EXCLUDES(mu_);
  // Statements seen while armed, since the last arm().
  std::uint64_t statements() const EXCLUDES(mu_);
  // Faults injected since the last arm().
  std::uint64_t injected() const EXCLUDES(mu_);
  // The texts of the statements that were failed, in order.
  std::vector<std::string> failed_statements() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::optional<FaultSpec> spec_ GUARDED_BY(mu_);
  std::string needle_ GUARDED_BY(mu_);  // spec_->contains without quotes
  std::uint64_t seen_ GUARDED_BY(mu_) = 0;
  std::uint64_t matched_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> failed_ GUARDED_BY(mu_);
};

// Runs `run` (returning a Result) unless the plan fails the step named
// `text` first; replaces its answer when the plan fails it after.
template <class R, class Run>
R guarded(FaultPlan& plan, std::string_view text, Run&& run) {
  std::optional<FaultPlan::Injection> fault = plan.on_statement(text);
  if (!fault) return run();
  if (fault->timing == FaultTiming::kBefore) return R(std::move(fault->error));
  R answer = run();
  answer.ignore_error();  // the outcome is lost on purpose
  return R(std::move(fault->error));
}

// An engine session under a plan. Owned by the engine's pool like the
// session it wraps; used by one thread at a time.
class FaultySession final : public storage::sqlops::ForwardingSession {
 public:
  FaultySession(std::unique_ptr<storage::sqlops::Session> inner,
                std::shared_ptr<FaultPlan> plan);

  Result<std::vector<sql::SqlRow>> query(
      const sql::Statement& statement) override;
  Result<std::int64_t> execute(const sql::Statement& statement) override;
  Status exec(std::string_view sql) override;
  Status begin(storage::sqlops::TxKind kind) override;

 private:
  std::shared_ptr<FaultPlan> plan_;
};

// The session wrapper that puts every session of a backend under `plan`.
storage::SessionWrapper faulty_sessions(std::shared_ptr<FaultPlan> plan);

// The command seam that puts every command of a Redis backend under `plan`.
storage::redis_backend::CommandSeam faulty_commands(
    std::shared_ptr<FaultPlan> plan);

}  // namespace tovrin::testing_util
