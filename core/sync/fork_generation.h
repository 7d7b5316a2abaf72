// SPDX-License-Identifier: Apache-2.0
// What a process made by fork() needs to tell its parent's objects from its
// own. fork() copies memory but only the calling thread: a forked child
// holds copies of its parent's connections (sockets the parent still talks
// on), of mutexes other threads held at that instant, and of condition
// variables they waited on. The fork generation says in which process an
// object was made; the mutexes held across fork() reach the child unlocked,
// with whatever they guard whole.
//
// One set of pthread_atfork handlers serves both, installed the first time
// either is used (so before any fork that matters: an object records its
// generation when it is made).
//
// THREAD SAFETY: the handlers run on the thread that calls fork(). Before
// the fork it takes, in this order, the renewal mutex (per_process.h), the
// registry's own mutex and then every held mutex in the order they were
// registered; after it, both sides give them back. So a thread may hold a
// held mutex while it takes one registered after it, never one registered
// before it, and never while it registers or unregisters one or takes the
// renewal mutex.
#pragma once

#include <cstdint>

#include "core/util/thread_annotations.h"

namespace tovrin::sync {

// 0 in the process that loaded tovrin; one more than its parent's in each
// process fork() makes. Any thread; one atomic load. Cannot fail.
std::uint64_t fork_generation();

// Keeps `mu` held by the forking thread across every fork() while this
// object lives: a child then never inherits it locked by a thread it does
// not have, nor what it guards half changed. For mutexes held only briefly
// and never across a wait for anything (a fork waits for each of them).
// Not copyable; `mu` must outlive it.
class ForkHeld {
 public:
  explicit ForkHeld(Mutex& mu);
  ~ForkHeld() { release(); }
  ForkHeld(const ForkHeld&) = delete;
  ForkHeld& operator=(const ForkHeld&) = delete;

  // Stops holding the mutex across forks (before the object ends). Cannot
  // fail; a second call does nothing.
  void release();

 private:
  Mutex* mu_;
};

namespace internal {
// Serialises the renewals of per-process objects in a child; the first
// lock the fork handlers take.
Mutex& fork_renewal_mutex();
}  // namespace internal

}  // namespace tovrin::sync
