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
//
// Fork: a forked child never uses a connection its parent opened (the
// parent still talks on its socket). The pool's state is per process
// (sync::PerProcess): the child's first call finds a fresh, empty state and
// opens its own connections; the connections the parent left idle are
// detached (Conn::detach_after_fork) and destroyed, which sends nothing on
// their sockets; a lease from before the fork is detached when it ends
// instead of coming back. The state's mutex is held across fork() (see
// sync::ForkHeld), so the child finds the parent's idle list whole; the
// parent's condition variable, which may count waiting threads of the
// parent, is never used again. A pool given the fork gate (a library whose
// process-wide locks a child must not inherit held: SQLite) holds every
// checkout, lease, opening and closing inside it (sync::ForkGate), so a
// fork waits for them and the child can close what it inherited.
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
#include "core/storage/storage_wait_bound.h"
#include "core/sync/fork_gate.h"
#include "core/sync/fork_generation.h"
#include "core/sync/per_process.h"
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
  // Hold checkouts, leases, openings and closings inside the fork gate.
  bool fork_gated = false;
};

inline constexpr std::string_view kPoolTimeoutText =
    "timed out waiting for connection";

// Conn must offer `bool reusable() const`: false when the connection has to
// be closed rather than handed to the next caller; and `void
// detach_after_fork()`: called in a forked child on a connection the parent
// opened, it makes destroying the connection send and change nothing the
// parent still uses.
//
// THREAD SAFETY: State::mu guards the idle list, the open count and the
// last open error of this process; the settings and the factory never
// change. Connections are opened and closed with mu released, and a caller
// never checks out with the GIL held (a checkout may wait). A fork-gated
// pool enters the fork gate before it takes mu, never while holding it.
template <class Conn>
class ConnectionPool
    : public std::enable_shared_from_this<ConnectionPool<Conn>> {
 public:
  using Factory = std::function<Result<std::unique_ptr<Conn>>()>;

  // Exclusive use of one connection until destroyed or discarded. A lease
  // of a fork-gated pool ends on the thread that checked it out: its stay
  // in the fork gate is counted for that thread (sync::ForkGate::Use). It
  // may be moved within the thread, never handed to another.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept
        : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)),
          born_(o.born_), generation_(o.generation_),
          inside_(std::move(o.inside_)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release(false);
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
        born_ = o.born_;
        generation_ = o.generation_;
        inside_ = std::move(o.inside_);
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
          std::chrono::steady_clock::time_point born, sync::ForkGate::Use inside)
        : pool_(std::move(pool)), conn_(std::move(conn)), born_(born),
          generation_(sync::fork_generation()), inside_(std::move(inside)) {}
    void release(bool discard) {
      if (conn_) {
        pool_->give_back(std::move(conn_), born_, generation_, discard);
      }
      pool_.reset();
      inside_.reset();  // after the closing a give-back may do
    }
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Conn> conn_;
    std::chrono::steady_clock::time_point born_{};
    // The fork generation of the process that checked it out.
    std::uint64_t generation_ = 0;
    sync::ForkGate::Use inside_;  // empty unless the pool is fork gated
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
  Status warm(std::uint32_t count) {
    std::vector<Lease> held;
    for (std::uint32_t i = 0; i < count && i < settings_.max_size; ++i) {
      auto lease = checkout_or_fail_at_once(true);
      if (!lease.ok()) return std::move(lease).error();
      held.push_back(std::move(lease).value());
    }
    return ok_status();
  }

  // Waits up to the checkout timeout, or the calling thread's storage wait
  // bound (storage_wait_bound.h) when that comes first. Failure: the
  // connection pool error "timed out waiting for connection[: <last
  // connection error>]".
  Result<Lease> checkout() { return checkout_or_fail_at_once(false); }

  // In a forked child that has not done so yet, lets go of the connections
  // the parent left idle here (checkout does it too). An engine whose pools
  // open one database file calls it on all of them before a checkout: a
  // connection opened while one inherited from the parent is still open
  // may rely on the parent's file locks (SQLite keeps them per process and
  // file). Cheap when there is nothing to do. Cannot fail.
  void renew_after_fork() { (void)state_.get(); }

  std::uint32_t max_size() const { return settings_.max_size; }

  // Closes every idle connection (those leased out come back as usual):
  // for an engine that found one dead from a cause that ends them all.
  // Cannot fail.
  void drop_idle() {
    const sync::ForkGate::Use inside = enter_gate();
    State& s = state_.get();
    std::vector<Idle> idle;
    {
      MutexLock lock(s.mu);
      idle.swap(s.idle);
      s.open -= static_cast<std::uint32_t>(idle.size());
      s.cv.notify_all();
    }
    // They close here, outside the lock.
  }

  ~ConnectionPool() {
    // The idle connections close inside the gate too.
    const sync::ForkGate::Use inside = enter_gate();
    State& s = state_.get();
    std::vector<Idle> idle;
    {
      MutexLock lock(s.mu);
      idle.swap(s.idle);
    }
  }

  // Connections open now, idle or leased (tests).
  std::uint32_t TEST_open_count() {
    State& s = state_.get();
    MutexLock lock(s.mu);
    return s.open;
  }
  std::uint32_t TEST_idle_count() {
    State& s = state_.get();
    MutexLock lock(s.mu);
    return static_cast<std::uint32_t>(s.idle.size());
  }
  // Checkouts waiting for a connection to come free now (tests).
  std::uint32_t TEST_waiting_count() {
    State& s = state_.get();
    MutexLock lock(s.mu);
    return s.waiting;
  }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point born;
    std::chrono::steady_clock::time_point since;
  };

  // What one process has of the pool.
  struct State {
    Mutex mu;
    sync::ForkHeld fork_held{mu};
    CondVar cv;  // signalled when a connection or a slot comes free
    std::vector<Idle> idle GUARDED_BY(mu);
    std::uint32_t open GUARDED_BY(mu) = 0;  // idle plus leased
    std::uint32_t waiting GUARDED_BY(mu) = 0;  // checkouts in cv's wait
    std::string last_error GUARDED_BY(mu);
  };

  ConnectionPool(PoolSettings settings, Factory factory)
      : settings_(settings),
        factory_(std::move(factory)),
        state_([] { return std::make_unique<State>(); }, &let_go_inherited) {}

  // In a forked child, the parent's state: its idle connections are
  // detached and closed here; those it had leased out never come back.
  static void let_go_inherited(State& parents) {
    std::vector<Idle> idle;
    {
      MutexLock lock(parents.mu);
      idle.swap(parents.idle);
    }
    parents.fork_held.release();
    for (Idle& entry : idle) {
      entry.conn->detach_after_fork();
      entry.conn.reset();
    }
  }

  sync::ForkGate::Use enter_gate() const {
    return settings_.fork_gated ? sync::ForkGate::enter()
                                : sync::ForkGate::Use();
  }

  // The checkout; with `at_once`, a failed opening is returned as it is
  // rather than retried or reported as a timeout. Inside the gate from the
  // start: a fork waits for the checkout too (never for one it holds up).
  Result<Lease> checkout_or_fail_at_once(bool at_once) {
    using Clock = std::chrono::steady_clock;
    // A stopping worker's bound may come forward while this waits.
    const auto deadline = storage_wait_deadline(settings_.checkout_timeout);
    sync::ForkGate::Use inside = enter_gate();
    State& s = state_.get();
    MutexLock lock(s.mu);
    for (;;) {
      while (!s.idle.empty()) {
        Idle entry = std::move(s.idle.back());
        s.idle.pop_back();
        const auto now = Clock::now();
        if (now - entry.born >= settings_.max_lifetime ||
            now - entry.since >= settings_.idle_timeout) {
          --s.open;
          lock.unlock();
          entry.conn.reset();
          lock.lock();
          continue;
        }
        return Lease(this->shared_from_this(), std::move(entry.conn),
                     entry.born, std::move(inside));
      }
      if (s.open < settings_.max_size) {
        ++s.open;
        lock.unlock();
        auto made = factory_();
        lock.lock();
        if (made.ok()) {
          return Lease(this->shared_from_this(), std::move(made).value(),
                       Clock::now(), std::move(inside));
        }
        --s.open;
        // Lower layers carry their own text as the detail; a refusal of
        // another kind (a config error) has only its message.
        s.last_error = made.error().detail().empty() ? made.error().message()
                                                     : made.error().detail();
        s.cv.notify_one();
        if (at_once) return CoreError::connection_pool(s.last_error);
        if (!settings_.retry_open || storage_wait_over(deadline)) {
          return timeout_error(s);
        }
        lock.unlock();
        const auto retry_at = Clock::now() + std::chrono::milliseconds(100);
        while (Clock::now() < retry_at && !storage_wait_over(deadline)) {
          std::this_thread::sleep_until(next_bound_look(retry_at));
        }
        lock.lock();
        continue;
      }
      ++s.waiting;
      s.cv.wait_until(lock, next_bound_look(deadline));
      --s.waiting;
      if (storage_wait_over(deadline) && s.idle.empty() &&
          s.open >= settings_.max_size) {
        return timeout_error(s);
      }
    }
  }

  static CoreError timeout_error(State& s) REQUIRES(s.mu) {
    s.mu.assert_held();
    std::string text(kPoolTimeoutText);
    if (!s.last_error.empty()) text.append(": ").append(s.last_error);
    return CoreError::connection_pool(std::move(text));
  }

  void give_back(std::unique_ptr<Conn> conn,
                 std::chrono::steady_clock::time_point born,
                 std::uint64_t generation, bool discard) {
    if (generation != sync::fork_generation()) {
      // Checked out before this process was forked: the parent's.
      conn->detach_after_fork();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool keep = !discard && conn->reusable() &&
                      now - born < settings_.max_lifetime;
    std::unique_ptr<Conn> doomed;
    State& s = state_.get();
    {
      MutexLock lock(s.mu);
      if (keep) {
        s.idle.push_back(Idle{std::move(conn), born, now});
      } else {
        doomed = std::move(conn);
        --s.open;
      }
      s.cv.notify_one();
    }
    // `doomed` closes here, outside the lock.
  }

  const PoolSettings settings_;
  const Factory factory_;
  sync::PerProcess<State> state_;
};

}  // namespace tovrin::storage
