// SPDX-License-Identifier: Apache-2.0
// Durable steps on Redis: one hash per job (job_steps:{id}) holding, per
// position, the row "created_at\n<step document>", per key "k:<key>" the
// position that recorded it, "__total" (result bytes so far), "__ns" (the
// job's namespace, "" for none) and "__wake" (the latest sleep deadline).
//
// Both commits are one script behind the claim check (claim_check.h, with
// re-creation of a vanished claim for callers without an epoch): position,
// key and limit checks and the writes are one atomic step. A sleep also
// ends the attempt in the same script: the job goes back to Pending at the
// wake time in force and its claim is released; the job document it
// writes was built from a read, so the script first checks that the
// document is still the text read (else "retry", and the whole try runs
// again). The hash lives 7 days past the later of now and its latest
// deadline (a relative expiry: the server's clock need not be ours).
#include <algorithm>
#include <charconv>

#include "core/records/step_doc.h"
#include "core/storage/job_lifecycle.h"
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/claim_check.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/backlog.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// Sets the hash's expiry; `now` and the stored "__wake" are read by name.
constexpr const char* kExpiryLua = R"lua(
local function renew(key, now)
  local wake = tonumber(redis.call('HGET', key, '__wake') or '0') or 0
  local base = math.max(now, wake)
  redis.call('PEXPIRE', key, string.format('%d', base - now + 604800000))
end
local function same_result(a, b)
  if a == nil or a == cjson.null then a = '' end
  if b == nil or b == cjson.null then b = '' end
  return a == b
end
local function stored_doc(row)
  local nl = string.find(row, '\n', 1, true)
  if not nl then return row end
  return string.sub(row, nl + 1)
end
)lua";

// ARGV (after the claim check's 7): 8 seq, 9 step key, 10 document,
// 11 result length, 12 step-count limit, 13 total-bytes limit, 14 kind.
constexpr const char* kRunBody = R"lua(
local now = tonumber(ARGV[4])
local seq = ARGV[8]
local stored = redis.call('HGET', KEYS[4], seq)
if stored then
  local doc = stored_doc(stored)
  if doc == ARGV[10] then return {'already'} end
  local d = cjson.decode(doc)
  if d.step_key ~= ARGV[9] or d.kind ~= ARGV[14] then
    return {'diverged', tostring(d.kind), tostring(d.step_key)}
  end
  -- An absent result and an empty one are the same result.
  if same_result(d.result, cjson.decode(ARGV[10]).result) then return {'already'} end
  return {'diverged_result', tostring(d.kind), tostring(d.step_key)}
end
local taken = redis.call('HGET', KEYS[4], 'k:' .. ARGV[9])
if taken then return {'key_taken', taken} end
local n = tonumber(seq)
if n > 0 and redis.call('HEXISTS', KEYS[4], tostring(n - 1)) == 0 then
  return {'gap', seq}
end
if n + 1 > tonumber(ARGV[12]) then return {'too_many', tostring(n + 1)} end
local grown = (tonumber(redis.call('HGET', KEYS[4], '__total') or '0') or 0) + tonumber(ARGV[11])
if grown > tonumber(ARGV[13]) then return {'too_big', string.format('%d', grown)} end
recreate_claim()
redis.call('HSET', KEYS[4], seq, ARGV[4] .. '\n' .. ARGV[10], 'k:' .. ARGV[9], seq,
  '__total', string.format('%d', grown))
redis.call('HSETNX', KEYS[4], '__ns', job_ns or '')
renew(KEYS[4], now)
return {'ok'}
)lua";

// KEYS (after the claim check's 3 and the steps hash): 5 previous status
// set, 6 Pending set, 7 queue pending, 8 debounce set (or a placeholder),
// [9.. backlog keys].
// ARGV (after 7): 8 seq, 9 step key, 10 document, 11 step-count limit,
// 12 '1' read mode / '0' write mode, 13 job text read, 14 new job text,
// 15 queue score, 16 wake time, 17 created_at, 18 '1' when KEYS[8] is the
// debounce set, 19 backlog slot.
constexpr const char* kSleepBody = R"lua(
local now = tonumber(ARGV[4])
local seq = ARGV[8]
if redis.call('GET', KEYS[1]) ~= ARGV[13] then return {'retry'} end
local stored = redis.call('HGET', KEYS[4], seq)
if ARGV[12] == '1' then
  if not stored then return {'retry'} end
  local d = cjson.decode(stored_doc(stored))
  if d.step_key ~= ARGV[9] or d.kind ~= 'sleep' then
    return {'diverged', tostring(d.kind), tostring(d.step_key)}
  end
  if d.wake_at == cjson.null or string.format('%d', d.wake_at) ~= ARGV[16] then
    return {'retry'}
  end
else
  if stored then return {'retry'} end
  local taken = redis.call('HGET', KEYS[4], 'k:' .. ARGV[9])
  if taken then return {'key_taken', taken} end
  local n = tonumber(seq)
  if n > 0 and redis.call('HEXISTS', KEYS[4], tostring(n - 1)) == 0 then
    return {'gap', seq}
  end
  if n + 1 > tonumber(ARGV[11]) then return {'too_many', tostring(n + 1)} end
  redis.call('HSET', KEYS[4], seq, ARGV[4] .. '\n' .. ARGV[10], 'k:' .. ARGV[9], seq)
  redis.call('HSETNX', KEYS[4], '__ns', job_ns or '')
  local wake = redis.call('HGET', KEYS[4], '__wake')
  if not wake or tonumber(ARGV[16]) > tonumber(wake) then
    redis.call('HSET', KEYS[4], '__wake', ARGV[16])
  end
end
renew(KEYS[4], now)
redis.call('SET', KEYS[1], ARGV[14])
redis.call('SREM', KEYS[5], ARGV[1])
redis.call('SADD', KEYS[6], ARGV[1])
redis.call('ZADD', KEYS[7], ARGV[15], ARGV[1])
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[3], ARGV[1])
if ARGV[18] == '1' then redis.call('ZADD', KEYS[8], ARGV[17], ARGV[1]) end
backlog_move(ARGV[19], 'Pending', ARGV[1], ARGV[17])
return {'ok'}
)lua";

const Script& run_script_text() {
  static const Script s(claim_check_script(true, std::string(kExpiryLua) + kRunBody));
  return s;
}

const Script& sleep_script_text() {
  static const Script s(
      claim_check_script(true, std::string(kExpiryLua) + kBacklogLua + kSleepBody));
  return s;
}

StepLimits capped(const StepLimits& l) {
  return StepLimits{std::min(l.max_steps, kMaxStepCount),
                    std::min(l.max_total_bytes, kMaxTotalBytes),
                    std::min(l.max_result_bytes, kMaxResultBytes)};
}

std::string doc_text(const StepToCommit& step, bool sleep,
                     std::optional<std::int64_t> wake_at) {
  StepDoc doc;
  doc.step_key = step.step_key;
  doc.kind = sleep ? "sleep" : "run";
  if (!sleep) doc.result = step.result;
  doc.wake_at = wake_at;
  return json::encode(doc);
}

// Rows carry no id of their own: a name-based UUID (version 5 layout) of
// the job id and position stands in, the same at every load.
std::string step_row_id(const std::string& job_id, std::int32_t seq) {
  std::string h = sha1_hex(job_id + ":" + std::to_string(seq)).substr(0, 32);
  h[12] = '5';
  h[16] = "89ab"[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
         h.substr(16, 4) + "-" + h.substr(20, 12);
}

Result<StepRecord> parse_step_row(const std::string& job_id, std::int32_t seq,
                                  const std::string& row) {
  const std::size_t nl = row.find('\n');
  const std::string where = job_id + " at " + std::to_string(seq);
  if (nl == std::string::npos) {
    return CoreError::serialization("malformed step row for job " + where);
  }
  std::optional<std::int64_t> created =
      parse_integer<std::int64_t>(std::string_view(row).substr(0, nl));
  if (!created) {
    return CoreError::serialization("malformed step timestamp for job " + where);
  }
  TOVRIN_ASSIGN_OR_RETURN(StepDoc doc,
                          json::decode<StepDoc>(std::string_view(row).substr(nl + 1)));
  StepRecord out;
  out.id = step_row_id(job_id, seq);
  out.job_id = job_id;
  out.step_key = std::move(doc.step_key);
  out.seq = seq;
  out.kind = doc.is_sleep() ? "sleep" : "run";
  out.result = std::move(doc.result);
  out.result_len = out.result ? static_cast<std::int32_t>(out.result->size()) : 0;
  out.wake_at = doc.wake_at;
  out.created_at = *created;
  return out;
}

// The error a refusing reply stands for.
CoreError step_reply_error(const StepToCommit& step, bool sleep,
                           const StepLimits& limits,
                           const std::vector<std::string>& reply) {
  auto at = [&](std::size_t i) { return i < reply.size() ? reply[i] : ""; };
  auto number = [&]() {
    return parse_integer<std::uint64_t>(at(1)).value_or(0);
  };
  const std::string head = reply.empty() ? "<empty>" : reply[0];
  const std::string kind = sleep ? "sleep" : "run";
  if (head == "claim_lost") return CoreError::claim_lost(step.job_id);
  if (head == "gap") {
    return CoreError::step_divergence(step.job_id, step.seq,
                                      "the next unused position",
                                      "position " + std::to_string(step.seq));
  }
  if (head == "key_taken") {
    return CoreError::step_divergence(
        step.job_id, step.seq, "an unused step key",
        "'" + step.step_key + "', already committed at position " + at(1));
  }
  if (head == "diverged") {
    return CoreError::step_divergence(
        step.job_id, step.seq, "a " + at(1) + " step '" + at(2) + "'",
        "a " + kind + " step '" + step.step_key + "'");
  }
  if (head == "diverged_result") {
    return CoreError::step_divergence(step.job_id, step.seq,
                                      "the stored result of '" + at(2) + "'",
                                      "a different result for the same step");
  }
  if (head == "too_many") {
    return CoreError::step_limit(step.step_key, "step count", number(),
                                 limits.max_steps);
  }
  if (head == "too_big") {
    return CoreError::step_limit(step.step_key, "total bytes", number(),
                                 limits.max_total_bytes);
  }
  return CoreError::unavailable("unexpected step reply for job " + step.job_id +
                                ": " + head);
}

}  // namespace

Result<std::vector<StepRecord>> RedisBackend::load_steps(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command({"HGETALL", keys_.job_steps(job_id)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat, r.as_texts());
  std::vector<StepRecord> out;
  std::optional<std::string> stored_ns;
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    if (flat[i] == "__ns") stored_ns = flat[i + 1];
  }
  if (ns && stored_ns != ns) return out;
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    std::optional<std::int32_t> seq = parse_integer<std::int32_t>(flat[i]);
    if (!seq) continue;
    TOVRIN_ASSIGN_OR_RETURN(StepRecord step,
                            parse_step_row(job_id, *seq, flat[i + 1]));
    if (stored_ns && !stored_ns->empty()) step.namespace_ = stored_ns;
    out.push_back(std::move(step));
  }
  std::sort(out.begin(), out.end(),
            [](const StepRecord& a, const StepRecord& b) { return a.seq < b.seq; });
  return out;
}

Result<bool> RedisBackend::commit_step(const StepToCommit& step,
                                       const std::string& owner,
                                       std::int32_t attempt,
                                       std::optional<std::int64_t> epoch,
                                       const StepLimits& limits,
                                       const std::optional<std::string>& ns) const {
  const StepLimits l = capped(limits);
  const std::uint64_t len = step.result ? step.result->size() : 0;
  if (len > l.max_result_bytes) {
    return CoreError::step_limit(step.step_key, "step bytes", len,
                                 l.max_result_bytes);
  }
  Argv keys = claim_check_keys(keys_, step.job_id);
  keys.push_back(keys_.job_steps(step.job_id));
  Argv args = claim_check_args(step.job_id, owner, attempt, now(), ns, epoch);
  args.insert(args.end(),
              {std::to_string(step.seq), step.step_key,
               doc_text(step, false, std::nullopt), std::to_string(len),
               std::to_string(l.max_steps), std::to_string(l.max_total_bytes),
               "run"});
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply r, run_script(*conn, run_script_text(), keys, args));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> reply, r.as_texts());
  if (!reply.empty() && reply[0] == "ok") return false;
  if (!reply.empty() && reply[0] == "already") return true;
  return step_reply_error(step, false, l, reply);
}

Result<SleepOutcome> RedisBackend::commit_sleep(
    const StepToCommit& step, const std::string& owner, std::int32_t attempt,
    std::optional<std::int64_t> epoch, std::int64_t wake_at,
    const StepLimits& limits, const std::optional<std::string>& ns) const {
  const StepLimits l = capped(limits);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (int attempt_no = 0; attempt_no < kCasAttempts; ++attempt_no) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply row_reply,
        conn->command({"HGET", keys_.job_steps(step.job_id), std::to_string(step.seq)}));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> row,
                            row_reply.as_optional_text());
    bool replay = false;
    std::int64_t wake = wake_at;
    if (row) {
      TOVRIN_ASSIGN_OR_RETURN(StepRecord stored,
                              parse_step_row(step.job_id, step.seq, *row));
      if (stored.kind != "sleep" || stored.step_key != step.step_key) {
        return CoreError::step_divergence(
            step.job_id, step.seq,
            "a " + stored.kind + " step '" + stored.step_key + "'",
            "a sleep step '" + step.step_key + "'");
      }
      if (!stored.wake_at) {
        return CoreError::step_divergence(step.job_id, step.seq,
                                          "a sleep step with a deadline",
                                          "'" + stored.step_key + "' with none");
      }
      replay = true;
      wake = *stored.wake_at;
    }
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> read,
                            read_live_job(*conn, keys_, step.job_id));
    if (!read || !in_namespace(read->job, ns) ||
        read->job.status != JobStatus::kRunning) {
      // The claim check would refuse it; say so without a script.
      return CoreError::claim_lost(step.job_id);
    }
    Job pending = read->job;
    set_status(pending, JobStatus::kPending);
    pending.scheduled_at = wake;
    pending.started_at.reset();
    pending.completed_at.reset();
    pending.error.reset();
    Argv keys = claim_check_keys(keys_, step.job_id);
    keys.insert(keys.end(), {keys_.job_steps(step.job_id),
                             keys_.status_set(read->job.status),
                             keys_.status_set(JobStatus::kPending),
                             keys_.queue_pending(pending.queue)});
    const bool debounced = pending.debounce_key.has_value();
    keys.push_back(debounced
                       ? keys_.debounce(pending.namespace_, *pending.debounce_key)
                       : keys_.job(step.job_id));
    const std::string slot = append_backlog_keys(keys, keys_, pending);
    Argv args = claim_check_args(step.job_id, owner, attempt, now(), ns, epoch);
    args.insert(args.end(),
                {std::to_string(step.seq), step.step_key,
                 doc_text(step, true, wake), std::to_string(l.max_steps),
                 replay ? "1" : "0", read->text, json::encode(pending),
                 std::to_string(queue_score(pending)), std::to_string(wake),
                 std::to_string(pending.created_at), debounced ? "1" : "",
                 slot});
    TOVRIN_ASSIGN_OR_RETURN(Reply r,
                            run_script(*conn, sleep_script_text(), keys, args));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> reply, r.as_texts());
    if (!reply.empty() && reply[0] == "ok") return SleepOutcome{replay, wake};
    if (!reply.empty() && reply[0] == "retry") continue;
    return step_reply_error(step, true, l, reply);
  }
  return CoreError::unavailable("sleep for job " + step.job_id +
                                " could not settle on a deadline");
}

}  // namespace tovrin::storage::redis_backend
