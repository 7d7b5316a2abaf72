// SPDX-License-Identifier: Apache-2.0
// The semaphore's shared state, kept behind a shared_ptr so that a Permit
// handed to another thread stays valid whatever the Semaphore's lifetime.
#include "core/sync/semaphore.h"

#include <utility>

namespace tovrin::sync {

namespace internal {

// THREAD SAFETY: every member is guarded by mu_.
class SemaphoreCore {
 public:
  explicit SemaphoreCore(std::size_t permits) : available_(permits) {}

  // Takes a permit: blocking (deadline null, or a deadline) or not.
  bool acquire(bool block, const Deadline* deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (closed_) return false;
      if (available_ > 0) {
        --available_;
        return true;
      }
      if (!block) return false;
      if (deadline == nullptr) {
        cv_.wait(lock);
      } else {
        if (SteadyClock::now() >= *deadline) return false;
        cv_.wait_until(lock, *deadline);
      }
    }
  }

  void release() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++available_;
    cv_.notify_one();
  }

  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

  std::size_t available() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return available_;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::size_t available_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace internal

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (core_) {
    core_->release();
    core_.reset();
  }
}

Semaphore::Semaphore(std::size_t permits)
    : core_(std::make_shared<internal::SemaphoreCore>(permits)) {}

Semaphore::Permit Semaphore::acquire() {
  return core_->acquire(true, nullptr) ? Permit(core_) : Permit();
}

Semaphore::Permit Semaphore::try_acquire() {
  return core_->acquire(false, nullptr) ? Permit(core_) : Permit();
}

Semaphore::Permit Semaphore::acquire_until(Deadline deadline) {
  return core_->acquire(true, &deadline) ? Permit(core_) : Permit();
}

std::size_t Semaphore::available() const { return core_->available(); }

void Semaphore::close() { core_->close(); }

bool Semaphore::is_closed() const { return core_->closed(); }

}  // namespace tovrin::sync
