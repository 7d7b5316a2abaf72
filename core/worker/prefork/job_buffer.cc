// SPDX-License-Identifier: Apache-2.0
// The prefork pool's buffer of jobs waiting for a free child.
#include "core/worker/prefork/job_buffer.h"

#include <algorithm>
#include <utility>

#include "core/util/test_duration.h"

namespace tovrin::worker::prefork {

namespace {

// Queues jobs in arrival order, under one mutex, until a child is free or their time to be given
// back comes. Dispatch takes from the front, while the take functions pull out jobs that are due,
// surplus or named by id. Removed jobs are returned to the caller, which deals with them after the
// lock is released.
util::TestDuration max_wait_override;

}  // namespace

std::chrono::milliseconds max_buffered_wait() {
  return max_wait_override.or_built_in(kMaxBufferedWait);
}

void TEST_set_max_buffered_wait_ms(std::int64_t ms) {
  max_wait_override.set(ms);
}

// A timeout of 2000 ms allows a wait of 500 ms, or the general limit if that is shorter. Timeouts
// of 1 to 3 ms divide to 0, so such a job is due on arrival.
MonoTime give_back_after(MonoTime arrived, std::int64_t timeout_ms) {
  std::chrono::milliseconds wait = max_buffered_wait();
  if (timeout_ms > 0) {
    wait = std::min(wait, std::chrono::milliseconds(timeout_ms / 4));
  }
  return arrived + wait;
}

// Moves from `job` only on success; when the buffer is full the caller still holds it intact.
bool JobBuffer::push(BufferedJob& job) {
  MutexLock lock(mu_);
  if (jobs_.size() >= capacity_) return false;
  jobs_.push_back(std::move(job));
  return true;
}

// Ignores the capacity, so a job put back is never refused; push() then refuses until the size
// drops below the limit.
void JobBuffer::push_front(BufferedJob job) {
  MutexLock lock(mu_);
  jobs_.push_front(std::move(job));
}

std::optional<BufferedJob> JobBuffer::pop() {
  MutexLock lock(mu_);
  if (jobs_.empty()) return std::nullopt;
  BufferedJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::optional<BufferedJob> JobBuffer::take(const std::string& job_id) {
  MutexLock lock(mu_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const BufferedJob& b) {
    return b.job.id == job_id;
  });
  if (it == jobs_.end()) return std::nullopt;
  BufferedJob job = std::move(*it);
  jobs_.erase(it);
  return job;
}

// `keep` counts jobs kept so far, whether or not they match: with keep 2 and four matching jobs,
// the first two stay and the last two are taken. `pred` runs under the lock and must not call the
// buffer.
template <class Pred>
std::vector<BufferedJob> JobBuffer::take_if(std::size_t keep, Pred pred) {
  MutexLock lock(mu_);
  std::vector<BufferedJob> taken;
  std::deque<BufferedJob> kept;
  for (BufferedJob& job : jobs_) {
    if (kept.size() >= keep && pred(job)) {
      taken.push_back(std::move(job));
    } else {
      kept.push_back(std::move(job));
    }
  }
  jobs_.swap(kept);
  return taken;
}

std::vector<BufferedJob> JobBuffer::take_due(MonoTime now) {
  return take_if(
      0, [&](const BufferedJob& job) { return job.give_back_at <= now; });
}

std::vector<BufferedJob> JobBuffer::take_beyond(std::size_t keep,
                                                MonoTime arrived_by) {
  return take_if(
      keep, [&](const BufferedJob& job) { return job.arrived <= arrived_by; });
}

std::vector<BufferedJob> JobBuffer::take_all() {
  MutexLock lock(mu_);
  std::vector<BufferedJob> all(std::make_move_iterator(jobs_.begin()),
                               std::make_move_iterator(jobs_.end()));
  jobs_.clear();
  return all;
}

std::optional<MonoTime> JobBuffer::next_due() const {
  MutexLock lock(mu_);
  if (jobs_.empty()) return std::nullopt;
  MonoTime first = jobs_.front().give_back_at;
  // Queue order is not due order, as a job with a short timeout can stand behind one that may wait
  // longer, so the whole queue is scanned.
  for (const BufferedJob& job : jobs_)
    first = std::min(first, job.give_back_at);
  return first;
}

std::size_t JobBuffer::size() const {
  MutexLock lock(mu_);
  return jobs_.size();
}

}  // namespace tovrin::worker::prefork
