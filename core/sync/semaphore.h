// SPDX-License-Identifier: Apache-2.0
// A counting semaphore whose permits are RAII objects: a Permit returns to
// the semaphore when destroyed, on every path, so a concurrency limit cannot
// leak a slot through an early return or an exception. close() fails every
// waiting and later acquire, which is how an owner shutting down releases
// threads parked on the limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/sync/deadline.h"
#include "core/util/thread_annotations.h"

namespace tovrin::sync {

namespace internal {
class SemaphoreCore;
}  // namespace internal

class Semaphore {
 public:
  // One permit, or none. Move-only; a held permit is released when the
  // Permit is destroyed or release() is called. A Permit keeps the
  // semaphore's state alive, so it may outlive the Semaphore object.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    bool held() const { return core_ != nullptr; }
    explicit operator bool() const { return held(); }
    // Gives the permit back now (a no-op when none is held). Cannot fail.
    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<internal::SemaphoreCore> core)
        : core_(std::move(core)) {}
    std::shared_ptr<internal::SemaphoreCore> core_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Blocks for a permit; an empty Permit only once closed.
  Permit acquire();
  // Never blocks; empty when none is free or the semaphore is closed.
  Permit try_acquire();
  // Empty on timeout or once closed (is_closed() tells them apart: closing
  // is permanent).
  Permit acquire_until(Deadline deadline);
  template <class Rep, class Period>
  Permit acquire_for(std::chrono::duration<Rep, Period> d) {
    return acquire_until(deadline_after(d));
  }

  // Permits free now (a snapshot).
  std::size_t available() const;

  // Wakes every waiter with an empty Permit and fails later acquires.
  // Permits already held stay valid and still return. Idempotent.
  void close();
  bool is_closed() const;

 private:
  std::shared_ptr<internal::SemaphoreCore> core_;
};

}  // namespace tovrin::sync
