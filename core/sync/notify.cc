// SPDX-License-Identifier: Apache-2.0
// Notify's waiter list. Each waiter owns a node on its stack with its own
// condition variable, so notify_one() wakes exactly the thread it chose and a
// late arrival cannot steal a wake-up meant for an earlier waiter.
#include "core/sync/notify.h"

namespace tovrin::sync {

// Every field is guarded by the owning Notify's mu_ (the analysis cannot
// name another object's mutex here).
struct Notify::Waiter {
  CondVar cv;
  bool notified = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

void Notify::unlink(Waiter* w) {
  if (w->prev != nullptr) {
    w->prev->next = w->next;
  } else {
    head_ = w->next;
  }
  if (w->next != nullptr) {
    w->next->prev = w->prev;
  } else {
    tail_ = w->prev;
  }
  w->prev = w->next = nullptr;
}

void Notify::notify_one() {
  MutexLock lock(mu_);
  Waiter* w = head_;
  if (w == nullptr) {
    permit_ = true;
    return;
  }
  unlink(w);
  w->notified = true;
  // Signalled under mu_: the waiter cannot see `notified`, return and
  // destroy its node before this call is done with it.
  w->cv.notify_one();
}

void Notify::notify_waiters() {
  MutexLock lock(mu_);
  while (Waiter* w = head_) {
    unlink(w);
    w->notified = true;
    w->cv.notify_one();
  }
}

bool Notify::try_wait() {
  MutexLock lock(mu_);
  const bool had = permit_;
  permit_ = false;
  return had;
}

void Notify::wait() { wait_impl(nullptr); }

bool Notify::wait_until(Deadline deadline) { return wait_impl(&deadline); }

bool Notify::wait_impl(const Deadline* deadline) {
  MutexLock lock(mu_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  Waiter self;
  self.prev = tail_;
  if (tail_ != nullptr) {
    tail_->next = &self;
  } else {
    head_ = &self;
  }
  tail_ = &self;
  while (!self.notified) {
    if (deadline == nullptr) {
      self.cv.wait(lock);
    } else if (!self.cv.wait_until(lock, *deadline) && !self.notified) {
      // Timed out still linked: nobody chose this waiter, so leaving loses
      // no wake-up.
      unlink(&self);
      return false;
    }
  }
  return true;
}

std::size_t Notify::TEST_waiter_count() {
  MutexLock lock(mu_);
  std::size_t n = 0;
  for (const Waiter* w = head_; w != nullptr; w = w->next) ++n;
  return n;
}

}  // namespace tovrin::sync
