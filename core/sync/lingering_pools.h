// SPDX-License-Identifier: Apache-2.0
// Thread pools whose owner had to move on while some of their threads still
// ran a task that may never return (a worker's stop that reached its drain
// deadline). They are kept here, never destroyed while a thread runs, and
// joined and freed once their threads have ended. The list lives as long as
// the process and is never destroyed: a process may exit with threads still
// listed, and nothing at exit waits for them.
//
// THREAD SAFETY: one mutex guards the list; it is taken before a pool's own
// locks (to look at, join and free its ended threads, which never blocks)
// and never while waiting for anything else.
#pragma once

#include <cstddef>
#include <memory>

#include "core/sync/thread_pool.h"

namespace tovrin::sync {

// Keeps `pool` (already stopped with shutdown_until) until its threads have
// ended; frees the pools let go of earlier whose threads have ended since.
// Any thread but one of the listed pools' own. Cannot fail.
void let_go(std::unique_ptr<ThreadPool> pool);

// Joins and frees the listed pools whose threads have all ended; returns
// how many are still listed. Any thread but one of theirs. Cannot fail.
std::size_t reap_let_go();

}  // namespace tovrin::sync
