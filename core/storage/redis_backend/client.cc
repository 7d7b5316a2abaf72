// SPDX-License-Identifier: Apache-2.0
// The hiredis connection: connect with timeouts, AUTH and SELECT, argv
// commands and pipelines, and the one translation of its errors.
#include "core/storage/redis_backend/client.h"

// sds.h (hiredis's buffers) declares its functions without C linkage;
// hiredis.h finds it included.
extern "C" {
#include <hiredis/sds.h>
}
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/storage/storage_wait_bound.h"
#include "core/util/test_duration.h"

namespace tovrin::storage::redis_backend {

namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// The reader builds Reply trees itself: a reply's text is copied once,
// out of the reader's buffer, and not again out of a redisReply (a job's
// document can be hundreds of megabytes; every copy of it is the worker's
// memory). A child is built in its place in the parent's elements, which
// are sized when the array is made. None on running out of memory (the
// reader then fails the connection).
Reply* reply_slot(const redisReadTask* task) noexcept {
  if (task->parent == nullptr) return new (std::nothrow) Reply();
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->elements[static_cast<std::size_t>(task->idx)];
}

void* create_string(const redisReadTask* task, char* str, size_t len) {
  Reply* r = reply_slot(task);
  if (r == nullptr) return nullptr;
  r->type = task->type == REDIS_REPLY_STATUS  ? Reply::Type::kStatus
            : task->type == REDIS_REPLY_ERROR ? Reply::Type::kError
                                              : Reply::Type::kString;
  try {
    r->str.assign(str, len);
  } catch (const std::bad_alloc&) {
    if (task->parent == nullptr) delete r;
    return nullptr;
  }
  return r;
}

void* create_array(const redisReadTask* task, int elements) {
  Reply* r = reply_slot(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::kArray;
  try {
    r->elements.resize(static_cast<std::size_t>(std::max(elements, 0)));
  } catch (const std::bad_alloc&) {
    if (task->parent == nullptr) delete r;
    return nullptr;
  }
  return r;
}

void* create_integer(const redisReadTask* task, long long value) {
  Reply* r = reply_slot(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::kInteger;
  r->integer = value;
  return r;
}

void* create_nil(const redisReadTask* task) {
  Reply* r = reply_slot(task);
  if (r == nullptr) return nullptr;
  r->type = Reply::Type::kNil;
  return r;
}

// Only ever called on a whole tree's root.
void free_reply(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions kReplyFunctions = {create_string, create_array,
                                             create_integer, create_nil,
                                             free_reply};

// Drops the reader's buffer once a long reply left it empty: it keeps the
// room of the longest reply read until the next one comes otherwise.
void release_read_buffer(redisContext* ctx) {
  redisReader* r = ctx->reader;
  constexpr std::size_t kKeep = 1u << 20;
  if (r->len != r->pos || r->buf == nullptr || sdsavail(r->buf) < kKeep) {
    return;
  }
  sds fresh = sdsempty();
  if (fresh == nullptr) return;
  sdsfree(r->buf);
  r->buf = fresh;
  r->pos = 0;
  r->len = 0;
}

const char* type_name(Reply::Type t) {
  switch (t) {
    case Reply::Type::kNil:
      return "nil";
    case Reply::Type::kString:
      return "string";
    case Reply::Type::kStatus:
      return "status";
    case Reply::Type::kInteger:
      return "integer";
    case Reply::Type::kArray:
      return "array";
    case Reply::Type::kError:
      return "error";
  }
  return "unknown";
}

CoreError unexpected(const Reply& r, const char* wanted) {
  return CoreError::redis(std::string("unexpected reply: ") +
                          type_name(r.type) + " where " + wanted +
                          " was expected");
}

void append_argv(redisContext* ctx, const Argv& argv) {
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (const std::string& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), ptrs.data(),
                         lens.data());
}

// How a wait for the server on a connection ended: kLost, the connection
// failed (ctx->errstr); kNoReply, the wait's own patience ran out; kStopped,
// the calling thread's storage wait bound (a stopping worker's deadline,
// looked at while waiting) passed first.
enum class Wait { kDone, kLost, kNoReply, kStopped };

// Marks `ctx` failed as hiredis would, for the callers' texts.
void fail(redisContext* ctx, int type, const char* text) {
  ctx->err = type;
  std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", text);
}

// The end of a wait begun with `patience` that ended at its deadline.
Wait ended(std::chrono::steady_clock::time_point own) {
  return std::chrono::steady_clock::now() >= own ? Wait::kNoReply
                                                 : Wait::kStopped;
}

// Whether the calling thread's storage wait bound (a stopping worker's
// deadline) has passed. A long exchange whose bytes keep coming never
// waits, so it looks at the bound itself as it goes: a reply of hundreds
// of megabytes held a worker's stop for minutes.
bool past_bound() { return storage_wait_bound_passed(); }

// Sends what is queued on `ctx`. The socket takes what it can without
// blocking; between writes the wait for it to take more is ours, as for a
// reply: `patience` from the last progress, or the thread's bound, so a
// server that stops reading (a frozen one, its buffers full) holds a call
// no longer than either. *sent: the bytes that went out.
Wait send_queued_bytes(redisContext* ctx, std::chrono::milliseconds patience,
                       std::size_t* sent) {
  const std::size_t queued = sdslen(ctx->obuf);
  *sent = 0;
  while (*sent < queued) {
    const ssize_t n = ::send(ctx->fd, ctx->obuf + *sent, queued - *sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      *sent += static_cast<std::size_t>(n);
      if (*sent < queued && past_bound()) return Wait::kStopped;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      fail(ctx, REDIS_ERR_IO, std::strerror(errno));
      return Wait::kLost;
    }
    const auto own = std::chrono::steady_clock::now() + patience;
    const FdWait ready =
        wait_for_fd(ctx->fd, POLLOUT, storage_wait_deadline(patience));
    if (ready == FdWait::kOver) return ended(own);
    if (ready == FdWait::kFailed) {
      fail(ctx, REDIS_ERR_IO, std::strerror(errno));
      return Wait::kLost;
    }
  }
  // A fresh buffer, as hiredis leaves it: a pooled connection does not
  // keep the room of its longest command.
  sdsfree(ctx->obuf);
  ctx->obuf = sdsempty();
  if (ctx->obuf == nullptr) {
    fail(ctx, REDIS_ERR_OOM, "Out of memory");
    return Wait::kLost;
  }
  return Wait::kDone;
}

enum class Fed { kFed, kEmpty, kLost };

// How many reads of what already came a wait that ended at its deadline
// still hands to the reader (16 KiB each): a short reply that came while
// nobody looked is taken, a long one still coming is not waited out.
constexpr int kLateChunks = 64;

// Hands what the socket holds now to the reply reader, without waiting.
Fed feed(redisContext* ctx) {
  char buf[16 * 1024];
  const ssize_t n = ::recv(ctx->fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    if (redisReaderFeed(ctx->reader, buf, static_cast<std::size_t>(n)) !=
        REDIS_OK) {
      fail(ctx, REDIS_ERR_PROTOCOL, ctx->reader->errstr);
      return Fed::kLost;
    }
    return Fed::kFed;
  }
  if (n == 0) {
    fail(ctx, REDIS_ERR_EOF, "Server closed the connection");
    return Fed::kLost;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return Fed::kEmpty;
  }
  fail(ctx, REDIS_ERR_IO, std::strerror(errno));
  return Fed::kLost;
}

// Reads the next reply of what was sent on `ctx` into *out. The waits for
// the server are ours, not the socket's: they end after `patience`
// (kNoReply) or at the calling thread's storage wait bound (kStopped), so
// a server that stops answering, a paused one among them, never holds a
// call longer than either.
Wait await_reply(redisContext* ctx, std::chrono::milliseconds patience,
                 void** out) {
  const auto own = std::chrono::steady_clock::now() + patience;
  const auto deadline = storage_wait_deadline(patience);
  *out = nullptr;
  // The first read waits for the server; the rest of a long reply is
  // mostly there already, and is read before any wait.
  bool waited = false;
  for (;;) {
    if (redisGetReplyFromReader(ctx, out) != REDIS_OK) return Wait::kLost;
    if (*out != nullptr) {
      release_read_buffer(ctx);
      return Wait::kDone;
    }
    if (waited) {
      if (past_bound()) return Wait::kStopped;
      const Fed fed = feed(ctx);
      if (fed == Fed::kFed) continue;
      if (fed == Fed::kLost) return Wait::kLost;
    }
    const FdWait ready = wait_for_fd(ctx->fd, POLLIN, deadline);
    if (ready == FdWait::kOver) {
      // A reply that came while nobody looked is the outcome: it takes no
      // wait to read. One still coming (a long one) is not waited for.
      for (int chunk = 0; chunk < kLateChunks && feed(ctx) == Fed::kFed;
           ++chunk) {
        if (redisGetReplyFromReader(ctx, out) != REDIS_OK) break;
        if (*out != nullptr) return Wait::kDone;
      }
      return ended(own);
    }
    if (ready == FdWait::kFailed) return Wait::kLost;
    if (feed(ctx) == Fed::kLost) return Wait::kLost;
    waited = true;
  }
}

std::string no_reply_text(Wait why, std::chrono::milliseconds patience) {
  if (why == Wait::kStopped) {
    return "no reply from the server before the worker's stop deadline";
  }
  return "no reply from the server within " +
         std::to_string(patience.count()) + " ms";
}

// The commands that change nothing stored (reads, and the connection's own
// state): one whose reply was lost is as safe to send again as one never
// sent. Any other command may have run.
bool changes_nothing_stored(const Argv& argv) {
  static constexpr std::string_view kNames[] = {
      "AUTH",     "CONFIG",    "DBSIZE",      "DISCARD",       "ECHO",
      "EXISTS",   "GET",       "GETRANGE",    "HGET",        "HGETALL",       "HMGET",
      "INFO",     "LLEN",      "LRANGE",      "MGET",          "MULTI",
      "PING",     "PTTL",      "SCAN",        "SCARD",         "SCRIPT",
      "SELECT",   "SINTER",    "SINTERCARD",  "SISMEMBER",     "SMEMBERS",
      "SSCAN",    "STRLEN",    "TIME",        "TTL",           "TYPE",
      "UNWATCH",  "WATCH",     "XINFO",       "XLEN",          "XRANGE",
      "XREVRANGE", "ZCARD",    "ZCOUNT",      "ZRANGE",        "ZRANGEBYSCORE",
      "ZRANK",    "ZREVRANGE", "ZREVRANGEBYSCORE", "ZREVRANK", "ZSCAN",
      "ZSCORE"};
  if (argv.empty()) return true;
  for (std::string_view name : kNames) {
    if (argv[0] == name) return true;
  }
  return false;
}

// "AUTH" and "SELECT" on a fresh context; the password stays out of every
// text built here. Neither changes anything stored, so every failure is
// transient when the server may take the same step later (a lost
// connection, a server still loading or silent past `reply_bound`, which
// fails with the text of any call the server does not answer).
std::optional<CoreError> handshake(redisContext* ctx,
                                   const RedisAddress& address,
                                   std::chrono::milliseconds reply_bound) {
  std::vector<Argv> steps;
  if (address.password) {
    Argv auth{"AUTH"};
    if (address.username) auth.push_back(*address.username);
    auth.push_back(*address.password);
    steps.push_back(std::move(auth));
  }
  if (address.db != 0) steps.push_back({"SELECT", std::to_string(address.db)});
  const std::string where = "Redis connection error: " + address.describe();
  for (const Argv& step : steps) {
    append_argv(ctx, step);
    void* raw = nullptr;
    std::size_t sent = 0;
    Wait got = send_queued_bytes(ctx, reply_bound, &sent);
    if (got == Wait::kDone) got = await_reply(ctx, reply_bound, &raw);
    if (got == Wait::kNoReply || got == Wait::kStopped) {
      return CoreError::redis(no_reply_text(got, reply_bound), true);
    }
    if (got == Wait::kLost) {
      return CoreError::plain(
          where + ": " + step[0] + " failed: " +
              (ctx->errstr[0] != '\0' ? ctx->errstr : "connection lost"),
          true);
    }
    std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
    if (reply->type == Reply::Type::kError) {
      return CoreError::plain(where + ": " + step[0] + " refused: " + reply->str,
                              is_transient_reply(reply->str));
    }
  }
  return std::nullopt;
}

// The bytes of text in a reply.
std::size_t reply_bytes(const Reply& r) {
  std::size_t n = r.str.size();
  for (const Reply& e : r.elements) n += reply_bytes(e);
  return n;
}

// Says that an exchange took long: a worker whose storage calls stall
// (a long reply, a busy server) is otherwise silent.
void note_slow(const Argv& first, std::size_t n,
               std::chrono::steady_clock::time_point began,
               const Reply* replies) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  if (took < kSlowExchange) return;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) bytes += reply_bytes(replies[i]);
  std::string what = command_text(first);
  if (n > 1) what += " and " + std::to_string(n - 1) + " more commands";
  TOVRIN_LOG_WARN("tovrin_core::storage",
                  "slow Redis exchange: " + what + " took " +
                      std::to_string(took.count()) + " ms (" +
                      std::to_string(bytes) + " bytes of reply)");
}

util::TestDuration reply_bound_override;

}  // namespace

std::chrono::milliseconds reply_bound() {
  return reply_bound_override.or_built_in(kReplyBound);
}

void TEST_set_reply_bound_ms(std::int64_t ms) {
  reply_bound_override.set(ms);
}

std::string command_text(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string();
  std::string out = argv[0];
  if (argv.size() > 1 && argv[0] != "EVAL") {
    out += ' ';
    out += argv[1];
  }
  return out;
}

bool is_transient_reply(std::string_view error) {
  // The server is loading its data, cannot persist or replicate writes,
  // is out of memory, is a replica, or is busy with a script.
  for (std::string_view code :
       {"LOADING", "MISCONF", "OOM", "READONLY", "MASTERDOWN", "NOREPLICAS",
        "TRYAGAIN", "BUSY", "CLUSTERDOWN"}) {
    if (error.starts_with(code) &&
        (error.size() == code.size() || error[code.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

CoreError reply_error(const Reply& reply) {
  return CoreError::redis(reply.str, is_transient_reply(reply.str));
}

Result<std::int64_t> Reply::as_int() const {
  if (type == Type::kInteger) return integer;
  return unexpected(*this, "an integer");
}

Result<std::string> Reply::as_text() const {
  if (type == Type::kString || type == Type::kStatus) return str;
  return unexpected(*this, "a text");
}

Result<std::optional<std::string>> Reply::as_optional_text() && {
  if (type == Type::kNil) return std::optional<std::string>();
  if (type == Type::kString || type == Type::kStatus) {
    return std::optional<std::string>(std::move(str));
  }
  return unexpected(*this, "a text or nil");
}

Result<std::optional<std::string>> Reply::as_optional_text() const& {
  if (type == Type::kNil) return std::optional<std::string>();
  if (type == Type::kString || type == Type::kStatus) {
    return std::optional<std::string>(str);
  }
  return unexpected(*this, "a text or nil");
}

namespace {

// The array's texts, copied or moved out of `r` (a Reply or a const one).
template <class R>
Result<std::vector<std::string>> texts_of(R& r) {
  if (r.type != Reply::Type::kArray) return unexpected(r, "an array");
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (auto& e : r.elements) {
    if (e.type != Reply::Type::kString && e.type != Reply::Type::kStatus) {
      return unexpected(e, "a text");
    }
    out.push_back(std::move(e.str));
  }
  return out;
}

template <class R>
Result<std::vector<std::optional<std::string>>> optional_texts_of(R& r) {
  if (r.type != Reply::Type::kArray) return unexpected(r, "an array");
  std::vector<std::optional<std::string>> out;
  out.reserve(r.elements.size());
  for (auto& e : r.elements) {
    if (e.type == Reply::Type::kNil) {
      out.emplace_back();
    } else if (e.type == Reply::Type::kString ||
               e.type == Reply::Type::kStatus) {
      out.emplace_back(std::move(e.str));
    } else {
      return unexpected(e, "a text or nil");
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> Reply::as_texts() const& {
  return texts_of(*this);
}

Result<std::vector<std::string>> Reply::as_texts() && {
  return texts_of(*this);
}

Result<std::vector<std::optional<std::string>>> Reply::as_optional_texts()
    const& {
  return optional_texts_of(*this);
}

Result<std::vector<std::optional<std::string>>> Reply::as_optional_texts() && {
  return optional_texts_of(*this);
}

Result<std::unique_ptr<RedisConnection>> RedisConnection::open(
    const RedisAddress& address, const ConnectOptions& options) {
  // Within a stopping worker's bound as well.
  const auto connect_left = std::chrono::duration_cast<std::chrono::milliseconds>(
      storage_wait_deadline(options.connect_timeout) -
      std::chrono::steady_clock::now());
  const timeval connect_tv = to_timeval(
      std::max(connect_left, std::chrono::milliseconds(1)));
  redisContext* ctx =
      address.is_unix()
          ? redisConnectUnixWithTimeout(address.unix_path.c_str(), connect_tv)
          : redisConnectWithTimeout(address.host.c_str(), address.port,
                                    connect_tv);
  if (ctx == nullptr) {
    return CoreError::plain("Redis connection error: cannot allocate a client");
  }
  std::unique_ptr<RedisConnection> conn(
      new RedisConnection(ctx, options.seam, options.command_timeout));
  if (ctx->err != 0) {
    // Refused, unreachable or timed out: the server may be back later.
    return CoreError::plain("Redis connection error: " + address.describe() +
                                ": " + ctx->errstr,
                            true);
  }
  ctx->reader->fn = &kReplyFunctions;
  if (redisSetTimeout(ctx, to_timeval(options.command_timeout)) != REDIS_OK) {
    return CoreError::plain("Redis connection error: " + address.describe() +
                            ": cannot set the command timeout");
  }
  if (std::optional<CoreError> fault =
          handshake(ctx, address, options.command_timeout)) {
    return *std::move(fault);
  }
  return conn;
}

RedisConnection::~RedisConnection() { redisFree(ctx_); }

void RedisConnection::detach_after_fork() {
  // hiredis closes only a descriptor it still has.
  if (ctx_->fd >= 0) ::close(ctx_->fd);
  ctx_->fd = -1;
  broken_ = true;
}

bool RedisConnection::idle_link_sound() const {
  if (broken_ || ctx_->err != 0 || ctx_->fd < 0) return false;
  // RESP2 sends nothing unasked: anything readable on an idle connection
  // is the end of it (EOF or an error before the server closed it).
  pollfd fd{ctx_->fd, POLLIN, 0};
  return ::poll(&fd, 1, 0) == 0;
}

CoreError RedisConnection::io_error(bool may_have_applied) {
  return lost_exchange(
      std::string(ctx_->errstr[0] != '\0' ? ctx_->errstr : "connection lost"),
      may_have_applied);
}

CoreError RedisConnection::lost_exchange(std::string what,
                                         bool may_have_applied,
                                         bool unanswered) {
  broken_ = true;
  if (!may_have_applied) {
    // A reply held back past the bound, the server answering the others
    // meanwhile, is no outage by itself.
    return unanswered ? CoreError::redis(std::move(what), StorageCause::kNoReply)
                      : CoreError::redis(std::move(what), true);
  }
  // The server may have run it (a server busy past the bound runs it when
  // it wakes): trying again could apply it twice.
  return CoreError::redis(what + " (the command may have been applied)",
                          StorageCause::kOutcomeUnknown);
}

Status RedisConnection::send_queued(bool writes) {
  // Nothing goes out once a stopping worker's bound has passed (the
  // commands stay queued: the connection is out of step for good).
  if (const auto bound = storage_wait_bound();
      bound && std::chrono::steady_clock::now() >= *bound) {
    return lost_exchange(no_reply_text(Wait::kStopped, command_timeout_),
                         false);
  }
  std::size_t sent = 0;
  const Wait done = send_queued_bytes(ctx_, command_timeout_, &sent);
  if (done == Wait::kDone) return ok_status();
  // Once any of an exchange that may change what is stored went out, the
  // server may have run some of it.
  const bool may_have_applied = writes && sent > 0;
  if (done == Wait::kLost) return io_error(may_have_applied);
  return lost_exchange(no_reply_text(done, command_timeout_), may_have_applied,
                       done == Wait::kNoReply);
}

Result<Reply> RedisConnection::read_reply(bool writes) {
  if (broken_) return CoreError::redis("connection is broken", true);
  void* raw = nullptr;
  const Wait got = await_reply(ctx_, command_timeout_, &raw);
  if (got == Wait::kLost) return io_error(writes);
  if (got != Wait::kDone) {
    // The reply may still come: the connection is out of step for good.
    return lost_exchange(no_reply_text(got, command_timeout_), writes,
                         got == Wait::kNoReply);
  }
  std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
  if (reply->is_error()) dirty_ = true;
  return std::move(*reply);
}

std::optional<CommandFault> RedisConnection::at_seam(const Argv& argv) const {
  if (!seam_) return std::nullopt;
  return seam_(command_text(argv));
}

CoreError RedisConnection::injected(CommandFault fault) {
  broken_ = true;
  return std::move(fault.error);
}

std::optional<CoreError> RedisConnection::oversized(const Argv& argv) const {
  for (const std::string& arg : argv) {
    if (arg.size() <= max_argument_bytes_) continue;
    return CoreError::permanent(
        "redis error: " + command_text(argv) + " has an argument of " +
        std::to_string(arg.size()) +
        " bytes, over the server's proto-max-bulk-len of " +
        std::to_string(max_argument_bytes_) +
        " bytes: the server can never take it");
  }
  return std::nullopt;
}

Result<Reply> RedisConnection::command_raw(const Argv& argv) {
  if (broken_) return CoreError::redis("connection is broken", true);
  if (std::optional<CoreError> refused = oversized(argv)) return *refused;
  std::optional<CommandFault> fault = at_seam(argv);
  if (fault && !fault->answer_lost) return injected(std::move(*fault));
  append_argv(ctx_, argv);
  const bool writes = !changes_nothing_stored(argv);
  const auto began = std::chrono::steady_clock::now();
  Status sent = send_queued(writes);
  Result<Reply> reply =
      sent.ok() ? read_reply(writes) : Result<Reply>(std::move(sent).error());
  if (reply.ok()) note_slow(argv, 1, began, &reply.value());
  if (!fault) return reply;
  reply.ignore_error();  // the reply is lost on purpose
  return injected(std::move(*fault));
}

Result<Reply> RedisConnection::command(const Argv& argv) {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, command_raw(argv));
  if (r.is_error()) return reply_error(r);
  return r;
}

Result<Reply> RedisConnection::command_streamed(const Argv& argv,
                                                std::size_t at,
                                                std::uint64_t length,
                                                const Part& part) {
  if (broken_) return CoreError::redis("connection is broken", true);
  if (length > max_argument_bytes_) {
    return CoreError::permanent(
        "redis error: " + command_text(argv) + " has an argument of " +
        std::to_string(length) +
        " bytes, over the server's proto-max-bulk-len of " +
        std::to_string(max_argument_bytes_) +
        " bytes: the server can never take it");
  }
  if (std::optional<CoreError> refused = oversized(argv)) return *refused;
  std::optional<CommandFault> fault = at_seam(argv);
  if (fault && !fault->answer_lost) return injected(std::move(*fault));
  const auto append = [&](std::string_view bytes) -> Status {
    sds grown = sdscatlen(ctx_->obuf, bytes.data(), bytes.size());
    if (grown == nullptr) {
      broken_ = true;
      return CoreError::redis("out of memory sending " + command_text(argv));
    }
    ctx_->obuf = grown;
    return ok_status();
  };
  const auto announce = [](std::string& out, std::uint64_t n) {
    out += '$';
    out += std::to_string(n);
    out += "\r\n";
  };
  std::string frame = "*" + std::to_string(argv.size()) + "\r\n";
  for (std::size_t i = 0; i < at; ++i) {
    announce(frame, argv[i].size());
    frame += argv[i];
    frame += "\r\n";
  }
  announce(frame, length);
  const auto began = std::chrono::steady_clock::now();
  TOVRIN_TRY(append(frame));
  // Nothing is applied before the command is whole: a send cut short on
  // the way leaves the server waiting for the rest of it.
  TOVRIN_TRY(send_queued(false));
  std::uint64_t left = length;
  std::string piece;
  while (left > 0) {
    piece.clear();
    Status made = part(piece);
    if (!made.ok() || piece.empty() || piece.size() > left) {
      broken_ = true;  // the server holds a command cut short
      if (!made.ok()) return std::move(made).error();
      return CoreError::redis(command_text(argv) + ": an argument of " +
                              std::to_string(length) +
                              " bytes came out as another length");
    }
    left -= piece.size();
    TOVRIN_TRY(append(piece));
    TOVRIN_TRY(send_queued(false));
  }
  frame = "\r\n";
  for (std::size_t i = at + 1; i < argv.size(); ++i) {
    announce(frame, argv[i].size());
    frame += argv[i];
    frame += "\r\n";
  }
  TOVRIN_TRY(append(frame));
  TOVRIN_TRY(send_queued(true));
  Result<Reply> reply = read_reply(true);
  if (reply.ok()) note_slow(argv, 1, began, &reply.value());
  if (fault) {
    reply.ignore_error();  // the reply is lost on purpose
    return injected(std::move(*fault));
  }
  TOVRIN_ASSIGN_OR_RETURN(Reply r, std::move(reply));
  if (r.is_error()) return reply_error(r);
  return r;
}

Result<std::vector<Reply>> RedisConnection::pipeline_raw(
    const std::vector<Argv>& commands) {
  if (broken_) return CoreError::redis("connection is broken", true);
  // Nothing is sent, so the replies stay in step with the commands.
  for (const Argv& argv : commands) {
    if (std::optional<CoreError> refused = oversized(argv)) return *refused;
  }
  // A command the seam fails ends the exchange there: the ones before it
  // (and itself, when only its reply is lost) go out, the rest do not.
  std::size_t sent = commands.size();
  std::optional<CommandFault> fault;
  for (std::size_t i = 0; i < commands.size() && seam_; ++i) {
    fault = at_seam(commands[i]);
    if (fault) {
      sent = fault->answer_lost ? i + 1 : i;
      break;
    }
  }
  bool writes = false;
  for (std::size_t i = 0; i < sent; ++i) {
    append_argv(ctx_, commands[i]);
    writes = writes || !changes_nothing_stored(commands[i]);
  }
  const auto began = std::chrono::steady_clock::now();
  if (sent > 0) TOVRIN_TRY(send_queued(writes));
  std::vector<Reply> out;
  out.reserve(sent);
  for (std::size_t i = 0; i < sent; ++i) {
    TOVRIN_ASSIGN_OR_RETURN(Reply r, read_reply(writes));
    out.push_back(std::move(r));
  }
  if (sent > 0) note_slow(commands.front(), sent, began, out.data());
  if (fault) return injected(std::move(*fault));
  return out;
}

Result<std::vector<Reply>> RedisConnection::pipeline(
    const std::vector<Argv>& commands) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, pipeline_raw(commands));
  for (const Reply& r : replies) {
    if (r.is_error()) return reply_error(r);
  }
  return replies;
}

Result<std::optional<std::vector<Reply>>> RedisConnection::transaction(
    std::vector<Argv> commands) {
  std::vector<Argv> all;
  all.reserve(commands.size() + 2);
  all.push_back({"MULTI"});
  for (Argv& c : commands) all.push_back(std::move(c));
  all.push_back({"EXEC"});
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, pipeline_raw(all));
  // EXEC ends any WATCH, whatever it answers.
  watching_ = false;
  Reply& exec = replies.back();
  // A command refused while queueing makes EXEC fail (EXECABORT); report
  // the command's own error first.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    if (replies[i].is_error()) return reply_error(replies[i]);
  }
  if (exec.is_error()) return reply_error(exec);
  if (exec.is_nil()) return std::optional<std::vector<Reply>>();
  if (exec.type != Reply::Type::kArray) return unexpected(exec, "an array");
  for (const Reply& r : exec.elements) {
    if (r.is_error()) return reply_error(r);
  }
  return std::optional<std::vector<Reply>>(std::move(exec.elements));
}

void RedisConnection::reset_state() {
  if (broken_ || !watching_) return;
  Result<Reply> r = command({"UNWATCH"});
  if (!r.ok()) {
    broken_ = true;
    r.ignore_error();
    return;
  }
  watching_ = false;
}

}  // namespace tovrin::storage::redis_backend
