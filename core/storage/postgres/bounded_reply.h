// SPDX-License-Identifier: Apache-2.0
// The waits of a PostgreSQL call for the server, kept to the calling
// thread's storage wait bound and to its reply patience, when it has one
// (storage_wait_bound.h: the bound is meant below as the sooner of the
// two). libpq's blocking calls
// wait on the socket with no end: a statement queued behind another
// connection's table lock, or a server that went away without closing the
// socket, would hold a stopping worker for as long as it lasts. So a
// statement is sent, and its answer read only once it has come; at the
// bound the statement is cancelled, and when no answer follows soon after
// the socket is shut, which ends the read at once (and the connection).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>

namespace tovrin::storage::postgres {

// How long past the thread's bound the cancels of the statements it cut
// may take, their answers included, before their sockets are shut: a live
// server answers a cancel within milliseconds. One grace for all of them,
// counted from the bound, so that a stop's last statements cost it no
// more than this together; none under a NoGracePastBound scope.
inline constexpr std::chrono::milliseconds kCancelGrace{200};
// The grace in force: kCancelGrace, unless a test set another. Any thread;
// cannot fail.
std::chrono::milliseconds cancel_grace();
// For tests that must see a cancel answered on a machine too busy to open
// its side connection within kCancelGrace: a grace of `ms` (> 0), or
// kCancelGrace again (0). Any thread.
void TEST_set_cancel_grace_ms(std::int64_t ms);

// Sends what libpq still holds for `conn`, a connection in non-blocking
// mode, its waits kept to the thread's bound: a server that stopped
// reading (frozen, or busy with an earlier statement of a pipeline) holds
// a big statement's send as long as it likes. False when the link failed
// or the bound passed first: the message is then half sent, so the socket
// is shut and the connection is bad from here on. Cost when libpq sent
// everything already (the usual case): none.
bool flush_bounded(PGconn* conn);

// Waits until the next result of `conn` can be read without blocking (or
// the link failed, which PQgetResult then reports), sending what is left
// to send first. Cannot fail.
void await_result(PGconn* conn);

// Whether this thread's waits cancelled the command `conn` runs at the
// bound: a statement that fails as cancelled (57014) was then ended by the
// stop, not by its own statement_timeout or by someone else. Forgets the
// cancel. Cannot fail.
bool take_own_cancel(const PGconn* conn);
// Forgets a cancel of an earlier command (which may have ended before the
// cancel came): called as a command starts. Cannot fail.
void forget_own_cancel();

// What PQexec answers for the command just sent with a PQsend* call: its
// last result (an error result wins), read with await_result's waits. An
// earlier command's cancel is forgotten first.
PGresult* last_result(PGconn* conn);

// PQconnectdbParams (with expand_dbname) whose waits end by the
// connection's connect_timeout and the calling thread's bound; the caller
// checks PQstatus as after it. Null, with *timed_out set when that was
// why, when it could not be made or did not open in time.
PGconn* connect_bounded(const char* const* keys, const char* const* values,
                        bool* timed_out);

}  // namespace tovrin::storage::postgres
