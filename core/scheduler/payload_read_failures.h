// SPDX-License-Identifier: Apache-2.0
// The large jobs whose payload this worker could not read lately, each with
// how many of its reads failed in a row. A job whose read failed goes back
// to Pending for longer each time, and one whose reads keep failing for a
// reason of its own (not an outage of the store, not a stop) is ended as a
// job that cannot run instead of being claimed and read for ever.
//
// Small and bounded: at most kMaxTracked jobs, the one whose last failure
// is oldest forgotten first (a job another worker took on meanwhile, or
// one that ended elsewhere, is never heard of again here).
//
// THREAD SAFETY: mu_ guards the table; it is a leaf (nothing is called
// with it held). Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/util/thread_annotations.h"

namespace tovrin::scheduler {

// Failed reads in a row, outside an outage, after which a job is ended.
inline constexpr std::uint32_t kPayloadReadsBeforeGivingUp = 5;

class PayloadReadFailures {
 public:
  static constexpr std::size_t kMaxTracked = 256;

  struct Tally {
    std::uint32_t in_row = 0;   // failed reads in a row
    std::uint32_t counted = 0;  // of those, the ones outside an outage
  };

  // A read of `job_id` failed at `now_ms` (a steady clock); `counts`: not
  // during an outage of the store or a stop. The job's tally after it.
  // Cannot fail.
  Tally failed(const std::string& job_id, bool counts, std::int64_t now_ms)
      EXCLUDES(mu_);
  // The job read fine, or left this worker: its tally goes. Cannot fail.
  void forget(const std::string& job_id) EXCLUDES(mu_);
  std::size_t size() const EXCLUDES(mu_);

  // How long a job whose read has just failed for the `in_row`-th time in
  // a row (>= 1) waits before it is due again: doubling from 0.5 s, at
  // most a minute. Cannot fail.
  static std::int64_t delay_ms(std::uint32_t in_row);

 private:
  struct Entry {
    Tally tally;
    std::int64_t last_ms = 0;
  };
  mutable Mutex mu_;
  std::unordered_map<std::string, Entry> jobs_ GUARDED_BY(mu_);
};

}  // namespace tovrin::scheduler
