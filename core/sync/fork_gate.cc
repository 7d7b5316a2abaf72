// SPDX-License-Identifier: Apache-2.0
// The process's fork gate and its fork handlers.
#include "core/sync/fork_gate.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "core/sync/fork_generation.h"
#include "core/util/thread_annotations.h"

namespace tovrin::sync {

namespace {

// Never destroyed: a forked child replaces it (its condition variable may
// count waiting threads of the parent) and threads may leave it until the
// process ends.
struct GateState {
  std::atomic<std::int64_t> inside{0};
  std::atomic<bool> closed{false};  // a fork is under way
  Mutex mu;                         // for the waits only
  CondVar cv;  // a thread left while closed; the gate opened again
};

std::atomic<GateState*> g_fork_gate{nullptr};
// Uses this thread holds: a fork from this thread waits only for others'.
thread_local std::int64_t t_gate_uses = 0;

void leave_gate(GateState* g) {
  g->inside.fetch_sub(1);
  if (g->closed.load()) {
    // The fork waits for the count: wake it under the mutex it waits with.
    MutexLock lock(g->mu);
    g->cv.notify_all();
  }
}

void close_for_fork() {
  GateState* g = g_fork_gate.load();
  MutexLock lock(g->mu);
  g->closed.store(true);
  while (g->inside.load() > t_gate_uses) g->cv.wait(lock);
}

void open_after_fork() {
  GateState* g = g_fork_gate.load();
  {
    MutexLock lock(g->mu);
    g->closed.store(false);
  }
  g->cv.notify_all();
}

void renew_in_child() {
  // The parent's gate is left as it is; only this thread's own uses leave
  // it, and, open, they wake nobody.
  g_fork_gate.load()->closed.store(false);
  g_fork_gate.store(new GateState);
}

GateState& the_gate() {
  static const bool installed = [] {
    // Its handlers first: their prepare handler runs after this one's.
    (void)fork_generation();
    g_fork_gate.store(new GateState);
    if (pthread_atfork(&close_for_fork, &open_after_fork,
                       &renew_in_child) != 0) {
      std::perror("tovrin: pthread_atfork");
      std::abort();
    }
    return true;
  }();
  (void)installed;
  return *g_fork_gate.load();
}

}  // namespace

ForkGate::Use ForkGate::enter() {
  GateState* g = &the_gate();
  if (t_gate_uses > 0) {
    g->inside.fetch_add(1);
  } else {
    for (;;) {
      g->inside.fetch_add(1);
      if (!g->closed.load()) break;
      // A fork is under way: out again until it has returned.
      leave_gate(g);
      MutexLock lock(g->mu);
      while (g->closed.load()) g->cv.wait(lock);
      lock.unlock();
      g = g_fork_gate.load();
    }
  }
  ++t_gate_uses;
  return Use(g, &t_gate_uses);
}

void ForkGate::Use::reset() {
  if (gate_ == nullptr) return;
  assert(owner_ == &t_gate_uses && "a fork gate use left on another thread");
  owner_ = nullptr;
  if (t_gate_uses > 0) --t_gate_uses;
  leave_gate(static_cast<GateState*>(std::exchange(gate_, nullptr)));
}

}  // namespace tovrin::sync
