// SPDX-License-Identifier: Apache-2.0
// The one translator from libpq failures to the core error, classified by
// SQLSTATE: serialization failures (40001), deadlocks (40P01), connection
// errors (class 08, or no result at all) and a statement cancelled at the
// calling thread's bound (57014, bounded_reply.h) are retryable; a server
// short of resources, shutting down or starting up refuses for now
// (kUnavailable).
#pragma once

#include <libpq-fe.h>

#include <string_view>

#include "core/error.h"

namespace tovrin::storage::postgres {

// The storage error for a failed statement: the server's primary message
// when there is one, else libpq's message for `res` or `conn`.
CoreError from_pg(const PGresult* res, const PGconn* conn = nullptr);

bool is_retryable_sqlstate(std::string_view sqlstate);
bool is_unavailable_sqlstate(std::string_view sqlstate);

}  // namespace tovrin::storage::postgres
