// SPDX-License-Identifier: Apache-2.0
// The jobs this process started and claimed, each with the exact text it
// wrote. Completion takes a job from here instead of decoding its document
// again when the document it read (under WATCH) is still this text, so a
// job changed since its start (progress, a retry by someone else) is never
// archived from a stale copy: it is decoded instead.
//
// Bounded in entries and in bytes (a job's payload is in its text and in
// its copy): jobs that end another way (failure, retry, timeout) are never
// taken, so a full table is emptied and fills again, and a large job is
// not kept at all. A job missing here only costs the read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/storage/redis_backend/job_docs.h"
#include "core/util/thread_annotations.h"

namespace tovrin::storage::redis_backend {

class StartedJobs {
 public:
  static constexpr std::size_t kCapacity = 4'096;
  static constexpr std::size_t kMaxBytes = 8u << 20;  // of text
  static constexpr std::size_t kMaxJobBytes = 64u << 10;

  void put(const Job& job, std::string text) EXCLUDES(mu_);
  // Removes and answers the entry of each id (none where absent).
  std::vector<std::optional<StoredJob>> take(
      const std::vector<std::string>& ids) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::unordered_map<std::string, StoredJob> jobs_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace tovrin::storage::redis_backend
