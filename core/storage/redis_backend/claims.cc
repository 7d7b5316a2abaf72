// SPDX-License-Identifier: Apache-2.0
// Execution claims on Redis.
//
//   claim_execution / claim_executions --> exec_claim:{id} = owner:now.epoch
//                                          (SET NX: exactly one claimant wins)
//   reclaim_execution (orphan recovery) --> new owner and epoch, only while
//                                           the expected owner holds it
//   clear / archive / return to Pending --> claim and its index entry gone
//   purge_execution_claims --> claims written before the cutoff whose job
//                              is no longer Running
// Every claim key also expires 24 h after its last write; its index entry
// in exec_claims:by_time (score: time of the write) stays until a purge or
// a clear.
#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/claim_check.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"
#include "core/uuid7.h"

namespace tovrin::storage::redis_backend {

namespace {

const std::string kClaimTtl = std::to_string(kClaimTtlMs);

// KEYS: 1 exec_claim:{id}, 2 claims by time.
// ARGV: 1 id, 2 expected owner, 3 new owner, 4 now, 5 epoch.
const Script& reclaim_script() {
  static const Script s(R"lua(
local claim = redis.call('GET', KEYS[1])
if not claim then return 0 end
local owner = string.match(claim, '^(.*):') or claim
if owner ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[3] .. ':' .. ARGV[4] .. '.' .. ARGV[5], 'PX', 86400000)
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

}  // namespace

Result<std::optional<std::int64_t>> RedisBackend::claim_execution(
    const std::string& job_id, const std::string& owner) const {
  const std::int64_t at = now();
  const std::int64_t epoch = random_epoch();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply set, conn->command({"SET", keys_.exec_claim(job_id),
                                claim_value(owner, at, epoch), "NX", "PX",
                                kClaimTtl}));
  if (set.is_nil()) return std::optional<std::int64_t>();
  TOVRIN_TRY(conn->command({"ZADD", keys_.exec_claims_by_time(),
                            std::to_string(at), job_id}));
  return std::optional<std::int64_t>(epoch);
}

Result<std::vector<std::optional<std::int64_t>>>
RedisBackend::claim_executions(const std::vector<std::string>& job_ids,
                               const std::string& owner) const {
  std::vector<std::optional<std::int64_t>> out;
  if (job_ids.empty()) return out;
  const std::int64_t at = now();
  std::vector<std::int64_t> epochs;
  std::vector<Argv> sets;
  for (const std::string& id : job_ids) {
    epochs.push_back(random_epoch());
    sets.push_back({"SET", keys_.exec_claim(id),
                    claim_value(owner, at, epochs.back()), "NX", "PX",
                    kClaimTtl});
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn->pipeline(sets));
  std::vector<Argv> index;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].is_nil()) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(epochs[i]);
    index.push_back({"ZADD", keys_.exec_claims_by_time(), std::to_string(at),
                     job_ids[i]});
  }
  if (!index.empty()) TOVRIN_TRY(conn->pipeline(index));
  return out;
}

Result<std::optional<std::int64_t>> RedisBackend::reclaim_execution(
    const std::string& job_id, const std::string& from_owner,
    const std::string& to_owner) const {
  const std::int64_t at = now();
  const std::int64_t epoch = random_epoch();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(*conn, reclaim_script(),
                          {keys_.exec_claim(job_id), keys_.exec_claims_by_time()},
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
