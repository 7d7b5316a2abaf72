// SPDX-License-Identifier: Apache-2.0
#include "core/storage/postgres/bounded_reply.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "core/storage/lock_wait_bound.h"

namespace tovrin::storage::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled statement's answer may take before the socket is
// shut: a live server answers a cancel within milliseconds.
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

// The thread's bound, or never.
Clock::time_point bound_or_never() {
  return lock_wait_bound().value_or(Clock::time_point::max());
}

// The connection's connect_timeout in seconds (the URL's, or the
// caller's default); 0 for none.
int connect_timeout_s(PGconn* conn) {
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return 0;
  int seconds = 0;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
      seconds = std::atoi(o->val);
    }
  }
  PQconninfoFree(options);
  return seconds;
}

void cancel(PGconn* conn) {
  PGcancel* handle = PQgetCancel(conn);
  if (handle == nullptr) return;
  char why[256];
  (void)PQcancel(handle, why, sizeof why);
  PQfreeCancel(handle);
}

}  // namespace

void await_result(PGconn* conn) {
  bool cancelled = false;
  Clock::time_point give_up = Clock::time_point::max();
  for (;;) {
    if (PQconsumeInput(conn) == 0 || !PQisBusy(conn)) return;
    const int fd = PQsocket(conn);
    if (fd < 0) return;
    const Clock::time_point deadline =
        cancelled ? give_up : bound_or_never();
    if (wait_for_fd(fd, POLLIN, deadline) == FdWait::kReady) continue;
    if (!cancelled) {
      // The bound passed: the statement (a lock wait, most likely) ends
      // with the cancel's error, and nothing it did stays.
      cancel(conn);
      cancelled = true;
      give_up = Clock::now() + kCancelGrace;
      continue;
    }
    // No answer even to the cancel: the server is gone or frozen. The
    // reads that follow fail, and the connection is not reused.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
}

PGresult* last_result(PGconn* conn) {
  PGresult* last = nullptr;
  for (;;) {
    await_result(conn);
    PGresult* res = PQgetResult(conn);
    if (res == nullptr) break;
    const ExecStatusType st = PQresultStatus(res);
    if (last != nullptr && PQresultStatus(last) == PGRES_FATAL_ERROR) {
      PQclear(res);
    } else {
      PQclear(last);
      last = res;
    }
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH ||
        PQstatus(conn) == CONNECTION_BAD) {
      break;
    }
  }
  return last;
}

PGconn* connect_bounded(const char* const* keys, const char* const* values,
                        bool* timed_out) {
  *timed_out = false;
  PGconn* conn = PQconnectStartParams(keys, values, 1);
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) return conn;
  const Clock::time_point deadline =
      connect_timeout_s(conn) > 0
          ? lock_wait_deadline(std::chrono::seconds(connect_timeout_s(conn)))
          : bound_or_never();
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK && polled != PGRES_POLLING_FAILED) {
    const short events = polled == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (wait_for_fd(PQsocket(conn), events, deadline) != FdWait::kReady) {
      PQfinish(conn);
      *timed_out = true;
      return nullptr;
    }
    polled = PQconnectPoll(conn);
  }
  return conn;
}

}  // namespace tovrin::storage::postgres
