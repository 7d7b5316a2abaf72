// SPDX-License-Identifier: Apache-2.0
// A PostgreSQL call kept to its thread's storage wait bound, on a real
// server (skipped without TOVRIN_TEST_PG_URL): a statement the bound cancels
// fails as busy, and one that PostgreSQL cancels for another reason (the
// URL's statement_timeout) fails once, as the permanent error it is; the
// cancel reaches the server the call's own connection is on, whatever
// else its URL lists; a statement sent to a backend that stopped reading
// ends by the bound too; the statements cut after a bound share one cancel
// grace, and under NoGracePastBound get none.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/storage_wait_bound.h"
#include "core/storage/postgres/bounded_reply.h"
#include "core/storage/postgres/connection.h"
#include "core/storage/sql/forwarding_session.h"
#include "core/storage/storage.h"
#include "tests/cpp/loopback_socket.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

using postgres::PgConnection;
using postgres::PgParam;
using sqlops::ForwardingSession;
using testing_util::keywords_with;
using testing_util::pg_url;
using testing_util::url_part;
using testing_util::PgDirect;
using testing_util::PgSchema;

// Counts the transactions begun through it: one per try of an operation.
class CountingSession final : public ForwardingSession {
 public:
  CountingSession(std::unique_ptr<sqlops::Session> inner,
                  std::shared_ptr<std::atomic<int>> begun)
      : ForwardingSession(std::move(inner)), begun_(std::move(begun)) {}
  Status begin(sqlops::TxKind kind) override {
    begun_->fetch_add(1);
    return ForwardingSession::begin(kind);
  }

 private:
  std::shared_ptr<std::atomic<int>> begun_;
};

// Polls (up to 30 s) until a statement waits for a lock `holder` holds.
bool someone_waits_for(PgDirect& holder) {
  PgDirect watcher("public");
  const std::string blocked =
      "SELECT COUNT(*) FROM pg_stat_activity WHERE " +
      std::to_string(PQbackendPID(holder.raw())) +
      " = ANY(pg_blocking_pids(pid))";
  for (int tries = 0; tries < 3000; ++tries) {
    const testing_util::Rows r = watcher.rows(blocked);
    if (!r.empty() && r[0][0] && *r[0][0] != "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs `call` on a thread of its own under a bound that is moved to now
// once the call waits for the lock `holder` holds; returns its result.
Status cancelled_by_bound(PgDirect& holder,
                          const std::function<Status()>& call) {
  StorageWaitInstant bound{kNoStorageWaitBound};
  std::optional<Status> got;
  std::thread caller([&] {
    const StorageWaitBound scope(bound);
    got.emplace(call());
  });
  EXPECT_TRUE(someone_waits_for(holder));
  bound.store(steady_ns(std::chrono::steady_clock::now()));
  caller.join();
  return std::move(*got);
}

// While alive, the cancels of statements cut at a bound have a minute to
// be answered: a live server answers at once, but a loaded machine may
// take longer than the product's grace to open the cancel's connection,
// and the statement would then end by its socket's shutdown instead.
class AnsweredCancels {
 public:
  AnsweredCancels() { postgres::TEST_set_cancel_grace_ms(60000); }
  ~AnsweredCancels() { postgres::TEST_set_cancel_grace_ms(0); }
  AnsweredCancels(const AnsweredCancels&) = delete;
  AnsweredCancels& operator=(const AnsweredCancels&) = delete;
};

std::string with_query_option(std::string url, const std::string& option) {
  url.append(url.find('?') == std::string::npos ? "?" : "&");
  return url.append(option);
}

TEST(PostgresBoundedReply, OnlyTheBoundsOwnCancelCountsAsBusy) {
  TOVRIN_REQUIRE_PG();
  const AnsweredCancels answered;
  PgSchema schema;
  ASSERT_TRUE(Storage::open_postgres(pg_url(), 1, schema.name(), true).ok());
  PgDirect holder(schema.name());
  ASSERT_EQ(holder.exec("BEGIN; LOCK TABLE jobs IN ACCESS EXCLUSIVE MODE"), "");

  struct Case {
    const char* name;
    std::string url;
    bool bounded;  // the bound ends the wait (else the statement_timeout)
    StorageCause cause;
    bool retryable;
    const char* text;
  } cases[] = {
      {"statement_timeout",
       with_query_option(pg_url(), "options=-c%20statement_timeout%3D100"),
       false, StorageCause::kOther, false, "statement timeout"},
      {"the bound", pg_url(), true, StorageCause::kBusy, true,
       "canceling statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto begun = std::make_shared<std::atomic<int>>(0);
    OpenOptions options;
    options.kind = BackendKind::kPostgres;
    options.db_url = c.url;
    options.schema = schema.name();
    options.pool_size = 1;
    options.auto_migrate = false;
    options.wrap_session = [begun](std::unique_ptr<sqlops::Session> s)
        -> std::unique_ptr<sqlops::Session> {
      return std::make_unique<CountingSession>(std::move(s), begun);
    };
    auto opened = Storage::open(options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Backend& db = *opened.value();
    // Its first statement waits for the jobs table; an outcome is tried
    // again while the store is busy.
    auto complete = [&] { return db.complete_job("j", Bytes{1}, std::nullopt); };
    const Status s =
        c.bounded ? cancelled_by_bound(holder, complete) : complete();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().cause(), c.cause) << s.error().message();
    EXPECT_EQ(s.error().retryable(), c.retryable) << s.error().message();
    EXPECT_NE(s.error().message().find(c.text), std::string::npos)
        << s.error().message();
    EXPECT_EQ(begun->load(), 1) << "the operation was tried again";
  }
}

// A listener that takes connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing_util::bind_loopback(fd_);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Until then, a connection to the port is refused.
  bool listen() { return ::listen(fd_, 16) == 0; }
  bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PostgresBoundedReply, TheCancelGoesToTheServerTheCallIsOn) {
  TOVRIN_REQUIRE_PG();
  const std::string host = url_part("host");
  const std::string port = url_part("port");
  SilentListener first;
  ASSERT_NE(first.port(), 0);
  // The first host refuses as the call's connection opens; by the time of
  // the cancel it takes connections and never answers.
  const std::string conninfo = keywords_with(
      "127.0.0.1," + (host.empty() ? "localhost" : host),
      std::to_string(first.port()) + "," + (port.empty() ? "5432" : port));
  if (conninfo.empty()) GTEST_SKIP() << "the test URL names a fixed address";
  const AnsweredCancels answered;
  PgSchema schema;
  PgDirect holder("public");
  ASSERT_EQ(holder.exec("CREATE SCHEMA \"" + schema.name() +
                        "\"; CREATE TABLE \"" + schema.name() +
                        "\".t (v int)"),
            "");
  ASSERT_EQ(holder.exec("BEGIN; LOCK TABLE \"" + schema.name() +
                        "\".t IN ACCESS EXCLUSIVE MODE"),
            "");
  auto conn = PgConnection::connect(conninfo);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(first.listen());

  const Status s = cancelled_by_bound(holder, [&] {
    return (*conn)->exec("SELECT COUNT(*) FROM \"" + schema.name() + "\".t");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().cause(), StorageCause::kBusy) << s.error().message();
  EXPECT_NE(s.error().message().find("canceling statement"), std::string::npos)
      << s.error().message();
  EXPECT_FALSE(first.reached()) << "the cancel went to the first host";
}

TEST(PostgresBoundedReply, WithNoGracePastTheBoundAStatementIsDroppedUncancelled) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  PgDirect holder("public");
  ASSERT_EQ(holder.exec("CREATE SCHEMA \"" + schema.name() +
                        "\"; CREATE TABLE \"" + schema.name() +
                        "\".t (v int)"),
            "");
  ASSERT_EQ(holder.exec("BEGIN; LOCK TABLE \"" + schema.name() +
                        "\".t IN ACCESS EXCLUSIVE MODE"),
            "");
  struct Case {
    const char* name;
    bool grace;
    StorageCause cause;
  } cases[] = {
      // Cancelled within the grace: the connection is fine for the next.
      {"grace", true, StorageCause::kBusy},
      // The bound is all it has: its socket is shut there.
      {"no grace", false, StorageCause::kConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = PgConnection::connect(pg_url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    std::optional<AnsweredCancels> answered;
    if (c.grace) answered.emplace();
    const Status s = cancelled_by_bound(holder, [&] {
      std::optional<NoGracePastBound> whole;
      if (!c.grace) whole.emplace();
      return (*conn)->exec("SELECT COUNT(*) FROM \"" + schema.name() +
                           "\".t");
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().cause(), c.cause) << s.error().message();
    EXPECT_EQ((*conn)->reusable(), c.grace);
  }
}

// SIGSTOP to a backend of the test's server, SIGCONT when it goes.
class StoppedBackend {
 public:
  // False when the process is not a PostgreSQL backend of this machine or
  // cannot be signalled.
  bool stop(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "postgres") return false;
    if (::kill(pid, SIGSTOP) != 0) return false;
    pid_ = pid;
    return true;
  }
  ~StoppedBackend() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  int pid_ = 0;
};

TEST(PostgresBoundedReply, ASendToAStoppedBackendEndsByTheBound) {
  TOVRIN_REQUIRE_PG();
  auto conn = PgConnection::connect(pg_url());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto pid = (*conn)->query("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // Far more than the socket's buffers hold: the send itself waits.
  const std::vector<PgParam> big = {
      PgParam::of_text(std::string(64 << 20, 'x'))};
  std::optional<Status> got;
  std::promise<void> done;
  StorageWaitInstant bound{kNoStorageWaitBound};
  std::thread caller;
  {
    StoppedBackend frozen;
    if (!frozen.stop(std::stoi(pid->text(0, 0)))) {
      GTEST_SKIP() << "cannot stop the server's backend";
    }
    bound.store(steady_ns(std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(200)));
    caller = std::thread([&] {
      const StorageWaitBound scope(bound);
      auto r = (*conn)->exec_params("SELECT length($1)", big);
      got.emplace(r.ok() ? ok_status() : Status(std::move(r).error()));
      done.set_value();
    });
    EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready)
        << "the send outlived its bound";
    // The backend goes on here, and a send still waiting ends.
  }
  caller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  // As at the bound of a reply that never comes: the link is given up.
  EXPECT_EQ(got->error().cause(), StorageCause::kConnection)
      << got->error().message();
  EXPECT_TRUE(got->error().retryable()) << got->error().message();
  EXPECT_FALSE((*conn)->reusable());
}

TEST(PostgresBoundedReply, StatementsCutAfterTheBoundShareOneCancelGrace) {
  TOVRIN_REQUIRE_PG();
  // A stop's last statements, each on a connection whose backend is frozen
  // (the postmaster runs, so every cancel's side connection opens).
  constexpr int kStatements = 20;
  std::vector<std::unique_ptr<PgConnection>> conns;
  std::vector<StoppedBackend> frozen(kStatements);
  for (int i = 0; i < kStatements; ++i) {
    auto conn = PgConnection::connect(pg_url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto pid = (*conn)->query("SELECT pg_backend_pid()");
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    if (!frozen[i].stop(std::stoi(pid->text(0, 0)))) {
      GTEST_SKIP() << "cannot stop the server's backend";
    }
    conns.push_back(std::move(*conn));
  }
  const auto bound_at = std::chrono::steady_clock::now();
  StorageWaitInstant bound{steady_ns(bound_at)};
  const StorageWaitBound scope(bound);
  for (auto& conn : conns) {
    const Status s = conn->exec("SELECT 1");
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(conn->reusable());
  }
  // One grace for them all, not one each (kStatements x the grace, far
  // past this bound).
  EXPECT_LT(std::chrono::steady_clock::now() - bound_at,
            postgres::kCancelGrace + std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace tovrin::storage
