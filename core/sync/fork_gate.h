// SPDX-License-Identifier: Apache-2.0
// ForkGate: sections of work that fork() waits for. While any thread is
// inside one, a fork() of the process waits until it has left, and no
// thread enters one until the fork has returned. For work in a library that
// keeps process-wide locks (SQLite's allocator, file and shared-memory
// mutexes): a forked child inherits every such lock held by the thread that
// held it, a thread the child does not have, and its first call into the
// library would wait for it forever. With every call into the library
// inside a section, none of its locks is held at a fork.
//
// There is one gate for the process. Entering and leaving take no lock
// while no fork is under way. A thread inside may enter again (it never
// waits then), so a fork never waits for a thread that waits for the fork.
//
// THREAD SAFETY: the fork handler that waits runs before the fork
// generation's (fork_generation.h), so it holds no ForkHeld mutex while it
// waits, and a thread inside may take them. A thread must not enter while
// it holds a ForkHeld mutex (a fork under way would hold it up, and the
// fork would wait for that mutex): enter first.
#pragma once

#include <cstdint>
#include <utility>

namespace tovrin::sync {

class ForkGate {
 public:
  // One thread's stay inside; leaves when destroyed or reset. Move-only,
  // and only within its thread: the count of uses a fork allows for is the
  // entering thread's own, so a Use left on another thread would make a
  // fork from either thread count wrong (and enter while a thread is
  // inside). Debug builds assert it.
  class Use {
   public:
    Use() = default;
    Use(Use&& o) noexcept
        : gate_(std::exchange(o.gate_, nullptr)),
          owner_(std::exchange(o.owner_, nullptr)) {}
    Use& operator=(Use&& o) noexcept {
      if (this != &o) {
        reset();
        gate_ = std::exchange(o.gate_, nullptr);
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { reset(); }
    // Leaves (nothing when empty). On the thread that entered. Cannot fail.
    void reset();

   private:
    friend class ForkGate;
    Use(void* gate, const void* owner) : gate_(gate), owner_(owner) {}
    void* gate_ = nullptr;
    const void* owner_ = nullptr;  // the entering thread's count of uses
  };

  // Enters, first waiting for a fork under way to return (unless this
  // thread is inside already). Any thread holding no ForkHeld mutex.
  // Cannot fail.
  static Use enter();
};

}  // namespace tovrin::sync
