// SPDX-License-Identifier: Apache-2.0
#include "core/storage/postgres/bounded_reply.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/storage_wait_bound.h"
#include "core/util/test_duration.h"

namespace tovrin::storage::postgres {

namespace {

using Clock = std::chrono::steady_clock;


// The connection whose command this thread's waits cancelled at the bound
// last, until that is classed (take_own_cancel) or another command starts.
thread_local const PGconn* own_cancel = nullptr;

// The thread's bound (or its reply patience's end, when sooner), or never.
Clock::time_point bound_or_never() {
  return reply_wait_bound().value_or(Clock::time_point::max());
}

int connect_timeout_s(PGconn* conn);

util::TestDuration cancel_grace_override;

// When the cancels of the statements cut at `bound` must have ended: at
// the bound itself under a NoGracePastBound scope.
Clock::time_point cancel_grace_end(Clock::time_point bound) {
  const std::chrono::milliseconds grace = cancel_grace();
  if (no_grace_past_bound() || bound >= Clock::time_point::max() - grace) {
    return bound;
  }
  return bound + grace;
}

// A connection opened with `keys` and `values` (expanding a URL among them
// when `expand`), its waits ending by `by`, or when none is given by its
// connect_timeout (and the thread's bound); null when it could not be made
// or did not open in time (*timed_out says which).
PGconn* open_by(const char* const* keys, const char* const* values,
                bool expand, std::optional<Clock::time_point> by,
                bool* timed_out) {
  *timed_out = false;
  PGconn* conn = PQconnectStartParams(keys, values, expand ? 1 : 0);
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) return conn;
  if (!by) {
    const int seconds = connect_timeout_s(conn);
    by = seconds > 0 ? storage_wait_deadline(std::chrono::seconds(seconds))
                     : bound_or_never();
  }
  const Clock::time_point deadline = *by;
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

// Whether `keyword` picks the server among several: the side connection
// of a cancel names the one server instead.
bool picks_server(std::string_view keyword) {
  return keyword == "host" || keyword == "hostaddr" || keyword == "port" ||
         keyword == "target_session_attrs" || keyword == "load_balance_hosts";
}

// Cancels what `conn` runs, within `by`, from a connection of its own:
// libpq's cancel request waits for the server's answer with no end, which
// a frozen server never gives.
//
// The side connection goes to the address `conn` is connected to and
// nowhere else: the URL may list several hosts (tried in turn, or picked
// by target_session_attrs), and a pid on another server is another
// backend. Through a pooler such as PgBouncer the pid is not the server
// backend's, so the cancel does not reach the statement there: only the
// socket's shutdown after the grace ends the wait.
void cancel(PGconn* conn, Clock::time_point by) {
  // The caller's bound has passed; this wait keeps to `by` alone.
  const StorageWaitInstant unbounded{kNoStorageWaitBound};
  const StorageWaitBound scope(unbounded);
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return;
  std::vector<const char*> keys;
  std::vector<const char*> values;
  auto put = [&](const char* key, const char* value) {
    if (value == nullptr || *value == '\0') return;
    keys.push_back(key);
    values.push_back(value);
  };
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (!picks_server(o->keyword)) put(o->keyword, o->val);
  }
  // The name (for TLS and the password file) and, over TCP, the address.
  put("host", PQhost(conn));
  put("hostaddr", PQhostaddr(conn));
  put("port", PQport(conn));
  keys.push_back(nullptr);
  values.push_back(nullptr);
  bool timed_out = false;
  PGconn* side = open_by(keys.data(), values.data(), false, by, &timed_out);
  PQconninfoFree(options);
  if (side == nullptr) return;
  // A backend already gone draws a warning, which libpq would print to
  // stderr.
  PQsetNoticeProcessor(side, [](void*, const char*) {}, nullptr);
  const std::string sql =
      "SELECT pg_cancel_backend(" + std::to_string(PQbackendPID(conn)) + ")";
  if (PQstatus(side) == CONNECTION_OK && PQsendQuery(side, sql.c_str()) != 0) {
    while (PQconsumeInput(side) != 0 && PQisBusy(side) &&
           wait_for_fd(PQsocket(side), POLLIN, by) == FdWait::kReady) {
    }
  }
  PQfinish(side);
}

}  // namespace

std::chrono::milliseconds cancel_grace() {
  return cancel_grace_override.or_built_in(kCancelGrace);
}

void TEST_set_cancel_grace_ms(std::int64_t ms) {
  cancel_grace_override.set(ms);
}

bool flush_bounded(PGconn* conn) {
  int left = PQflush(conn);
  if (left == 0) return true;
  while (left > 0) {
    const int fd = PQsocket(conn);
    if (fd < 0) break;
    // Answers are read meanwhile, as libpq asks: a server held up writing
    // to this connection reads nothing more from it.
    const FdWait waited = wait_for_fd(fd, POLLOUT | POLLIN, bound_or_never());
    if (waited == FdWait::kOver) reply_wait_ended();
    if (waited != FdWait::kReady || PQconsumeInput(conn) == 0) break;
    left = PQflush(conn);
  }
  if (left == 0) return true;
  const int fd = PQsocket(conn);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    // libpq learns of it now: the connection reads as bad (never reused)
    // and its error says the link is gone.
    PQconsumeInput(conn);
  }
  return false;
}

bool take_own_cancel(const PGconn* conn) {
  if (conn == nullptr || own_cancel != conn) return false;
  own_cancel = nullptr;
  return true;
}

void forget_own_cancel() { own_cancel = nullptr; }

void await_result(PGconn* conn) {
  if (!flush_bounded(conn)) return;
  bool cancelled = false;
  Clock::time_point give_up = Clock::time_point::max();
  for (;;) {
    if (PQconsumeInput(conn) == 0 || !PQisBusy(conn)) return;
    const int fd = PQsocket(conn);
    if (fd < 0) return;
    if (cancelled) {
      // The answer to the cancelled statement, in what is left of the
      // grace (the thread's bound has passed: it counts no more).
      const StorageWaitInstant unbounded{kNoStorageWaitBound};
      const StorageWaitBound scope(unbounded);
      if (wait_for_fd(fd, POLLIN, give_up) == FdWait::kReady) continue;
      // No answer: the server is gone or frozen. The reads that follow
      // fail, and the connection is not reused.
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    const Clock::time_point bound = bound_or_never();
    const FdWait waited = wait_for_fd(fd, POLLIN, bound);
    if (waited == FdWait::kReady) continue;
    if (waited == FdWait::kOver) reply_wait_ended();
    // The bound passed: the statement (a lock wait, most likely) ends
    // with the cancel's error, and nothing it did stays. The grace runs
    // from the bound, not from now: the statements a stop still sends
    // after it share one grace instead of adding one each. A wait that
    // failed (poll's own error) ends with a grace from now, bounded even
    // where the thread has no bound.
    give_up = waited == FdWait::kOver ? cancel_grace_end(bound_or_never())
                                      : Clock::now() + cancel_grace();
    if (Clock::now() >= give_up) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    cancel(conn, give_up);
    cancelled = true;
    own_cancel = conn;
  }
}

PGresult* last_result(PGconn* conn) {
  forget_own_cancel();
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
  return open_by(keys, values, true, std::nullopt, timed_out);
}

}  // namespace tovrin::storage::postgres
