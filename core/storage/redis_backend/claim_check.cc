// SPDX-License-Identifier: Apache-2.0
// The claim-check prelude's text and arguments.
#include "core/storage/redis_backend/claim_check.h"

#include <algorithm>

#include "core/storage/redis_backend/document_edit.h"

namespace tovrin::storage::redis_backend {

// Builds the Lua text, keys and arguments with which a job script checks that its caller still
// holds the claim on a Running job, and writes and parses the claim text. claim_check_script puts
// the helper functions and checks ahead of the body, because a Lua local must be defined before it
// is used; a failed check returns claim_lost before the body runs. claim_check_keys and
// claim_check_args fill KEYS and ARGV by position, so their order must follow the Lua. The time to
// live is the timeout, clamped between 0 and the cap, plus the margin.
std::int64_t claim_ttl_ms(std::int64_t timeout_ms) {
  return std::clamp<std::int64_t>(timeout_ms, 0, kClaimTimeoutCapMs) +
         kClaimMarginMs;
}

const std::string& claim_ttl_lua() {
  // The Lua twin of claim_ttl_ms, with the same two constants spliced in so both sides agree. A
  // job that is not a table, or has no numeric timeout, counts as 0 and gets the margin alone. The
  // '%d' format keeps a large number from printing in exponent form.
  static const std::string text =
      R"lua(
local function claim_ttl(job)
  local t = 0
  if type(job) == 'table' then t = tonumber(job.timeout_ms) or 0 end
  t = math.max(0, math.min(t, )lua" +
      std::to_string(kClaimTimeoutCapMs) + R"lua())
  return string.format('%d', t + )lua" +
      std::to_string(kClaimMarginMs) + R"lua()
end
)lua";
  return text;
}

namespace {

// Numbers in the document are compared as numbers (cjson reads them as
// doubles; retry_count is far below 2^53), texts as texts. The document is
// never re-encoded here, so its large integers keep every digit.
constexpr const char* kChecks = R"lua(
local job = job_fields(KEYS[1])
if not job then return {'claim_lost'} end
if job.status ~= ARGV[5] then return {'claim_lost'} end
if tonumber(job.retry_count) ~= tonumber(ARGV[3]) then return {'claim_lost'} end
local job_ns = job.namespace
if job_ns == cjson.null then job_ns = nil end
if ARGV[6] ~= '' and (job_ns == nil or ('=' .. job_ns) ~= ARGV[6]) then
  return {'claim_lost'}
end
local claim = redis.call('GET', KEYS[2])
if claim then
  local owner = string.match(claim, '^(.*):') or claim
  if owner ~= ARGV[2] then return {'claim_lost'} end
  local claim_epoch = string.match(claim, ':%d+%.(%d+)$')
  if claim_epoch and ARGV[7] ~= '' and claim_epoch ~= ARGV[7] then
    return {'claim_lost'}
  end
elseif ARGV[7] ~= '' then
  return {'claim_lost'}
end
)lua";

// Called by a body just before it writes, so a refused commit leaves no
// claim behind.
constexpr const char* kRecreate = R"lua(
local function recreate_claim()
  if not claim then
    redis.call('SET', KEYS[2], ARGV[2] .. ':' .. ARGV[4], 'PX', claim_ttl(job))
    redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])
  end
end
)lua";

// Defines the same name with an empty body, so a script body can call recreate_claim() in either
// mode.
constexpr const char* kNoRecreate = R"lua(
local function recreate_claim() end
)lua";

}  // namespace

std::string claim_check_script(bool recreate, const std::string& body) {
  std::string out = claim_ttl_lua();
  out += job_fields_lua();
  out += kChecks;
  out += recreate ? kRecreate : kNoRecreate;
  out += body;
  return out;
}

Argv claim_check_keys(const KeySpace& keys, const std::string& job_id) {
  return {keys.job(job_id), keys.exec_claim(job_id),
          keys.exec_claims_by_time()};
}

Argv claim_check_args(const std::string& job_id, const std::string& owner,
                      std::int32_t attempt, std::int64_t now,
                      const std::optional<std::string>& ns,
                      std::optional<std::int64_t> epoch) {
  // The '=' tells an empty namespace from none: an empty name is sent as "=", while no namespace
  // is sent as empty text, which skips that check. Without an epoch the last argument is empty
  // too, and the checks then accept a missing claim instead of answering claim_lost.
  return {job_id,
          owner,
          std::to_string(attempt),
          std::to_string(now),
          "Running",
          ns ? "=" + *ns : std::string(),
          epoch ? std::to_string(*epoch) : std::string()};
}

std::string claim_value(const std::string& owner, std::int64_t claimed_at,
                        std::int64_t epoch) {
  // Owner "w:1" at 1700 with epoch 3 gives "w:1:1700.3".
  return owner + ":" + std::to_string(claimed_at) + "." + std::to_string(epoch);
}

std::string claim_owner(std::string_view claim) {
  // The last colon is the separator, so an owner may contain colons itself: "w:1:1700.3" gives
  // "w:1". Text without a colon is taken whole as the owner, as in the Lua check.
  const std::size_t colon = claim.rfind(':');
  return std::string(colon == std::string_view::npos ? claim
                                                     : claim.substr(0, colon));
}

std::optional<std::int64_t> claim_epoch(std::string_view claim) {
  const std::size_t colon = claim.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = claim.substr(colon + 1);
  const std::size_t dot = rest.find('.');
  // A claim written by recreate_claim ends in the time alone, as in "w:1:1700", and so has no
  // epoch.
  if (dot == std::string_view::npos) return std::nullopt;
  auto all_digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
  };
  const std::string_view at = rest.substr(0, dot);
  const std::string_view epoch = rest.substr(dot + 1);
  // Both parts must be plain digits, as in the Lua pattern; "1700.3.4" is refused because its
  // epoch part would be "3.4".
  if (!all_digits(at) || !all_digits(epoch)) return std::nullopt;
  return parse_integer<std::int64_t>(epoch);
}

}  // namespace tovrin::storage::redis_backend
