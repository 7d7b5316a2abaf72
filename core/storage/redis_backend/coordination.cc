// SPDX-License-Identifier: Apache-2.0
// What workers share to coordinate, on Redis: paused queues (a set), token
// buckets (one JSON document each, refilled and taken in one script),
// circuit-breaker documents, the settings hash and named locks (one hash
// each, every change one script).
//
// Times come from the backend's clock. A lock's key also carries a server
// expiry, set relative (PEXPIRE by the time to live) rather than at the
// absolute instant: the server's clock and ours need not agree, and the
// stored expires_at is what every check reads. Every lock's name is also
// in the locks:all set, which the reap walks; an entry whose key is gone
// (released, or expired by the server) leaves the set there.
#include <charconv>
#include <cmath>

#include "core/json/float_format.h"
#include "core/records/circuit_breaker_state.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 bucket. ARGV: 1 now, 2 capacity, 3 rate per second, 4 bucket key.
// A clock that went back adds nothing; the call's capacity caps the tokens.
const Script& bucket_script() {
  // A refusal stores the refilled fraction and moves last_refill to now as well, so a caller that
  // polls an empty bucket keeps what it has earned. With capacity 10, rate 2, 0.5 tokens stored
  // and 500 ms gone, 0.5 + 0.5 * 2 gives 1.5: one token is taken and 0.5 stays. A bucket without a
  // document starts full, and a capacity below 1 grants nothing.
  static const Script s(R"lua(
local now = tonumber(ARGV[1])
local cap = tonumber(ARGV[2])
local rate = tonumber(ARGV[3])
local tokens = cap
local last = now
local doc = redis.call('GET', KEYS[1])
if doc then
  local b = cjson.decode(doc)
  tokens = tonumber(b.tokens)
  last = tonumber(b.last_refill)
end
local elapsed = now - last
if elapsed < 0 then elapsed = 0 end
tokens = math.min(cap, tokens + elapsed / 1000.0 * rate)
local acquired = 0
if tokens >= 1.0 then
  tokens = tokens - 1.0
  acquired = 1
end
redis.call('SET', KEYS[1], cjson.encode({key = ARGV[4], tokens = tokens,
  max_tokens = cap, refill_rate = rate, last_refill = now}))
return acquired
)lua");
  return s;
}

// KEYS: 1 settings hash. ARGV: 1 key, 2 '1' when an expected value is
// given, 3 expected, 4 new value.
const Script& setting_cas_script() {
  // HGET answers false in Lua for a missing field, while a stored empty text is true, so the tests
  // tell absent from empty. With flag '1' the write needs the field to exist and to equal the
  // expected text byte for byte; with '0' it needs the field to be absent, which makes it an
  // insert.
  static const Script s(R"lua(
local current = redis.call('HGET', KEYS[1], ARGV[1])
if ARGV[2] == '1' then
  if not current or current ~= ARGV[3] then return 0 end
elseif current then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])
return 1
)lua");
  return s;
}

// Stored times are compared as numbers; they are far below 2^53.
// KEYS: 1 lock, 2 locks:all. ARGV: 1 lock name, 2 owner, 3 now, 4 expires,
// 5 ttl.
const Script& acquire_script() {
  // A lock is free when its key is gone, when expires_at is not a number, or when expires_at is at
  // or before now: with now 1000, a stored 1000 can be taken and 1001 is refused. The owner is not
  // looked at, so the holder is refused as well while its lock is live; extending is a separate
  // script. Check and write must stay in one script, or two callers could both find the lock free.
  static const Script s(R"lua(
local expires = redis.call('HGET', KEYS[1], 'expires_at')
if expires and tonumber(expires) and tonumber(expires) > tonumber(ARGV[3]) then
  return 0
end
redis.call('HSET', KEYS[1], 'lock_name', ARGV[1], 'owner_id', ARGV[2],
  'acquired_at', ARGV[3], 'expires_at', ARGV[4])
if tonumber(ARGV[5]) > 0 then redis.call('PEXPIRE', KEYS[1], ARGV[5]) end
redis.call('SADD', KEYS[2], ARGV[1])
return 1
)lua");
  return s;
}

// KEYS: 1 lock. ARGV: 1 owner, 2 expires, 3 ttl.
const Script& extend_script() {
  // The owner check also covers a missing lock, since HGET then gives false, which differs from
  // any text. Expiry is not checked: an owner whose time has passed can still extend as long as
  // the hash is there and nobody has taken it over.
  static const Script s(R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])
if tonumber(ARGV[3]) > 0 then redis.call('PEXPIRE', KEYS[1], ARGV[3]) end
return 1
)lua");
  return s;
}

// KEYS: 1 lock, 2 locks:all. ARGV: 1 owner, 2 lock name.
const Script& release_script() {
  // Comparing the owner and deleting in one script keeps a late holder from removing a lock that
  // has meanwhile passed to another owner. The name leaves locks:all in the same step, so the reap
  // has nothing left to visit.
  static const Script s(R"lua(
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[2])
return 1
)lua");
  return s;
}

// KEYS: 1 locks:all. ARGV: 1 now, 2 the lock: key prefix, then the names
// of one page of the set. Deletes the expired locks among them and drops
// the names whose key is gone; answers how many locks it deleted.
const Script& reap_script() {
  // The names come from an earlier read, so expires_at is read afresh here and a lock that was
  // extended or taken again since then is kept. A hash that exists without a numeric expires_at
  // stays, and so does its name. A name given twice is counted once, because the second pass finds
  // no key.
  static const Script s(R"lua(
local reaped = 0
for i = 3, #ARGV do
  local key = ARGV[2] .. ARGV[i]
  local expires = redis.call('HGET', key, 'expires_at')
  if not expires then
    if redis.call('EXISTS', key) == 0 then redis.call('SREM', KEYS[1], ARGV[i]) end
  elseif tonumber(expires) and tonumber(expires) <= tonumber(ARGV[1]) then
    redis.call('DEL', key)
    redis.call('SREM', KEYS[1], ARGV[i])
    reaped = reaped + 1
  end
end
return reaped
)lua");
  return s;
}

// Script arguments travel as text, and the script turns this one back into a number with tonumber.
std::string float_text(double v) {
  char buf[json::kFloatBufferSize];
  return std::string(buf, json::format_float_to(v, buf));
}

// Turns a script's 1 or 0 into true or false. A failed call or a reply that is not an integer
// stays an error, so callers can tell a refusal from a failure.
Result<bool> is_one(Result<Reply> reply) {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, std::move(reply));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return n == 1;
}

// A stored decimal time: 0 when absent or not a number.
std::int64_t stored_millis(const std::string& text) {
  // from_chars takes no leading plus sign, so one is stripped first. The whole text must be used
  // up: "+1500" gives 1500, while "1500ms", an empty text and a number too large for 64 bits give
  // 0.
  std::int64_t out = 0;
  std::string_view v = text;
  if (v.starts_with('+')) v.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return 0;
  return out;
}

}  // namespace

// Paused queues -------------------------------------------------------------

Status RedisBackend::pause_queue(const std::string& queue) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // SADD of a name already in the set changes nothing, so pausing twice needs a single resume.
  TOVRIN_TRY(conn->command({"SADD", keys_.paused_queues(), queue}));
  return ok_status();
}

Status RedisBackend::resume_queue(const std::string& queue) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // The count SREM answers is dropped: resuming a queue that was not paused succeeds too.
  TOVRIN_TRY(conn->command({"SREM", keys_.paused_queues(), queue}));
  return ok_status();
}

Result<std::vector<std::string>> RedisBackend::list_paused_queues() const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn->command({"SMEMBERS", keys_.paused_queues()}));
  // The names come in the set's own order, which Redis does not define.
  return r.as_texts();
}

// Token buckets ---------------------------------------------------------------

Result<bool> RedisBackend::try_acquire_token(const std::string& key,
                                             double max_tokens,
                                             double refill_rate) const {
  // JSON has no form for infinity or NaN, so the script could not store such a bucket; they are
  // refused before Redis is asked.
  if (!std::isfinite(max_tokens) || !std::isfinite(refill_rate)) {
    return CoreError::config("token bucket capacity and rate must be finite");
  }
  const std::int64_t at = now();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return is_one(run_script(*conn, bucket_script(), {keys_.rate_limit(key)},
                           {std::to_string(at), float_text(max_tokens),
                            float_text(refill_rate), key}));
}

// Circuit breakers
// --------------------------------------------------------------

Result<std::optional<CircuitBreakerState>> RedisBackend::get_circuit_breaker(
    const std::string& task_name) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn->command({"GET", keys_.breaker(task_name)}));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                          r.as_optional_text());
  // No document means no state was saved and is not an error; a document that does not decode is
  // one.
  if (!text) return std::optional<CircuitBreakerState>();
  TOVRIN_ASSIGN_OR_RETURN(CircuitBreakerState state,
                          json::decode<CircuitBreakerState>(*text));
  return std::optional<CircuitBreakerState>(std::move(state));
}

Result<std::vector<CircuitBreakerState>> RedisBackend::list_circuit_breakers()
    const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply names,
                          conn->command({"SMEMBERS", keys_.breakers_all()}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tasks, names.as_texts());
  std::vector<CircuitBreakerState> out;
  // MGET without keys is an error in Redis, so an empty index returns here.
  if (tasks.empty()) return out;
  Argv mget{"MGET"};
  for (const std::string& t : tasks) mget.push_back(keys_.breaker(t));
  TOVRIN_ASSIGN_OR_RETURN(Reply docs, conn->command(mget));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> texts,
                          docs.as_optional_texts());
  for (const std::optional<std::string>& text : texts) {
    // The index and the documents are read by two commands, so a name may have no document by the
    // time of the second; it is skipped. A document that does not decode fails the whole listing.
    if (!text) continue;
    TOVRIN_ASSIGN_OR_RETURN(CircuitBreakerState state,
                            json::decode<CircuitBreakerState>(*text));
    out.push_back(std::move(state));
  }
  return out;
}

Status RedisBackend::move_breaker_index(RedisConnection& conn,
                                        const KeySpace& keys) {
  // KEYS: 1 the old index, 2 the index.
  static const Script kMove(R"lua(
if redis.call('TYPE', KEYS[1]).ok ~= 'set' then return 0 end
redis.call('SUNIONSTORE', KEYS[2], KEYS[2], KEYS[1])
redis.call('DEL', KEYS[1])
return 1
)lua");
  // Running this again is harmless: once the old key is gone its type is 'none' and the script
  // stops, as it does for a key that holds something other than a set. The new index is also a
  // source of the union, so names already in it survive: {a, b} joined with {b, c} leaves {a, b,
  // c}.
  TOVRIN_TRY(run_script(conn, kMove,
                        {keys.breakers_all_before(), keys.breakers_all()}, {}));
  return ok_status();
}

Status RedisBackend::save_circuit_breaker(
    const CircuitBreakerState& state) const {
  const std::string doc = json::encode(state);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // The listing finds breakers through the index alone, so the name has to be added with the
  // document. Saving a task again replaces its document and leaves one name.
  TOVRIN_TRY(conn->pipeline({{"SET", keys_.breaker(state.task_name), doc},
                             {"SADD", keys_.breakers_all(), state.task_name}}));
  return ok_status();
}

// Settings
// ------------------------------------------------------------------------

Result<std::optional<std::string>> RedisBackend::get_setting(
    std::string_view key) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"HGET", keys_.settings(), std::string(key)}));
  return r.as_optional_text();
}

Status RedisBackend::set_setting(std::string_view key,
                                 std::string_view value) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // HSET answers how many fields are new, which is 0 for an overwrite, so the count says nothing
  // about success and is not read.
  TOVRIN_TRY(conn->command(
      {"HSET", keys_.settings(), std::string(key), std::string(value)}));
  return ok_status();
}

Result<std::map<std::string, std::string>> RedisBackend::list_settings() const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn->command({"HGETALL", keys_.settings()}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat, r.as_texts());
  std::map<std::string, std::string> out;
  // HGETALL answers one flat array of field, value, field, value. Stopping at i + 1 keeps a
  // trailing field without a value from reading past the end.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    out[flat[i]] = flat[i + 1];
  }
  return out;
}

Result<bool> RedisBackend::delete_setting(std::string_view key) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"HDEL", keys_.settings(), std::string(key)}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  // One field is named, so the count is 1 when the setting existed and 0 when there was nothing to
  // delete.
  return n > 0;
}

Result<bool> RedisBackend::set_setting_if(
    std::string_view key, const std::optional<std::string>& expected,
    std::string_view value) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // The "1" or "0" carries whether a value was expected; with "0" the script does not read the
  // third argument. False means the stored value did not meet the expectation and nothing was
  // written.
  return is_one(run_script(*conn, setting_cas_script(), {keys_.settings()},
                           {std::string(key), expected ? "1" : "0",
                            expected.value_or(""), std::string(value)}));
}

// Locks
// -------------------------------------------------------------------------------

Result<bool> RedisBackend::acquire_lock(const std::string& lock_name,
                                        const std::string& owner_id,
                                        std::int64_t ttl_ms) const {
  // One reading of the clock serves as acquired_at, as the base of expires_at and as the time the
  // old holder is judged by. At 1000000 with a ttl of 30000, expires_at is 1030000 and the
  // server's expiry is 30000 ms from its own present.
  const std::int64_t at = now();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return is_one(run_script(
      *conn, acquire_script(), {keys_.lock(lock_name), keys_.locks_all()},
      {lock_name, owner_id, std::to_string(at),
       std::to_string(sat_add(at, ttl_ms)), std::to_string(ttl_ms)}));
}

Result<bool> RedisBackend::extend_lock(const std::string& lock_name,
                                       const std::string& owner_id,
                                       std::int64_t ttl_ms) const {
  // The new expiry counts from now and not from the old one: a lock due at 1030000, extended by
  // 30000 at 1020000, is due at 1050000. A short ttl can therefore bring the expiry forward.
  const std::int64_t at = now();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return is_one(run_script(
      *conn, extend_script(), {keys_.lock(lock_name)},
      {owner_id, std::to_string(sat_add(at, ttl_ms)), std::to_string(ttl_ms)}));
}

Result<bool> RedisBackend::release_lock(const std::string& lock_name,
                                        const std::string& owner_id) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // False covers both a lock that is gone and one held by another owner.
  return is_one(run_script(*conn, release_script(),
                           {keys_.lock(lock_name), keys_.locks_all()},
                           {owner_id, lock_name}));
}

Result<std::optional<LockInfo>> RedisBackend::get_lock_info(
    const std::string& lock_name) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn->command({"HGETALL", keys_.lock(lock_name)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat, r.as_texts());
  // HGETALL answers an empty array for a missing key, so this is the lock that does not exist. A
  // lock past its expires_at but still stored is returned, and the caller has to compare the time.
  if (flat.empty()) return std::optional<LockInfo>();
  LockInfo info;
  info.lock_name = lock_name;
  // The name asked for stands in when the hash has no lock_name field; other unknown fields are
  // passed over.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    const std::string& field = flat[i];
    const std::string& value = flat[i + 1];
    if (field == "lock_name") info.lock_name = value;
    if (field == "owner_id") info.owner_id = value;
    if (field == "acquired_at") info.acquired_at = stored_millis(value);
    if (field == "expires_at") info.expires_at = stored_millis(value);
  }
  return std::optional<LockInfo>(std::move(info));
}

Result<std::uint64_t> RedisBackend::reap_expired_locks(std::int64_t now) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  const std::string prefix = keys_.lock("");
  TOVRIN_ASSIGN_OR_RETURN(Reply indexed,
                          conn->command({"EXISTS", keys_.locks_indexed()}));
  if (indexed.integer == 0) {
    // Once per database: the locks written before the index existed join
    // it, by one walk of the key space.
    const std::string pattern = glob_escaped(prefix) + "*";
    // SCAN uses "0" both to start and to report the end, so the cursor is tested after a page has
    // been read.
    std::string cursor = "0";
    do {
      TOVRIN_ASSIGN_OR_RETURN(
          Reply page,
          conn->command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"}));
      if (page.type != Reply::Type::kArray || page.elements.size() != 2) {
        return CoreError::redis("unexpected reply of SCAN");
      }
      TOVRIN_ASSIGN_OR_RETURN(cursor, page.elements[0].as_text());
      TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> found,
                              page.elements[1].as_texts());
      // An empty page does not end a SCAN. In a do-while, continue goes on to the cursor test, so
      // the walk proceeds if the cursor is not "0".
      if (found.empty()) continue;
      Argv add = {"SADD", keys_.locks_all()};
      // The index holds bare lock names, so the prefix is cut off; the reap script puts it back in
      // front. SCAN may report a key twice, which the set absorbs.
      for (const std::string& key : found)
        add.push_back(key.substr(prefix.size()));
      TOVRIN_TRY(conn->command(add));
    } while (cursor != "0");
    // The marker is written after the full walk. A walk that fails part way leaves it unset, and
    // the next reap starts over, adding names again without harm.
    TOVRIN_TRY(conn->command({"SET", keys_.locks_indexed(), "1"}));
  }
  std::uint64_t total = 0;
  std::string cursor = "0";
  do {
    // Names may be removed from the set while it is being walked: SSCAN still returns the members
    // that stay in it from start to end. COUNT is a hint, so a page can hold more than 100 names.
    TOVRIN_ASSIGN_OR_RETURN(
        Reply page,
        conn->command({"SSCAN", keys_.locks_all(), cursor, "COUNT", "100"}));
    if (page.type != Reply::Type::kArray || page.elements.size() != 2) {
      return CoreError::redis("unexpected reply of SSCAN");
    }
    TOVRIN_ASSIGN_OR_RETURN(cursor, page.elements[0].as_text());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> names,
                            page.elements[1].as_texts());
    if (names.empty()) continue;
    // The order is fixed by the script, which reads the time and the prefix first and takes
    // everything from the third argument on as a lock name.
    Argv args = {std::to_string(now), prefix};
    args.insert(args.end(), names.begin(), names.end());
    TOVRIN_ASSIGN_OR_RETURN(
        Reply reaped,
        run_script(*conn, reap_script(), {keys_.locks_all()}, args));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, reaped.as_int());
    // Locks the server had already expired are not in this count; for those the script just drops
    // the name.
    total += static_cast<std::uint64_t>(n);
  } while (cursor != "0");
  return total;
}

}  // namespace tovrin::storage::redis_backend
