// SPDX-License-Identifier: Apache-2.0
// Checkout and return of pooled Redis connections.
#include "core/storage/redis_backend/pool.h"

#include <string>
#include <utility>

#include "core/storage/connection_pool.h"
#include "core/storage/storage_wait_bound.h"

namespace tovrin::storage::redis_backend {

std::shared_ptr<RedisPool> RedisPool::create(RedisAddress address,
                                             ConnectOptions options,
                                             std::uint32_t max_size) {
  return std::shared_ptr<RedisPool>(
      new RedisPool(std::move(address), options, max_size == 0 ? 1 : max_size));
}

RedisPool::RedisPool(RedisAddress address, ConnectOptions options,
                     std::uint32_t max_size)
    : address_(std::move(address)),
      options_(std::move(options)),
      max_size_(max_size),
      state_([] { return std::make_unique<State>(); }, &let_go_inherited) {}

void RedisPool::let_go_inherited(State& parents) {
  std::vector<std::unique_ptr<RedisConnection>> idle;
  {
    MutexLock lock(parents.mu);
    idle.swap(parents.idle);
  }
  parents.fork_held.release();
  for (std::unique_ptr<RedisConnection>& conn : idle) {
    conn->detach_after_fork();
    conn.reset();
  }
}

Result<RedisPool::Lease> RedisPool::checkout() {
  // A stopping worker's bound may come forward while this waits.
  const auto deadline = storage_wait_deadline(options_.connect_timeout);
  State& s = state_.get();
  MutexLock lock(s.mu);
  for (;;) {
    while (!s.idle.empty()) {
      std::unique_ptr<RedisConnection> conn = std::move(s.idle.back());
      s.idle.pop_back();
      if (conn->idle_link_sound()) return lease(std::move(conn));
      // Closed by the server while idle (its idle timeout, a restart):
      // dropped here, so the caller gets a fresh one instead of an error.
      --s.open;
      s.cv.notify_one();
      lock.unlock();
      conn.reset();
      lock.lock();
    }
    if (s.open < max_size_) {
      ++s.open;
      lock.unlock();
      auto made = RedisConnection::open(address_, options_);
      lock.lock();
      if (made.ok()) return lease(std::move(made).value());
      --s.open;
      s.cv.notify_one();
      return std::move(made).error();
    }
    s.cv.wait_until(lock, next_bound_look(deadline));
    if (storage_wait_over(deadline) && s.idle.empty() && s.open >= max_size_) {
      return CoreError::connection_pool(std::string(kPoolTimeoutText));
    }
  }
}

RedisPool::Lease RedisPool::lease(std::unique_ptr<RedisConnection> conn) {
  conn->set_max_argument_bytes(
      max_argument_bytes_.load(std::memory_order_relaxed));
  return Lease(shared_from_this(), std::move(conn));
}

void RedisPool::give_back(std::unique_ptr<RedisConnection> conn,
                          std::uint64_t generation) {
  if (generation != sync::fork_generation()) {
    // Checked out before this process was forked: the parent's.
    conn->detach_after_fork();
    return;
  }
  // A WATCH left by an operation that ended early must not guard the next
  // operation's EXEC.
  conn->reset_state();
  std::unique_ptr<RedisConnection> doomed;
  State& s = state_.get();
  {
    MutexLock lock(s.mu);
    if (conn->reusable()) {
      s.idle.push_back(std::move(conn));
    } else {
      doomed = std::move(conn);
      --s.open;
    }
    s.cv.notify_one();
  }
  // `doomed` closes here, outside the lock.
}

std::uint32_t RedisPool::TEST_open_count() {
  State& s = state_.get();
  MutexLock lock(s.mu);
  return s.open;
}

std::uint32_t RedisPool::TEST_idle_count() {
  State& s = state_.get();
  MutexLock lock(s.mu);
  return static_cast<std::uint32_t>(s.idle.size());
}

}  // namespace tovrin::storage::redis_backend
