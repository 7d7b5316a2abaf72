// SPDX-License-Identifier: Apache-2.0
// Checkout and return of pooled Redis connections.
#include "core/storage/redis_backend/pool.h"

#include <utility>

namespace tovrin::storage::redis_backend {

std::shared_ptr<RedisPool> RedisPool::create(RedisAddress address,
                                             ConnectOptions options,
                                             std::uint32_t max_size) {
  return std::shared_ptr<RedisPool>(
      new RedisPool(std::move(address), options, max_size == 0 ? 1 : max_size));
}

Result<RedisPool::Lease> RedisPool::checkout() {
  const auto deadline =
      std::chrono::steady_clock::now() + options_.connect_timeout;
  MutexLock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<RedisConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      if (conn->idle_link_sound()) return lease(std::move(conn));
      // Closed by the server while idle (its idle timeout, a restart):
      // dropped here, so the caller gets a fresh one instead of an error.
      --open_;
      cv_.notify_one();
      lock.unlock();
      conn.reset();
      lock.lock();
    }
    if (open_ < max_size_) {
      ++open_;
      lock.unlock();
      auto made = RedisConnection::open(address_, options_);
      lock.lock();
      if (made.ok()) return lease(std::move(made).value());
      --open_;
      cv_.notify_one();
      return std::move(made).error();
    }
    if (!cv_.wait_until(lock, deadline) && idle_.empty() &&
        open_ >= max_size_) {
      return CoreError::plain(
          "Redis connection error: timed out waiting for a pooled connection",
          true);
    }
  }
}

RedisPool::Lease RedisPool::lease(std::unique_ptr<RedisConnection> conn) {
  conn->set_max_argument_bytes(
      max_argument_bytes_.load(std::memory_order_relaxed));
  return Lease(shared_from_this(), std::move(conn));
}

void RedisPool::give_back(std::unique_ptr<RedisConnection> conn) {
  // A WATCH left by an operation that ended early must not guard the next
  // operation's EXEC.
  conn->reset_state();
  std::unique_ptr<RedisConnection> doomed;
  {
    MutexLock lock(mu_);
    if (conn->reusable()) {
      idle_.push_back(std::move(conn));
    } else {
      doomed = std::move(conn);
      --open_;
    }
    cv_.notify_one();
  }
  // `doomed` closes here, outside the lock.
}

std::uint32_t RedisPool::TEST_open_count() {
  MutexLock lock(mu_);
  return open_;
}

std::uint32_t RedisPool::TEST_idle_count() {
  MutexLock lock(mu_);
  return static_cast<std::uint32_t>(idle_.size());
}

}  // namespace tovrin::storage::redis_backend
