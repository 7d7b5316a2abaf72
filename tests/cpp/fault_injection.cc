// SPDX-License-Identifier: Apache-2.0
// The fault plan's counting, the faulty session's forwarding and the
// faulty Redis command seam.
#include "tests/cpp/fault_injection.h"

#include <utility>

namespace tovrin::testing_util {

namespace {

// Decides, statement by statement, whether a fault is due, and carries that decision to SQL
// sessions and Redis commands. arm() replaces the whole state, on_statement() counts and chooses
// under the mutex, and guarded() or the command seam turns the choice into an error. Quotes are
// stripped from the armed piece once and from the text at each check, so a quoted table name and a
// plain one compare equal.
std::string without_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '`' && c != '"') out.push_back(c);
  }
  return out;
}

}  // namespace

CoreError injected_fault_error() {
  return CoreError::storage("injected fault", /*retryable=*/true);
}

void FaultPlan::arm(FaultSpec spec) {
  MutexLock lock(mu_);
  // Read before the next line moves the spec away, which may leave its text empty.
  needle_ = without_quotes(spec.contains);
  spec_ = std::move(spec);
  seen_ = 0;
  matched_ = 0;
  failed_.clear();
}

void FaultPlan::fail_nth(std::uint64_t n, FaultMode mode) {
  FaultSpec spec;
  spec.nth = n;
  spec.mode = mode;
  arm(std::move(spec));
}

void FaultPlan::fail_nth_matching(std::string_view piece, std::uint64_t n,
                                  FaultMode mode) {
  FaultSpec spec;
  spec.nth = n;
  spec.contains = std::string(piece);
  spec.mode = mode;
  arm(std::move(spec));
}

void FaultPlan::disarm() {
  MutexLock lock(mu_);
  spec_.reset();
}

std::optional<FaultPlan::Injection> FaultPlan::on_statement(
    std::string_view text) {
  MutexLock lock(mu_);
  if (!spec_) return std::nullopt;
  ++seen_;
  // A statement that does not match has been counted as seen but does not advance the count that
  // nth is compared with.
  if (!needle_.empty() &&
      without_quotes(text).find(needle_) == std::string::npos) {
    return std::nullopt;
  }
  ++matched_;
  // With nth 2 and three matches, transient fails the second only, persistent the second and
  // third. An nth of 0 fails nothing when transient, as the count is at least 1 here, and every
  // match when persistent.
  const bool hit = spec_->mode == FaultMode::kTransient
                       ? matched_ == spec_->nth
                       : matched_ >= spec_->nth;
  if (!hit) return std::nullopt;
  failed_.emplace_back(text);
  // The error is copied, since a persistent fault hands it out again.
  return Injection{spec_->timing, spec_->error};
}

bool FaultPlan::armed() const {
  MutexLock lock(mu_);
  return spec_.has_value();
}

std::uint64_t FaultPlan::statements() const {
  MutexLock lock(mu_);
  return seen_;
}

std::uint64_t FaultPlan::injected() const {
  MutexLock lock(mu_);
  return failed_.size();
}

std::vector<std::string> FaultPlan::failed_statements() const {
  MutexLock lock(mu_);
  return failed_;
}

FaultySession::FaultySession(std::unique_ptr<storage::sqlops::Session> inner,
                             std::shared_ptr<FaultPlan> plan)
    : ForwardingSession(std::move(inner)), plan_(std::move(plan)) {}

Result<std::vector<sql::SqlRow>> FaultySession::query(
    const sql::Statement& statement) {
  // The plan's mutex is free again by the time the statement runs, so a slow statement does not
  // hold up other sessions' checks.
  return guarded<Result<std::vector<sql::SqlRow>>>(
      *plan_, statement.text(), [&] { return inner().query(statement); });
}

Result<std::int64_t> FaultySession::execute(const sql::Statement& statement) {
  return guarded<Result<std::int64_t>>(
      *plan_, statement.text(), [&] { return inner().execute(statement); });
}

Status FaultySession::exec(std::string_view sql) {
  return guarded<Status>(*plan_, sql, [&] { return inner().exec(sql); });
}

Status FaultySession::begin(storage::sqlops::TxKind kind) {
  return guarded<Status>(*plan_, "BEGIN", [&] { return inner().begin(kind); });
}

storage::SessionWrapper faulty_sessions(std::shared_ptr<FaultPlan> plan) {
  return [plan = std::move(plan)](
             std::unique_ptr<storage::sqlops::Session> session)
             -> std::unique_ptr<storage::sqlops::Session> {
    // Copies the pointer, so the sessions made by one wrapper count on the same plan and keep it
    // alive.
    return std::make_unique<FaultySession>(std::move(session), plan);
  };
}

storage::redis_backend::CommandSeam faulty_commands(
    std::shared_ptr<FaultPlan> plan) {
  return [plan = std::move(plan)](std::string_view command)
             -> std::optional<storage::redis_backend::CommandFault> {
    std::optional<FaultPlan::Injection> fault = plan->on_statement(command);
    if (!fault) return std::nullopt;
    return storage::redis_backend::CommandFault{
        fault->timing == FaultTiming::kAfter, std::move(fault->error)};
  };
}

}  // namespace tovrin::testing_util
