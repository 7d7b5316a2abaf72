// SPDX-License-Identifier: Apache-2.0
// Execution claims on Redis.
//
//   claim_execution / claim_executions --> exec_claim:{id} = owner:now.epoch
//                                          (SET NX: exactly one claimant wins)
//   reclaim_execution (orphan recovery) --> new owner and epoch, only while
//                                           the expected owner holds it
//   clear / archive / return to Pending (give-back too) --> claim and its
//                                                           index entry gone
//   purge_execution_claims --> claims written before the cutoff whose job
//                              is no longer Running
// Every claim key also expires a day past its job's timeout after its last
// write (claim_ttl_ms), so no attempt outlives its claim; its index entry
// in exec_claims:by_time (score: time of the write) stays until a purge or
// a clear. A claim and its index entry are written in one script.
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/claim_check.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

namespace {

// Lua: the decoded document at `key`, or nil (missing or undecodable: the
// claim then lives for the margin alone).
constexpr const char* kJobDocLua = R"lua(
local function job_doc(key)
  local ok, job = pcall(job_fields, key)
  if ok then return job end
  return nil
end
)lua";

// Claims jobs that have no claim yet. KEYS: 1 claims by time, then per job
// its document and its exec_claim key. ARGV: 1 now, then per job its id
// and its claim value. Reply per job: 1 claimed, 0 a claim was in place.
const Script& claim_script() {
  static const Script s(claim_ttl_lua() + job_fields_lua() + kJobDocLua + R"lua(
local out = {}
for i = 2, #ARGV, 2 do
  local claimed = 0
  if redis.call('SET', KEYS[i + 1], ARGV[i + 1], 'NX', 'PX',
                claim_ttl(job_doc(KEYS[i]))) then
    redis.call('ZADD', KEYS[1], ARGV[1], ARGV[i])
    claimed = 1
  end
  out[#out + 1] = claimed
end
return out
)lua");
  return s;
}

// KEYS: 1 exec_claim:{id}, 2 claims by time, 3 the job.
// ARGV: 1 id, 2 expected owner, 3 new owner, 4 now, 5 epoch.
const Script& reclaim_script() {
  static const Script s(claim_ttl_lua() + job_fields_lua() + kJobDocLua + R"lua(
local claim = redis.call('GET', KEYS[1])
if not claim then return 0 end
local owner = string.match(claim, '^(.*):') or claim
if owner ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[3] .. ':' .. ARGV[4] .. '.' .. ARGV[5], 'PX',
           claim_ttl(job_doc(KEYS[3])))
redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])
return 1
)lua");
  return s;
}

// One batch of the purge: the claims at or before the cutoff, from the
// offset on, whose job is not in the Running set.
// KEYS: 1 claims by time, 2 the Running set. ARGV: 1 cutoff, 2 offset,
// 3 batch size, 4 the exec_claim: key prefix. Reply: {removed, scanned}.
const Script& purge_script() {
  static const Script s(R"lua(
local ids = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', ARGV[2], ARGV[3])
local removed = 0
for _, id in ipairs(ids) do
  if redis.call('SISMEMBER', KEYS[2], id) == 0 then
    redis.call('DEL', ARGV[4] .. id)
    redis.call('ZREM', KEYS[1], id)
    removed = removed + 1
  end
end
return {removed, #ids}
)lua");
  return s;
}

const Script& verify_script() {
  static const Script s(claim_check_script(false, "return {'ok'}"));
  return s;
}

// Claims `job_ids` for `owner` with one epoch each: the epoch of each id
// claimed, none where a claim was already in place.
Result<std::vector<std::optional<std::int64_t>>> claim_all(
    RedisConnection& conn, const KeySpace& keys,
    const std::vector<std::string>& job_ids, const std::string& owner,
    std::int64_t now) {
  std::vector<std::int64_t> epochs;
  Argv k = {keys.exec_claims_by_time()};
  Argv a = {std::to_string(now)};
  for (const std::string& id : job_ids) {
    epochs.push_back(random_epoch());
    k.push_back(keys.job(id));
    k.push_back(keys.exec_claim(id));
    a.push_back(id);
    a.push_back(claim_value(owner, now, epochs.back()));
  }
  TOVRIN_ASSIGN_OR_RETURN(Reply r, run_script(conn, claim_script(), k, a));
  if (r.type != Reply::Type::kArray || r.elements.size() != job_ids.size()) {
    return CoreError::redis("unexpected reply of the claim script");
  }
  std::vector<std::optional<std::int64_t>> out;
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t claimed, r.elements[i].as_int());
    out.push_back(claimed == 1 ? std::optional<std::int64_t>(epochs[i])
                               : std::nullopt);
  }
  return out;
}

}  // namespace

Result<std::optional<std::int64_t>> RedisBackend::claim_execution(
    const std::string& job_id, const std::string& owner) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(auto claimed,
                          claim_all(*conn, keys_, {job_id}, owner, now()));
  return claimed.front();
}

Result<std::vector<std::optional<std::int64_t>>>
RedisBackend::claim_executions(const std::vector<std::string>& job_ids,
                               const std::string& owner) const {
  if (job_ids.empty()) return std::vector<std::optional<std::int64_t>>();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return claim_all(*conn, keys_, job_ids, owner, now());
}

Result<std::optional<std::int64_t>> RedisBackend::reclaim_execution(
    const std::string& job_id, const std::string& from_owner,
    const std::string& to_owner) const {
  const std::int64_t at = now();
  const std::int64_t epoch = random_epoch();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(*conn, reclaim_script(),
                          {keys_.exec_claim(job_id), keys_.exec_claims_by_time(),
                           keys_.job(job_id)},
                          {job_id, from_owner, to_owner, std::to_string(at),
                           std::to_string(epoch)}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  if (n != 1) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(epoch);
}

Status RedisBackend::clear_execution_claim(
    const std::string& job_id, const std::optional<std::string>& ns) const {
  if (ns) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, get_job(job_id, ns));
    if (!job) return ok_status();
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(conn->pipeline({{"DEL", keys_.exec_claim(job_id)},
                             {"ZREM", keys_.exec_claims_by_time(), job_id}}));
  return ok_status();
}

Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>>
RedisBackend::claims_written_between(const std::string& owner,
                                     std::int64_t from_ms,
                                     std::int64_t to_ms) const {
  using Claims =
      std::vector<std::pair<std::string, std::optional<std::int64_t>>>;
  Claims out;
  if (from_ms > to_ms) return out;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // Ordered by score, then by id: the order of the SQL backends.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"ZRANGEBYSCORE", keys_.exec_claims_by_time(),
                              std::to_string(from_ms), std::to_string(to_ms)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids,
                          std::move(r).as_texts());
  // Pages of MGET; an entry whose claim key expired has no value.
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> claims,
                          read_texts(*conn, ids, [this](const std::string& id) {
                            return keys_.exec_claim(id);
                          }));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!claims[i] || claim_owner(*claims[i]) != owner) continue;
    out.emplace_back(std::move(ids[i]), claim_epoch(*claims[i]));
  }
  return out;
}

Result<std::uint64_t> RedisBackend::purge_execution_claims(
    std::int64_t cutoff) const {
  constexpr std::int64_t kBatch = 500;
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::uint64_t total = 0;
  std::int64_t offset = 0;  // Running jobs' claims kept before this point
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r,
        run_script(*conn, purge_script(),
                   {keys_.exec_claims_by_time(),
                    keys_.status_set(JobStatus::kRunning)},
                   {std::to_string(cutoff), std::to_string(offset),
                    std::to_string(kBatch), keys_.exec_claim("")}));
    if (r.type != Reply::Type::kArray || r.elements.size() != 2) {
      return CoreError::redis("unexpected reply of the claim purge");
    }
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t removed, r.elements[0].as_int());
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t scanned, r.elements[1].as_int());
    total += static_cast<std::uint64_t>(removed);
    offset += scanned - removed;
    if (scanned < kBatch) return total;
  }
}

Result<std::optional<Bytes>> RedisBackend::read_payload(
    const std::string& job_id, const std::optional<std::string>& ns,
    const ClaimFence& fence) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // The claim first (its script looks at the document's ends only): a job
  // no longer ours is not read at all.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r,
      run_script(*conn, verify_script(), claim_check_keys(keys_, job_id),
                 claim_check_args(job_id, fence.owner, fence.attempt, now(),
                                  ns, fence.epoch)));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> texts, r.as_texts());
  if (texts.empty() || texts[0] != "ok") return std::optional<Bytes>();
  TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> read,
                          read_live_job(*conn, keys_, job_id));
  if (!read || read->job.status != JobStatus::kRunning ||
      read->job.retry_count != fence.attempt) {
    return std::optional<Bytes>();
  }
  return std::optional<Bytes>(std::move(read->job.payload));
}

Result<bool> RedisBackend::verify_execution_claim(
    const std::string& job_id, const std::string& owner, std::int32_t attempt,
    std::optional<std::int64_t> epoch,
    const std::optional<std::string>& ns) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(*conn, verify_script(), claim_check_keys(keys_, job_id),
                          claim_check_args(job_id, owner, attempt, now(), ns,
                                           epoch)));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> texts, r.as_texts());
  return texts.empty() || texts[0] != "ok";
}

}  // namespace tovrin::storage::redis_backend
