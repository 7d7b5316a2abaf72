// SPDX-License-Identifier: Apache-2.0
// A small blocking pool of database connections, shared by the SQLite and
// PostgreSQL backends. A checkout waits up to a deadline for an idle
// connection or a free slot; the RAII lease returns the connection on every
// path, and a connection that cannot be trusted any more (unknown COMMIT
// outcome, still inside a transaction, dead) is closed instead of returned.
//
// Design: no maintenance threads. Expired connections (lifetime, idle time)
// are closed when a checkout meets them, and the slot they free is refilled
// by the next checkout that needs one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/util/thread_annotations.h"

namespace tovrin::storage {

struct PoolSettings {
  std::uint32_t max_size = 8;
  std::chrono::milliseconds checkout_timeout{30'000};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{600};
  // Keep trying to open a connection until the checkout deadline (a server
  // that is restarting under a running pool); when false the first open
  // failure is final (a file that cannot be opened will not become
  // openable by waiting). warm() never retries.
  bool retry_open = false;
};

inline constexpr std::string_view kPoolTimeoutText =
    "timed out waiting for connection";

// Conn must offer `bool reusable() const`: false when the connection has to
// be closed rather than handed to the next caller.
//
// THREAD SAFETY: mu_ guards the idle list, the open count and the last
// open error; the settings and the factory never change. Connections are
// opened and closed with mu_ released, and a caller never checks out with
// the GIL held (a checkout may wait).
template <class Conn>
class ConnectionPool
    : public std::enable_shared_from_this<ConnectionPool<Conn>> {
 public:
  using Factory = std::function<Result<std::unique_ptr<Conn>>()>;

  // Exclusive use of one connection until destroyed or discarded.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept
        : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)),
          born_(o.born_) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release(false);
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
        born_ = o.born_;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(false); }

    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }
    Conn& get() const { return *conn_; }
    // Closes the connection instead of returning it. Cannot fail.
    void discard() { release(true); }

   private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Conn> conn,
          std::chrono::steady_clock::time_point born)
        : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}
    void release(bool discard) {
      if (conn_) pool_->give_back(std::move(conn_), born_, discard);
      pool_.reset();
    }
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Conn> conn_;
    std::chrono::steady_clock::time_point born_{};
  };

  static std::shared_ptr<ConnectionPool> create(PoolSettings settings,
                                                Factory factory) {
    return std::shared_ptr<ConnectionPool>(
        new ConnectionPool(settings, std::move(factory)));
  }

  // Opens connections until `count` are idle (at most max_size). A
  // connection that cannot be opened fails it at once, with the pool error
  // carrying the opening's own reason (a wrong password or an unknown host
  // will not be cured by waiting); retry_open serves later checkouts only.
  Status warm(std::uint32_t count) EXCLUDES(mu_) {
    std::vector<Lease> held;
    for (std::uint32_t i = 0; i < count && i < settings_.max_size; ++i) {
      auto lease = checkout_or_fail_at_once(true);
      if (!lease.ok()) return std::move(lease).error();
      held.push_back(std::move(lease).value());
    }
    return ok_status();
  }

  // Waits up to the checkout timeout. Failure: the connection pool error
  // "timed out waiting for connection[: <last connection error>]".
  Result<Lease> checkout() EXCLUDES(mu_) {
    return checkout_or_fail_at_once(false);
  }

  std::uint32_t max_size() const { return settings_.max_size; }

  // Connections open now, idle or leased (tests).
  std::uint32_t TEST_open_count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return open_;
  }
  std::uint32_t TEST_idle_count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return static_cast<std::uint32_t>(idle_.size());
  }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point since;
  };

  ConnectionPool(PoolSettings settings, Factory factory)
      : settings_(settings), factory_(std::move(factory)) {}

  // The checkout; with `at_once`, a failed opening is returned as it is
  // rather than retried or reported as a timeout.
  Result<Lease> checkout_or_fail_at_once(bool at_once) EXCLUDES(mu_) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + settings_.checkout_timeout;
    MutexLock lock(mu_);
    for (;;) {
      while (!idle_.empty()) {
        Idle entry = std::move(idle_.back());
        idle_.pop_back();
        const auto now = Clock::now();
        if (now - entry.born >= settings_.max_lifetime ||
            now - entry.since >= settings_.idle_timeout) {
          --open_;
          lock.unlock();
          entry.conn.reset();
          lock.lock();
          continue;
        }
        return Lease(this->shared_from_this(), std::move(entry.conn),
                     entry.born);
      }
      if (open_ < settings_.max_size) {
        ++open_;
        lock.unlock();
        auto made = factory_();
        lock.lock();
        if (made.ok()) {
          return Lease(this->shared_from_this(), std::move(made).value(),
                       Clock::now());
        }
        --open_;
        // Lower layers carry their own text as the detail; a refusal of
        // another kind (a config error) has only its message.
        last_error_ = made.error().detail().empty() ? made.error().message()
                                                    : made.error().detail();
        cv_.notify_one();
        if (at_once) return CoreError::connection_pool(last_error_);
        if (!settings_.retry_open || Clock::now() >= deadline) {
          return timeout_error();
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock.lock();
        continue;
      }
      if (!cv_.wait_until(lock, deadline) && idle_.empty() &&
          open_ >= settings_.max_size) {
        return timeout_error();
      }
    }
  }

  CoreError timeout_error() const REQUIRES(mu_) {
    mu_.assert_held();
    std::string text(kPoolTimeoutText);
    if (!last_error_.empty()) text.append(": ").append(last_error_);
    return CoreError::connection_pool(std::move(text));
  }

  void give_back(std::unique_ptr<Conn> conn,
                 std::chrono::steady_clock::time_point born, bool discard)
      EXCLUDES(mu_) {
    const auto now = std::chrono::steady_clock::now();
    const bool keep = !discard && conn->reusable() &&
                      now - born < settings_.max_lifetime;
    std::unique_ptr<Conn> doomed;
    {
      MutexLock lock(mu_);
      if (keep) {
        idle_.push_back(Idle{std::move(conn), born, now});
      } else {
        doomed = std::move(conn);
        --open_;
      }
      cv_.notify_one();
    }
    // `doomed` closes here, outside the lock.
  }

  const PoolSettings settings_;
  const Factory factory_;
  Mutex mu_;
  CondVar cv_;  // signalled when a connection or a slot comes free
  std::vector<Idle> idle_ GUARDED_BY(mu_);
  std::uint32_t open_ GUARDED_BY(mu_) = 0;  // idle plus leased
  std::string last_error_ GUARDED_BY(mu_);
};

}  // namespace tovrin::storage
