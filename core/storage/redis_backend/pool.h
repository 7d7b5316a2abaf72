// SPDX-License-Identifier: Apache-2.0
// A small pool of Redis connections. A lease gives one operation exclusive
// use of one connection, so no two running operations ever share one; when
// the lease ends, a connection that failed, saw an error reply or was left
// inside WATCH (and could not be UNWATCHed) is closed instead of kept.
// Opening failures are returned as they are ("Redis connection error: ..."),
// not wrapped: a refused port must read as a refused port.
//
// THREAD SAFETY: mu_ guards the idle list and the open count; connections
// are opened, reset and closed with mu_ released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "core/storage/redis_backend/client.h"
#include "core/util/thread_annotations.h"

namespace tovrin::storage::redis_backend {

class RedisPool : public std::enable_shared_from_this<RedisPool> {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
      }
      return *this;
    }
    ~Lease() { release(); }
    RedisConnection& operator*() const { return *conn_; }
    RedisConnection* operator->() const { return conn_.get(); }

   private:
    friend class RedisPool;
    Lease(std::shared_ptr<RedisPool> pool,
          std::unique_ptr<RedisConnection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    void release() {
      if (conn_) pool_->give_back(std::move(conn_));
      pool_.reset();
    }
    std::shared_ptr<RedisPool> pool_;
    std::unique_ptr<RedisConnection> conn_;
  };

  static std::shared_ptr<RedisPool> create(RedisAddress address,
                                           ConnectOptions options,
                                           std::uint32_t max_size);

  // An idle connection that the server has not closed, a new one while
  // fewer than max_size are open, or the first to come back within the
  // connect timeout. Idle connections found closed are dropped on the way. Failure: the
  // opening error, or the plain "Redis connection error: timed out waiting
  // for a pooled connection".
  Result<Lease> checkout() EXCLUDES(mu_);

  // The longest command argument the server takes (its
  // proto-max-bulk-len, read at open): every connection checked out from
  // now on refuses longer ones before sending them. Any thread.
  void set_max_argument_bytes(std::uint64_t bytes) {
    max_argument_bytes_.store(bytes, std::memory_order_relaxed);
  }

  std::uint32_t TEST_open_count() EXCLUDES(mu_);
  std::uint32_t TEST_idle_count() EXCLUDES(mu_);

 private:
  RedisPool(RedisAddress address, ConnectOptions options,
            std::uint32_t max_size)
      : address_(std::move(address)), options_(options), max_size_(max_size) {}
  void give_back(std::unique_ptr<RedisConnection> conn) EXCLUDES(mu_);
  // The lease of `conn`, told the argument limit.
  Lease lease(std::unique_ptr<RedisConnection> conn);

  const RedisAddress address_;
  const ConnectOptions options_;
  const std::uint32_t max_size_;
  std::atomic<std::uint64_t> max_argument_bytes_{UINT64_MAX};
  Mutex mu_;
  CondVar cv_;  // signalled when a connection or a slot comes free
  std::vector<std::unique_ptr<RedisConnection>> idle_ GUARDED_BY(mu_);
  std::uint32_t open_ GUARDED_BY(mu_) = 0;  // idle plus leased
};

}  // namespace tovrin::storage::redis_backend
