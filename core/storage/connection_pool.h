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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tovrin::storage {

struct PoolSettings {
  std::uint32_t max_size = 8;
  std::chrono::milliseconds checkout_timeout{30'000};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{600};
  // Keep trying to open a connection until the checkout deadline (a server
  // that is starting); when false the first open failure is final (a file
  // that cannot be opened will not become openable by waiting).
  bool retry_open = false;
};

inline constexpr std::string_view kPoolTimeoutText =
    "timed out waiting for connection";

// Conn must offer `bool reusable() const`: false when the connection has to
// be closed rather than handed to the next caller.
//
// THREAD SAFETY: every member is guarded by mu_; connections are opened and
// closed with mu_ released.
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

  // Opens connections until `count` are idle (at most max_size). Returns the
  // pool error when one cannot be opened by the checkout deadline.
  Status warm(std::uint32_t count) {
    std::vector<Lease> held;
    for (std::uint32_t i = 0; i < count && i < settings_.max_size; ++i) {
      auto lease = checkout();
      if (!lease.ok()) return std::move(lease).error();
      held.push_back(std::move(lease).value());
    }
    return ok_status();
  }

  // Waits up to the checkout timeout. Failure: the connection pool error
  // "timed out waiting for connection[: <last connection error>]".
  Result<Lease> checkout() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + settings_.checkout_timeout;
    std::unique_lock<std::mutex> lock(mu_);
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
        if (!settings_.retry_open || Clock::now() >= deadline) {
          return timeout_error();
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock.lock();
        continue;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
          idle_.empty() && open_ >= settings_.max_size) {
        return timeout_error();
      }
    }
  }

  std::uint32_t max_size() const { return settings_.max_size; }

  // Connections open now, idle or leased (tests).
  std::uint32_t TEST_open_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
  }
  std::uint32_t TEST_idle_count() {
    std::lock_guard<std::mutex> lock(mu_);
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

  CoreError timeout_error() const {
    std::string text(kPoolTimeoutText);
    if (!last_error_.empty()) text.append(": ").append(last_error_);
    return CoreError::connection_pool(std::move(text));
  }

  void give_back(std::unique_ptr<Conn> conn,
                 std::chrono::steady_clock::time_point born, bool discard) {
    const auto now = std::chrono::steady_clock::now();
    const bool keep = !discard && conn->reusable() &&
                      now - born < settings_.max_lifetime;
    std::unique_ptr<Conn> doomed;
    {
      std::lock_guard<std::mutex> lock(mu_);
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
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;     // guarded by mu_
  std::uint32_t open_ = 0;     // guarded by mu_; idle plus leased
  std::string last_error_;     // guarded by mu_
};

}  // namespace tovrin::storage
