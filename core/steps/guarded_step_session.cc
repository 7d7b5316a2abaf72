// SPDX-License-Identifier: Apache-2.0
// The serialised step session and its sticky broken state.
#include "core/steps/guarded_step_session.h"

#include <exception>

#include "core/log.h"

namespace tovrin::steps {

// Runs each operation of a shared step session under one mutex and turns an escaping exception
// into a lasting refusal. The public operations hand a lambda to guarded, which checks the flag,
// calls the session and passes back what it returned, errors included. The call that breaks the
// session logs the reason; it and later ones get the same fixed error. finish takes the lock
// itself, since it has no result to return.
template <class T, class Op>
Result<T> GuardedStepSession::guarded(Op&& op) {
  MutexLock lock(mu_);
  // Checked after taking the lock, so a thread that waited while another broke the session is
  // refused too.
  if (broken_.is_broken()) return CoreError::unavailable(kSessionPoisoned);
  try {
    return op(session_);
  } catch (const std::exception& e) {
    broken_.set(e.what());
  } catch (...) {
    broken_.set("unknown exception");
  }
  TOVRIN_LOG_ERROR(kSessionLogTarget, "step session of job " +
                                          session_.job_id() +
                                          " broke: " + broken_.reason());
  return CoreError::unavailable(kSessionPoisoned);
}

Result<BegunRun> GuardedStepSession::begin_run(
    const std::string& name, const std::optional<std::string>& key) {
  return guarded<BegunRun>([&](StepSession& s) {
    return s.begin_run(name, key);
  });
}

Result<bool> GuardedStepSession::commit(const OpenStep& open, Bytes result) {
  return guarded<bool>([&](StepSession& s) {
    // Moved only when the lambda runs; a broken session leaves the bytes untouched.
    return s.commit(open, std::move(result));
  });
}

Result<SleepResult> GuardedStepSession::sleep(
    const std::optional<std::string>& name,
    const std::optional<std::string>& key, std::int64_t wake_at,
    std::int64_t now_ms) {
  return guarded<SleepResult>([&](StepSession& s) {
    return s.sleep(name, key, wake_at, now_ms);
  });
}

Result<std::string> GuardedStepSession::run_key() {
  return guarded<std::string>(
      [&](StepSession& s) -> Result<std::string> {
        return s.run_key();
      });
}

Result<std::string> GuardedStepSession::idempotency_key(
    std::string_view step_key) {
  return guarded<std::string>(
      [&](StepSession& s) -> Result<std::string> {
        return s.idempotency_key(step_key);
      });
}

void GuardedStepSession::finish() {
  MutexLock lock(mu_);
  // A broken session may be half advanced, so it is not closed.
  if (broken_.is_broken()) return;
  try {
    session_.close_attempt();
  } catch (...) {
    // Closing only logs; a failure to log must not reach the caller, whose
    // side effects already happened.
  }
}

}  // namespace tovrin::steps
