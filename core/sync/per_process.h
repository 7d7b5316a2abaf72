// SPDX-License-Identifier: Apache-2.0
// PerProcess<T>: one T for each process, for state a forked child must not
// share with its parent (a pool's idle connections, its count, the mutex
// and condition variable around them). The first get() in a forked child
// makes the child's own T; the parent's copy is handed to the `inherited`
// callback (a pool lets go of its connections there, without a word on
// their sockets) and then let go, never destroyed: its condition variables
// may still count waiters that were threads of the parent, and destroying
// one with waiters never returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "core/sync/fork_generation.h"
#include "core/util/thread_annotations.h"

namespace tovrin::sync {

template <class T>
class PerProcess {
 public:
  // Makes a T; never returns null.
  using Make = std::function<std::unique_ptr<T>()>;
  // Called once in a forked child with the T the parent left, before any
  // thread of the child gets the new one, under the renewal mutex (see
  // fork_generation.h for what it may lock). Cannot fail.
  using Inherited = std::function<void(T&)>;

  // Makes this process's T now.
  explicit PerProcess(Make make, Inherited inherited = {})
      : make_(std::move(make)),
        inherited_(std::move(inherited)),
        slot_(new Slot{fork_generation(), make_()}) {}

  // Destroys this process's T; one made by a parent process goes to
  // `inherited` and is let go instead. REQUIRES: no thread uses it.
  ~PerProcess() {
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s->generation == fork_generation()) {
      delete s;
    } else if (inherited_) {
      inherited_(*s->value);
    }
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's T, made on the first call in a forked child. Valid as
  // long as this object. Any thread. Cannot fail.
  T& get() {
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s->generation == fork_generation()) [[likely]] return *s->value;
    return renew();
  }

 private:
  struct Slot {
    std::uint64_t generation;
    std::unique_ptr<T> value;
  };

  T& renew() {
    MutexLock lock(internal::fork_renewal_mutex());
    const std::uint64_t generation = fork_generation();
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s->generation != generation) {
      if (inherited_) inherited_(*s->value);
      // `s` is let go on purpose (see the top of the file).
      s = new Slot{generation, make_()};
      slot_.store(s, std::memory_order_release);
    }
    return *s->value;
  }

  const Make make_;
  const Inherited inherited_;
  std::atomic<Slot*> slot_;
};

}  // namespace tovrin::sync
