// SPDX-License-Identifier: Apache-2.0
// The backlog of a fan-out subscription: the ids of its delivery jobs by
// state (sub:pending:{topic}:{sub} scored by created_at, sub:running and
// sub:dead sets), read by the topic backlog counts. A job is a delivery when
// its notes name a topic and a subscription. The job scripts move a
// delivery's entry in the same atomic step as its status change: the caller
// appends the three keys with append_backlog_keys and passes the slot it
// answers; the script calls backlog_move (kBacklogLua) with it.
#pragma once

#include <cstddef>
#include <string>

#include "core/job.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/redis_backend/keys.h"

namespace tovrin::storage::redis_backend {

// Lua: backlog_move(slot, status name, id, created_at). Slot "0" does
// nothing; otherwise KEYS[slot..slot+2] are the pending, running and dead
// backlog keys, and the entry moves to the state of the status (Complete,
// Failed and Cancelled leave every backlog).
extern const char* const kBacklogLua;

// Appends the pending, running and dead backlog keys of a delivery job and
// answers the 1-based position of the first as text; "0" (nothing appended)
// for a job that is no delivery.
std::string append_backlog_keys(Argv& keys_out, const KeySpace& keys,
                                const Job& job);

}  // namespace tovrin::storage::redis_backend
