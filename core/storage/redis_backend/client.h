// SPDX-License-Identifier: Apache-2.0
// One connection to a Redis server over hiredis, and the reply values the
// backend reads. Every command goes out as an argv with explicit lengths:
// no text from outside is ever formatted into a command. Errors are
// translated in one place (reply_error): an error reply is the redis error
// "redis error: <server text>" (retryable when the server refuses for now:
// loading, out of memory, unable to persist). A lost or timed-out
// connection breaks the connection so the pool drops it; it is the same
// kind, retryable, when nothing that may change what is stored went out,
// and otherwise the outcome-unknown error (CoreError::outcome_unknown),
// its text ending "(the command may have been applied)": the server may
// have run the command, so it is not retryable. A command with an argument
// longer than the server takes (its proto-max-bulk-len) is never sent: the
// server would drop the connection, which reads as lost and retryable,
// while the same command can never succeed. It is refused as permanent
// instead.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/storage/redis_backend/command_seam.h"
#include "core/storage/redis_backend/url.h"

struct redisContext;
struct redisReply;

namespace tovrin::storage::redis_backend {

// A whole decimal integer as Redis stores it in a string or hash field
// (an optional '+' allowed); nullopt on anything else, overflow included.
template <class Int>
std::optional<Int> parse_integer(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  Int out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// A reply converted out of hiredis's tree (RESP2 types only).
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, kError
  std::int64_t integer = 0;
  std::vector<Reply> elements;

  bool is_nil() const { return type == Type::kNil; }
  bool is_error() const { return type == Type::kError; }
  // Readers: the redis error "unexpected reply ..." on another shape.
  Result<std::int64_t> as_int() const;
  Result<std::string> as_text() const;  // string or status
  Result<std::optional<std::string>> as_optional_text() const&;
  // The same, moving the text out of a reply that is done with (a job's
  // document may be hundreds of megabytes).
  Result<std::optional<std::string>> as_optional_text() &&;
  Result<std::vector<std::string>> as_texts() const&;  // array of strings
  Result<std::vector<std::optional<std::string>>> as_optional_texts() const&;
  // The same, moving the texts out of a reply that is done with.
  Result<std::vector<std::string>> as_texts() &&;
  Result<std::vector<std::optional<std::string>>> as_optional_texts() &&;
};

using Argv = std::vector<std::string>;

// Whether an error reply says the server refuses for now ("LOADING ...",
// "MISCONF ...", "OOM ...", a replica or a busy script), not for good.
bool is_transient_reply(std::string_view error);
// The redis error for an error reply; cannot fail.
CoreError reply_error(const Reply& reply);

// How long a call waits for the server's reply.
inline constexpr std::chrono::milliseconds kReplyBound{30000};
// An exchange that takes longer than this is logged when it ends (a
// warning of target tovrin_core::storage naming its first command, its
// time and the size of its reply).
inline constexpr std::chrono::milliseconds kSlowExchange{2000};
// The bound a backend opened from now on gives its connections:
// kReplyBound, unless a test shortened it. Any thread; cannot fail.
std::chrono::milliseconds reply_bound();
// For process tests: a bound of `ms` (> 0), or kReplyBound again (0).
void TEST_set_reply_bound_ms(std::int64_t ms);

struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // The longest wait for a command to go out or for its reply, the
  // connection's first commands (AUTH, SELECT) included (the code sends no
  // blocking command: none waits on the server's side). A server that
  // stops answering fails the call with "no reply from the server within
  // <bound> ms" and breaks the connection instead of holding the caller.
  std::chrono::milliseconds command_timeout{kReplyBound};
  // Every command sent after the handshake passes it (command_seam.h);
  // empty outside the fault tests.
  CommandSeam seam;
};

// One open connection. Not thread-safe: a pool lease gives one operation
// exclusive use of it.
class RedisConnection {
 public:
  // Connects, then AUTH (when the address has a password) and SELECT (when
  // its db is not 0). Failure: the plain error "Redis connection error:
  // <description>"; the password never appears in it.
  static Result<std::unique_ptr<RedisConnection>> open(
      const RedisAddress& address, const ConnectOptions& options);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // One command; an error reply is returned as the redis error.
  Result<Reply> command(const Argv& argv);
  // One command whose error reply is returned as a Reply (for callers that
  // react to a server error, like NOSCRIPT).
  Result<Reply> command_raw(const Argv& argv);
  // Sends every command, then reads every reply, in one exchange. Error
  // replies come back as Replies; only a lost connection fails.
  Result<std::vector<Reply>> pipeline_raw(const std::vector<Argv>& commands);
  // The same; the first error reply fails the whole call (after every reply
  // was read, so the connection stays in step).
  Result<std::vector<Reply>> pipeline(const std::vector<Argv>& commands);
  // One command whose argument at `at` (left empty in `argv`) is `length`
  // bytes that `part` makes a piece at a time: it is called with an empty
  // text until it has appended all `length` bytes, some each time, and
  // each piece goes out before the next is made. So a large document is
  // never held whole here, and the server, which sizes a long argument
  // when it is announced and fills it as it comes, is held by none of it
  // (one command that sized or copied hundreds of megabytes at once held
  // every client for seconds). An error reply is returned as the redis
  // error. A `part` that fails, or makes more or fewer bytes, ends the
  // exchange with its error and breaks the connection.
  using Part = std::function<Status(std::string& out)>;
  Result<Reply> command_streamed(const Argv& argv, std::size_t at,
                                 std::uint64_t length, const Part& part);
  // MULTI, the commands, EXEC in one exchange: the EXEC reply's elements,
  // or none when a WATCHed key changed (EXEC answered nil).
  Result<std::optional<std::vector<Reply>>> transaction(
      std::vector<Argv> commands);

  // False once the connection failed, saw an error reply, or was left
  // inside WATCH or MULTI: such a connection is closed, not reused.
  bool reusable() const { return !broken_ && !dirty_; }
  // False when the server sent anything to this idle connection or closed
  // it (an idle timeout, a restart): such a connection is not to be used.
  // Costs one poll, no round trip. Only for a connection with no reply
  // outstanding (as the pool holds it).
  bool idle_link_sound() const;
  // The longest argument the server takes; longer ones are refused before
  // anything is sent (the permanent error naming both lengths), and the
  // connection stays usable. No limit until set.
  void set_max_argument_bytes(std::uint64_t bytes) {
    max_argument_bytes_ = bytes;
  }
  // Marks that a WATCH is in force until EXEC, DISCARD or UNWATCH.
  void set_watching(bool on) { watching_ = on; }
  bool watching() const { return watching_; }
  // Sends UNWATCH when a WATCH may be in force; breaks on failure.
  void reset_state();
  // Called in a forked child on a connection its parent opened: closes
  // this process's descriptor of the socket, which sends nothing (the
  // parent's stays open), so that destroying the connection writes
  // nothing either. Cannot fail.
  void detach_after_fork();

 private:
  RedisConnection(redisContext* ctx, CommandSeam seam,
                  std::chrono::milliseconds command_timeout)
      : ctx_(ctx),
        seam_(std::move(seam)),
        command_timeout_(command_timeout) {}
  // Sends every queued command (before any reply is read, so a failure
  // tells whether anything went out). `writes`: some queued command may
  // change what is stored.
  Status send_queued(bool writes);
  // The next reply of an exchange that was sent whole.
  Result<Reply> read_reply(bool writes);
  // The error of an exchange whose connection failed, which breaks the
  // connection. With `may_have_applied` (a command that may change what is
  // stored went out, whole or in part) it is the outcome-unknown redis
  // error, else a transient one.
  CoreError io_error(bool may_have_applied);
  // The same for an exchange that ended as `what` says (no reply in time,
  // or none before a stopping worker's deadline). `unanswered`: it ended
  // at its own bound, which, with nothing applied, is the kNoReply error.
  CoreError lost_exchange(std::string what, bool may_have_applied,
                          bool unanswered = false);
  // The seam's verdict on one command (none without a seam).
  std::optional<CommandFault> at_seam(const Argv& argv) const;
  // Breaks the connection where the seam failed a command; returns its
  // error.
  CoreError injected(CommandFault fault);
  // The permanent error for the first argument of `argv` over
  // max_argument_bytes_; none when every one fits.
  std::optional<CoreError> oversized(const Argv& argv) const;

  redisContext* ctx_;
  const CommandSeam seam_;
  const std::chrono::milliseconds command_timeout_;
  std::uint64_t max_argument_bytes_ = UINT64_MAX;
  bool broken_ = false;
  bool dirty_ = false;
  bool watching_ = false;
};

}  // namespace tovrin::storage::redis_backend
