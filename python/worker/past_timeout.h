// SPDX-License-Identifier: Apache-2.0
// Whether an attempt ran past its job's timeout, so that the timeout sweep
// may have failed the job meanwhile. A pool that reports such a success
// marks it (JobSuccess::past_timeout) and leaves its line to the result
// handler, which knows whether it came too late: threads and coroutines
// alike.
//
// CoroutineDeadlines keeps what that needs of each coroutine job in flight,
// from its submission (the pool knows the job) to its report (the
// asynchronous executor's PyResultSender knows only the job's id and lease).
//
// THREAD SAFETY: mu_ guards the table; nothing else is taken under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/job.h"
#include "core/util/thread_annotations.h"

namespace tovrin::py::worker {

// Whether an attempt that took `wall_time_ns` from its body's start ran
// past its timeout: the sweep counts from there too. No timeout: never.
// Cannot fail.
bool ran_past_timeout(std::int64_t timeout_ms, std::int64_t wall_time_ns);

class CoroutineDeadlines {
 public:
  // The job is handed to the asynchronous executor under `lease`.
  void submitted(const Job& job, const std::optional<std::string>& lease)
      EXCLUDES(mu_);
  // Whether its attempt under `lease` ran past its job's timeout; false
  // for an attempt not submitted here.
  bool past_timeout(const std::string& job_id,
                    const std::optional<std::string>& lease,
                    std::int64_t wall_time_ns) const EXCLUDES(mu_);
  // Its attempt under `lease` was reported (or, its submission failed,
  // never will be): forgets it. Other attempts of the job stay: an attempt
  // failed by the sweep may still run when the next one is submitted.
  void reported(const std::string& job_id,
                const std::optional<std::string>& lease) EXCLUDES(mu_);

 private:
  // The job id, a NUL and the lease (ids and leases hold no NUL).
  static std::string key_of(const std::string& job_id,
                            const std::optional<std::string>& lease);

  mutable Mutex mu_;
  // key -> the job's timeout in ms
  std::unordered_map<std::string, std::int64_t> attempts_ GUARDED_BY(mu_);
};

}  // namespace tovrin::py::worker
