// SPDX-License-Identifier: Apache-2.0
// Cancels waiting for a job that is between the buffer and a child.
#include "core/worker/prefork/pending_cancels.h"

#include <algorithm>

namespace tovrin::worker::prefork {

// Scans from the front and stops at the first note still fresh, so the cost is only what has
// expired.
void PendingCancels::drop_expired(MonoTime now) {
  // The bound is inclusive: a note made at 0 ms still counts at 999 ms and is gone at 1000 ms.
  while (!notes_.empty() && notes_.front().at + kPendingCancelTtl <= now) {
    notes_.pop_front();
  }
}

void PendingCancels::note(const std::string& job_id) {
  const MonoTime now = std::chrono::steady_clock::now();
  MutexLock lock(mu_);
  drop_expired(now);
  // With 256 unexpired notes, the oldest gives way to the new one.
  if (notes_.size() >= kMaxPendingCancels) notes_.pop_front();
  notes_.push_back(Note{job_id, now});
}

bool PendingCancels::take(const std::string& job_id) {
  const MonoTime now = std::chrono::steady_clock::now();
  MutexLock lock(mu_);
  drop_expired(now);
  auto it = std::find_if(notes_.begin(), notes_.end(),
                         [&](const Note& n) { return n.job_id == job_id; });
  if (it == notes_.end()) return false;
  // Erases one note only: an id noted twice can be taken twice.
  notes_.erase(it);
  return true;
}

std::size_t PendingCancels::size() {
  const MonoTime now = std::chrono::steady_clock::now();
  MutexLock lock(mu_);
  drop_expired(now);
  return notes_.size();
}

}  // namespace tovrin::worker::prefork
