// SPDX-License-Identifier: Apache-2.0
// A small pool of Redis connections. A lease gives one operation exclusive
// use of one connection, so no two running operations ever share one; when
// the lease ends, a connection that failed, saw an error reply or was left
// inside WATCH (and could not be UNWATCHed) is closed instead of kept.
// Opening failures are returned as they are ("Redis connection error: ..."),
// not wrapped: a refused port must read as a refused port.
//
// The checkout waits as ConnectionPool's does, but the pool is its own:
// it returns opening failures unwrapped, looks at an idle connection
// before handing it out, UNWATCHes one that comes back, and tells each
// lease the server's argument limit.
//
// A forked child never uses a connection its parent opened: the state is
// per process, as in ConnectionPool (connection_pool.h says how).
//
// THREAD SAFETY: State::mu guards this process's idle list and open count;
// connections are opened, reset and closed with it released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "core/storage/redis_backend/client.h"
#include "core/sync/fork_generation.h"
#include "core/sync/per_process.h"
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
        generation_ = o.generation_;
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
        : pool_(std::move(pool)),
          conn_(std::move(conn)),
          generation_(sync::fork_generation()) {}
    void release() {
      if (conn_) pool_->give_back(std::move(conn_), generation_);
      pool_.reset();
    }
    std::shared_ptr<RedisPool> pool_;
    std::unique_ptr<RedisConnection> conn_;
    // The fork generation of the process that checked it out.
    std::uint64_t generation_ = 0;
  };

  static std::shared_ptr<RedisPool> create(RedisAddress address,
                                           ConnectOptions options,
                                           std::uint32_t max_size);

  // An idle connection that the server has not closed, a new one while
  // fewer than max_size are open, or the first to come back within the
  // connect timeout, or the calling thread's storage wait bound when that
  // comes first (storage_wait_bound.h). Idle connections found closed are
  // dropped on the way. Failure: the opening error, or the connection pool
  // error "timed out waiting for connection", as ConnectionPool's.
  Result<Lease> checkout();

  // The longest command argument the server takes (its
  // proto-max-bulk-len, read at open): every connection checked out from
  // now on refuses longer ones before sending them. Any thread.
  void set_max_argument_bytes(std::uint64_t bytes) {
    max_argument_bytes_.store(bytes, std::memory_order_relaxed);
  }

  std::uint32_t TEST_open_count();
  std::uint32_t TEST_idle_count();

 private:
  // What one process has of the pool.
  struct State {
    Mutex mu;
    sync::ForkHeld fork_held{mu};
    CondVar cv;  // signalled when a connection or a slot comes free
    std::vector<std::unique_ptr<RedisConnection>> idle GUARDED_BY(mu);
    std::uint32_t open GUARDED_BY(mu) = 0;  // idle plus leased
  };

  RedisPool(RedisAddress address, ConnectOptions options,
            std::uint32_t max_size);
  void give_back(std::unique_ptr<RedisConnection> conn,
                 std::uint64_t generation);
  // The lease of `conn`, told the argument limit.
  Lease lease(std::unique_ptr<RedisConnection> conn);
  // In a forked child, the parent's state: its idle connections are
  // detached and closed; those it had leased out never come back.
  static void let_go_inherited(State& parents);

  const RedisAddress address_;
  const ConnectOptions options_;
  const std::uint32_t max_size_;
  std::atomic<std::uint64_t> max_argument_bytes_{UINT64_MAX};
  sync::PerProcess<State> state_;
};

}  // namespace tovrin::storage::redis_backend
