// SPDX-License-Identifier: Apache-2.0
// The Redis client layer: the URL grammar and its refusals (no credential
// ever shown), opening errors against the test server, the pool's reuse
// rules, scripts that survive the server forgetting them, and the bounded
// waits for a server that stops answering or reading, or for a pooled
// connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/storage/storage_wait_bound.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/pool.h"
#include "core/storage/redis_backend/script.h"
#include "core/storage/redis_backend/url.h"
#include "tests/cpp/loopback_socket.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage::redis_backend {
namespace {

TEST(RedisUrlTest, AcceptedForms) {
  struct Case {
    const char* url;
    std::string host;
    int port;
    std::string unix_path;
    std::int64_t db;
    std::optional<std::string> user;
    std::optional<std::string> password;
  } cases[] = {
      {"redis://localhost", "localhost", 6379, "", 0, {}, {}},
      {"redis://h:7000/3", "h", 7000, "", 3, {}, {}},
      {"redis://h/", "h", 6379, "", 0, {}, {}},
      {"redis://[::1]:6380/2", "::1", 6380, "", 2, {}, {}},
      {"redis://[fe80::1]", "fe80::1", 6379, "", 0, {}, {}},
      {"redis://:s%40cret@h", "h", 6379, "", 0, {}, "s@cret"},
      {"redis://al%20ice:p:w@h:1/0", "h", 1, "", 0, "al ice", "p:w"},
      {"redis://u:a@b@h", "h", 6379, "", 0, "u", "a@b"},
      {"unix:///tmp/r%20s.sock", "", 6379, "/tmp/r s.sock", 0, {}, {}},
      {"unix://:pw@/run/redis.sock?db=5", "", 6379, "/run/redis.sock", 5, {},
       "pw"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_redis_url(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error().message();
    const RedisAddress& a = parsed.value();
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.unix_path, c.unix_path) << c.url;
    EXPECT_EQ(a.db, c.db) << c.url;
    EXPECT_EQ(a.username, c.user) << c.url;
    EXPECT_EQ(a.password, c.password) << c.url;
  }
}

TEST(RedisUrlTest, RefusalsNameTheFaultAndNeverTheSecret) {
  const char* bad[] = {
      "http://h",          "redis://",           "redis://:hunter2@",
      "redis://h:0",       "redis://h:65536",    "redis://h:x",
      "redis://h:",        "redis://[::1",       "redis://[::1]x",
      "redis://h/-1",      "redis://h/db",       "redis://h/0?timeout=1",
      "unix://relative",   "unix:///s?pw=hunter2", "redis://:hunter2@h:99999",
  };
  for (const char* url : bad) {
    auto parsed = parse_redis_url(url);
    ASSERT_FALSE(parsed.ok()) << url;
    EXPECT_TRUE(parsed.error().message().starts_with("Redis URL did not parse"))
        << url << ": " << parsed.error().message();
    EXPECT_EQ(parsed.error().message().find("hunter2"), std::string::npos);
  }
  auto tls = parse_redis_url("rediss://:hunter2@h:6380");
  ASSERT_FALSE(tls.ok());
  EXPECT_NE(tls.error().message().find("rediss://"), std::string::npos);
  EXPECT_EQ(tls.error().message().find("hunter2"), std::string::npos);
}

TEST(RedisUrlTest, RedactedUrlsHideThePasswordAndKeepTheAddress) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"redis://h:7000/3", "redis://h:7000/3"},
      {"redis://alice@h", "redis://alice@h"},
      {"redis://:s%40cret@h", "redis://:***@h"},
      {"redis://al%20ice:p:w@h:1/0", "redis://al%20ice:***@h:1/0"},
      {"redis://u:a@b@h", "redis://u:***@h"},
      {"redis://u:a/b@h/2", "redis://u:***@h/2"},
      {"unix://:pw@/run/redis.sock?db=5", "unix://:***@/run/redis.sock?db=5"},
  };
  for (const Case& c : cases) {
    const std::string shown = redacted_redis_url(c.url);
    EXPECT_EQ(shown, c.shown) << c.url;
    // Cut where the parser cuts: the address reads back the same.
    auto given = parse_redis_url(c.url);
    auto redacted = parse_redis_url(shown);
    ASSERT_TRUE(given.ok() && redacted.ok()) << c.url;
    EXPECT_EQ(redacted->describe(), given->describe()) << c.url;
    EXPECT_EQ(redacted->db, given->db) << c.url;
    EXPECT_EQ(redacted->username, given->username) << c.url;
  }
}

TEST(RedisScriptTest, DigestIsSha1) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex(std::string(1000, 'a')),
            "291e9a6c66994949b57ba5e650361e98fc36b1ba");
}

// A "server" that takes connections (the kernel does, from the backlog)
// and never answers nor reads, unless a test takes a connection's own end
// (accept_one) to see what came in or to write to it.
class SilentServer {
 public:
  SilentServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing_util::bind_loopback(listener_);
    if (port_ == 0 || ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "no listening socket";
    }
  }
  ~SilentServer() {
    for (int fd : accepted_) ::close(fd);
    ::close(listener_);
  }
  RedisAddress address(const std::string& userinfo = "", int db = 0) const {
    auto address = parse_redis_url("redis://" + userinfo + "127.0.0.1:" +
                                   std::to_string(port_) + "/" +
                                   std::to_string(db));
    EXPECT_TRUE(address.ok());
    return address.value();
  }
  // Opens a connection that waits `bound` for any reply.
  Result<std::unique_ptr<RedisConnection>> open(const std::string& userinfo,
                                                int db,
                                                std::chrono::milliseconds bound) {
    ConnectOptions options;
    options.command_timeout = bound;
    return RedisConnection::open(address(userinfo, db), options);
  }
  // The server's end of the oldest connection not taken yet; closed with
  // the server.
  int accept_one() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(fd, 0);
    accepted_.push_back(fd);
    return fd;
  }
  // The bytes that came in on `fd` (none is ever read).
  static std::size_t unread(int fd) {
    int n = 0;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &n), 0);
    return static_cast<std::size_t>(n);
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

constexpr char kNoReply[] =
    "redis error: no reply from the server within 200 ms";
constexpr char kMayHaveRun[] =
    "redis error: no reply from the server within 200 ms (the command may "
    "have been applied)";

// One command goes through command(), more through pipeline().
Status send_commands(RedisConnection& conn, const std::vector<Argv>& commands) {
  if (commands.size() == 1) {
    TOVRIN_TRY(conn.command(commands[0]));
  } else {
    TOVRIN_TRY(conn.pipeline(commands));
  }
  return ok_status();
}

// Past the bound a call fails and the connection is not used again. What
// the failure says depends on what went out: a write the server may run
// when it wakes is not to be repeated (it is not transient); a call that
// changes nothing stored is.
TEST(RedisClientTest, AServerThatStopsAnsweringFailsTheCallWithinTheBound) {
  SilentServer server;
  struct Case {
    const char* what;
    std::vector<Argv> commands;
    const char* text;
  } cases[] = {
      {"a read", {{"PING"}}, kNoReply},
      {"a write", {{"SET", "k", "v"}}, kMayHaveRun},
      {"a script", {{"EVALSHA", "0123", "0"}}, kMayHaveRun},
      {"a pipeline of reads", {{"GET", "a"}, {"MGET", "b", "c"}}, kNoReply},
      {"a pipeline with a write", {{"GET", "a"}, {"DEL", "b"}}, kMayHaveRun},
  };
  for (const Case& c : cases) {
    auto conn = server.open("", 0, std::chrono::milliseconds(200));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    const Status done = send_commands(*conn.value(), c.commands);
    ASSERT_FALSE(done.ok()) << c.what;
    const CoreError& error = done.error();
    EXPECT_EQ(error.message(), c.text) << c.what;
    const bool unknown = c.text == kMayHaveRun;
    EXPECT_EQ(error.outcome_unknown(), unknown) << c.what;
    EXPECT_EQ(error.is_transient(), !unknown) << c.what;
    // A reply held back that changed nothing is no outage by itself.
    EXPECT_EQ(error.cause() == StorageCause::kNoReply, !unknown) << c.what;
    EXPECT_FALSE(conn.value()->reusable()) << c.what;
  }
}

// A new connection's first commands (AUTH, SELECT) wait no longer and fail
// with the same text; they change nothing stored, so a new try is safe.
TEST(RedisClientTest, ANewConnectionsFirstCommandsFailWithinTheBound) {
  SilentServer server;
  for (const auto& [userinfo, db] :
       {std::pair<std::string, int>{"", 1}, {":secret@", 0}}) {
    auto conn = server.open(userinfo, db, std::chrono::milliseconds(200));
    ASSERT_FALSE(conn.ok()) << userinfo << db;
    EXPECT_EQ(conn.error().message(), kNoReply);
    EXPECT_TRUE(conn.error().is_transient());
  }
}

// A stop's deadline set while a checkout waits for a pooled connection
// (every one held by a thread stuck on the server) ends the wait, not the
// pool's own patience, with the pool error every store's pool gives.
TEST(RedisClientTest, AWaitingCheckoutEndsWhenItsThreadsBoundComesForward) {
  SilentServer server;
  ConnectOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  auto pool = RedisPool::create(server.address(), options, 1);
  auto held = pool->checkout();
  ASSERT_TRUE(held.ok()) << held.error().message();
  StorageWaitInstant stop{kNoStorageWaitBound};
  std::atomic<bool> waiting{false};
  std::optional<Result<RedisPool::Lease>> got;
  std::thread waiter([&] {
    const StorageWaitBound bounded(stop);
    waiting = true;
    got.emplace(pool->checkout());
  });
  while (!waiting) std::this_thread::yield();
  stop.store(steady_ns(std::chrono::steady_clock::now()));
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_TRUE(got->error().is(ErrorKind::kConnectionPool))
      << got->error().message();
  EXPECT_EQ(got->error().message(),
            "connection pool error: timed out waiting for connection");
  EXPECT_EQ(pool->TEST_open_count(), 1u);
}

// A command the server does not take in (a frozen server: the socket
// buffers fill) holds a stopping thread until its stop deadline, not the
// 30 s command bound. What went out of a write may have been applied.
TEST(RedisClientTest, ASendTheServerDoesNotTakeEndsAtTheStopDeadline) {
  // More than the socket buffers of both ends can hold.
  const std::string big(48 << 20, 'x');
  constexpr char kStopped[] =
      "redis error: no reply from the server before the worker's stop "
      "deadline";
  struct Case {
    const char* what;
    const char* name;
    bool writes;
  } cases[] = {{"a write", "SET", true}, {"a read", "EXISTS", false}};
  SilentServer server;
  for (const Case& c : cases) {
    auto conn = server.open("", 0, kReplyBound);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    const int peer = server.accept_one();
    StorageWaitInstant stop{kNoStorageWaitBound};
    std::optional<Result<Reply>> got;
    std::thread caller([&] {
      const StorageWaitBound bounded(stop);
      got.emplace(conn.value()->command({c.name, "k", big}));
    });
    // Part of the command is in: the stop comes while the rest waits.
    pollfd in{peer, POLLIN, 0};
    EXPECT_EQ(::poll(&in, 1, -1), 1) << c.what;
    stop.store(steady_ns(std::chrono::steady_clock::now()));
    caller.join();
    ASSERT_TRUE(got.has_value()) << c.what;
    ASSERT_FALSE(got->ok()) << c.what;
    const CoreError& error = got->error();
    EXPECT_EQ(error.message(),
              std::string(kStopped) +
                  (c.writes ? " (the command may have been applied)" : ""))
        << c.what;
    EXPECT_EQ(error.outcome_unknown(), c.writes) << c.what;
    EXPECT_EQ(error.is_transient(), !c.writes) << c.what;
    EXPECT_FALSE(conn.value()->reusable()) << c.what;
    EXPECT_LT(SilentServer::unread(peer), big.size()) << c.what;
  }
}

// A wait for a reply that ends (its bound or a stop deadline passed) first
// takes what the socket already holds: a reply that came is the outcome,
// not "may have been applied". The bound here is 0 ms, so every wait ends
// at once; the replies are in the socket before the commands go out.
TEST(RedisClientTest, AReplyAlreadyInIsTakenWhenTheWaitEnds) {
  struct Case {
    const char* what;
    std::vector<Argv> commands;
    const char* replies;
  } cases[] = {
      {"a write", {{"SET", "k", "v"}}, "+OK\r\n"},
      {"a pipeline", {{"SET", "k", "v"}, {"INCR", "n"}}, "+OK\r\n:1\r\n"},
  };
  SilentServer server;
  for (const Case& c : cases) {
    auto conn = server.open("", 0, std::chrono::milliseconds(0));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    const int peer = server.accept_one();
    const std::string replies = c.replies;
    ASSERT_EQ(::send(peer, replies.data(), replies.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(replies.size()));
    while (conn.value()->idle_link_sound()) std::this_thread::yield();
    const Status done = send_commands(*conn.value(), c.commands);
    EXPECT_TRUE(done.ok()) << c.what << ": " << done.error().message();
    EXPECT_TRUE(conn.value()->reusable()) << c.what;
  }
}

// Tests against the server in TOVRIN_TEST_REDIS_URL.
class RedisServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TOVRIN_TEST_REDIS_URL");
    if (url == nullptr || *url == '\0') {
      if (std::getenv("CI") != nullptr) FAIL() << "TOVRIN_TEST_REDIS_URL unset";
      GTEST_SKIP() << "TOVRIN_TEST_REDIS_URL not set";
    }
    url_ = url;
    auto address = parse_redis_url(url_);
    ASSERT_TRUE(address.ok());
    address_ = address.value();
    pool_ = RedisPool::create(address_, ConnectOptions{}, 2);
  }

  // The test server's URL with credentials put in front of the host.
  std::string url_with(const std::string& userinfo) const {
    return "redis://" + userinfo + "@" + address_.describe() + "/" +
           std::to_string(address_.db);
  }

  std::string url_;
  RedisAddress address_;
  std::shared_ptr<RedisPool> pool_;
};

TEST_F(RedisServerTest, OpeningErrorsAreClearAndHideThePassword) {
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"redis://:hunter2@127.0.0.1:1/0",
       "config error: Redis connection error: 127.0.0.1:1: Connection refused"},
      {url_with(":hunter2"), "config error: Redis connection error: "},
      {"rediss://:hunter2@" + address_.describe(),
       "config error: Redis connection error: Redis URL did not parse: "},
      {"redis://:hunter2@[::1", "config error: Redis connection error: Redis "
                                "URL did not parse: "},
  };
  for (const Case& c : cases) {
    auto opened = RedisBackend::open(c.url, "tovrin-test-open:", nullptr);
    ASSERT_FALSE(opened.ok()) << c.url;
    EXPECT_TRUE(opened.error().message().starts_with(c.expected))
        << opened.error().message();
    EXPECT_TRUE(opened.error().is(ErrorKind::kConfig));
    EXPECT_EQ(opened.error().message().find("hunter2"), std::string::npos)
        << opened.error().message();
  }
}

// A server that requires a password, without touching the default user
// other tests share: an ACL user of this test's own, deleted at the end.
TEST_F(RedisServerTest, AnAclUserNeedsItsPassword) {
  const std::string user = "tovrin-test-" + testing_util::random_hex(8);
  auto lease = pool_->checkout();
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  RedisConnection& conn = *lease.value();
  ASSERT_TRUE(conn.command({"ACL", "SETUSER", user, "on", ">s3cret-pw", "+@all",
                            "~*"})
                  .ok());
  auto wrong = RedisBackend::open(url_with(user + ":wrong-pw"), "p:", nullptr);
  auto right = RedisBackend::open(url_with(user + ":s3cret-pw"), "p:", nullptr);
  ASSERT_TRUE(conn.command({"ACL", "DELUSER", user}).ok());

  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("AUTH refused"), std::string::npos)
      << wrong.error().message();
  EXPECT_EQ(wrong.error().message().find("wrong-pw"), std::string::npos);
  EXPECT_TRUE(right.ok()) << right.error().message();
}

TEST_F(RedisServerTest, ScriptsRunAgainAfterTheServerForgetsThem) {
  static const Script echo("return {KEYS[1], ARGV[1], ARGV[2]}");
  auto lease = pool_->checkout();
  ASSERT_TRUE(lease.ok());
  RedisConnection& conn = *lease.value();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(conn.command({"SCRIPT", "FLUSH"}).ok());
    // Text that would break a script if it were spliced into one.
    auto r = run_script(conn, echo, {"k"}, {"') return 1 --", std::string("a\0b", 3)});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().as_texts().value(),
              (std::vector<std::string>{"k", "') return 1 --",
                                        std::string("a\0b", 3)}));
  }
  auto failing = run_script(conn, Script("return redis.error_reply('boom')"),
                            {}, {});
  ASSERT_FALSE(failing.ok());
  EXPECT_TRUE(failing.error().message().starts_with("redis error: "));
  EXPECT_NE(failing.error().message().find("boom"), std::string::npos);
}

TEST_F(RedisServerTest, PoolDropsConnectionsThatSawAnErrorOrAWatch) {
  {
    auto a = pool_->checkout();
    auto b = pool_->checkout();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(&*a.value(), &*b.value());
    EXPECT_EQ(pool_->TEST_open_count(), 2u);
  }
  EXPECT_EQ(pool_->TEST_idle_count(), 2u);
  {
    auto a = pool_->checkout();
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE((*a.value()).command({"NO-SUCH-COMMAND"}).ok());
  }
  EXPECT_EQ(pool_->TEST_open_count(), 1u);
  const std::string key = "tovrin-test-" + testing_util::random_hex(8);
  {
    auto a = pool_->checkout();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE((*a.value()).command({"WATCH", key}).ok());
    (*a.value()).set_watching(true);
  }
  // The WATCH above must not abort this transaction: the connection was
  // reset (or dropped) when it came back.
  auto a = pool_->checkout();
  auto b = pool_->checkout();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE((*b.value()).command({"SET", key, "x"}).ok());
  for (auto* lease : {&a, &b}) {
    auto done = (*lease->value()).transaction({{"DEL", key}});
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(done.value().has_value());
  }
}

// An argument longer than the server takes is refused before anything of
// its exchange is sent, and for good: the server would drop the
// connection, which reads as lost and retryable, for a command that can
// never succeed. The connection goes on serving.
TEST_F(RedisServerTest, AnArgumentOverTheServersLimitIsRefusedForGood) {
  pool_->set_max_argument_bytes(1024);
  const std::string key = "tovrin-test-" + testing_util::random_hex(8);
  const std::string fits(1024, 'x');
  const std::string over(1025, 'x');
  auto lease = pool_->checkout();
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  RedisConnection& conn = *lease.value();
  std::vector<CoreError> refusals;
  {
    Result<Reply> one = conn.command({"SET", key, over});
    ASSERT_FALSE(one.ok());
    refusals.push_back(std::move(one).error());
    Result<std::vector<Reply>> piped =
        conn.pipeline({{"SET", key, fits}, {"SET", key, over}});
    ASSERT_FALSE(piped.ok());
    refusals.push_back(std::move(piped).error());
    auto multi = conn.transaction({{"SET", key, fits}, {"APPEND", key, over}});
    ASSERT_FALSE(multi.ok());
    refusals.push_back(std::move(multi).error());
  }
  for (const CoreError& e : refusals) {
    EXPECT_TRUE(e.is(ErrorKind::kPermanent)) << e.message();
    EXPECT_FALSE(e.is_transient());
    EXPECT_NE(e.message().find("1025 bytes"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("proto-max-bulk-len of 1024"), std::string::npos)
        << e.message();
  }
  EXPECT_TRUE(conn.reusable());
  // Not even the commands before the long one went out.
  EXPECT_TRUE(conn.command({"GET", key}).value().is_nil());
  EXPECT_TRUE(conn.command({"SET", key, fits}).ok());
  EXPECT_TRUE(conn.command({"DEL", key}).ok());
}

// A streamed argument goes out as its parts are made and is stored whole;
// a part that fails, or parts that come to another length than announced,
// end the exchange with nothing stored, and the connection, which the
// server holds in the middle of a command, is not used again.
TEST_F(RedisServerTest, AStreamedArgumentIsStoredWholeOrNotAtAll) {
  const std::string key = "tovrin-test-" + testing_util::random_hex(8);
  const Argv set = {"SET", key, "", "PX", "60000"};
  {
    auto lease = pool_->checkout();
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    RedisConnection& conn = *lease.value();
    const std::vector<std::string> parts = {"head[", std::string(70000, '7'),
                                            "]tail"};
    std::size_t next = 0;
    auto stored = conn.command_streamed(
        set, 2, 70010, [&](std::string& out) -> Status {
          out += parts.at(next++);
          return ok_status();
        });
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(conn.command({"GET", key}).value().str,
              parts[0] + parts[1] + parts[2]);
    EXPECT_GT(conn.command({"PTTL", key}).value().integer, 0);
    EXPECT_TRUE(conn.reusable());
    ASSERT_TRUE(conn.command({"DEL", key}).ok());
  }
  struct Case {
    const char* what;
    std::uint64_t length;
    RedisConnection::Part part;
  } cases[] = {
      {"a part that fails", 10,
       [](std::string& out) -> Status {
         out += "abc";
         return CoreError::plain("made no more");
       }},
      {"parts longer than announced", 4,
       [](std::string& out) -> Status {
         out += "abcde";
         return ok_status();
       }},
      {"a part that makes nothing", 10,
       [](std::string&) -> Status { return ok_status(); }},
  };
  for (const Case& c : cases) {
    {
      auto lease = pool_->checkout();
      ASSERT_TRUE(lease.ok()) << lease.error().message();
      EXPECT_FALSE(lease.value()->command_streamed(set, 2, c.length, c.part)
                       .ok())
          << c.what;
      EXPECT_FALSE(lease.value()->reusable()) << c.what;
    }
    auto lease = pool_->checkout();
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    EXPECT_TRUE(lease.value()->command({"GET", key}).value().is_nil())
        << c.what;
  }
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
