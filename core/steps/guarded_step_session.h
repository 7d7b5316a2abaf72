// SPDX-License-Identifier: Apache-2.0
// GuardedStepSession: a step session that may be reached from several
// threads (the Python wrapper shares it), serialised by one mutex. A
// session whose operation ended abnormally (an exception escaped the
// sequence or the store midway) may hold a half-advanced sequence, so it
// breaks for good: a sticky flag, checked before every later operation,
// makes each of them fail with "step session is poisoned", and finish()
// does nothing. Returned errors (refusals, storage errors) never break it.
//
// THREAD SAFETY: mu_ guards the session and is held across its store's
// blocking calls; it is the only lock here and is taken with nothing else
// held (the Python wrapper releases the GIL first).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/steps/step_session.h"
#include "core/sync/broken.h"
#include "core/util/thread_annotations.h"

namespace tovrin::steps {

inline constexpr std::string_view kSessionPoisoned = "step session is poisoned";

class GuardedStepSession {
 public:
  explicit GuardedStepSession(StepSession session)
      : session_(std::move(session)) {}
  GuardedStepSession(const GuardedStepSession&) = delete;
  GuardedStepSession& operator=(const GuardedStepSession&) = delete;

  // The session's operations; any thread.
  Result<BegunRun> begin_run(const std::string& name,
                             const std::optional<std::string>& key)
      EXCLUDES(mu_);
  Result<bool> commit(const OpenStep& open, Bytes result) EXCLUDES(mu_);
  Result<SleepResult> sleep(const std::optional<std::string>& name,
                            const std::optional<std::string>& key,
                            std::int64_t wake_at, std::int64_t now_ms)
      EXCLUDES(mu_);
  Result<std::string> run_key() EXCLUDES(mu_);
  Result<std::string> idempotency_key(std::string_view step_key) EXCLUDES(mu_);
  // close_attempt, unless broken. Never fails.
  void finish() EXCLUDES(mu_);

  bool is_broken() const { return broken_.is_broken(); }

 private:
  // Runs `op` on the session unless broken; an exception escaping it
  // breaks the session and is returned as the poisoned error.
  template <class T, class Op>
  Result<T> guarded(Op&& op) EXCLUDES(mu_);

  Mutex mu_;
  StepSession session_ GUARDED_BY(mu_);
  sync::BrokenFlag broken_;
};

}  // namespace tovrin::steps
