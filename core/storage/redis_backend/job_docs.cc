// SPDX-License-Identifier: Apache-2.0
// Reading job documents and the compare-and-write scripts that move a job
// between its states and indexes.
#include "core/storage/redis_backend/job_docs.h"

#include <algorithm>

#include "core/clock.h"
#include "core/storage/redis_backend/backlog.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

const char* const kDependencyRuleLua = R"lua(
local function dependencies_hold(deps, live_prefix, archived_prefix)
  for _, dep in ipairs(deps) do
    local ok = false
    local live = job_fields(live_prefix .. dep)
    if live then
      local s = live.status
      ok = s ~= 'Dead' and s ~= 'Cancelled'
    else
      local archived = job_fields(archived_prefix .. dep)
      ok = archived and archived.status == 'Complete'
    end
    if not ok then return false end
  end
  return true
end
)lua";

namespace {

// Lua: true while the claim at `key` passes a fence of `owner` and `epoch`
// ('' for none).
constexpr const char* kFenceLua = R"lua(
local function fence_ok(key, owner, epoch)
  local claim = redis.call('GET', key)
  if not claim then return epoch == '' end
  local o = string.match(claim, '^(.*):') or claim
  if o ~= owner then return false end
  local e = string.match(claim, ':%d+%.(%d+)$')
  return not (e and epoch ~= '' and e ~= epoch)
end
)lua";

// KEYS: 1 job, 2 archived doc, 3 live status set, 4 by_queue, 5 by_task,
// 6 jobs:all, 7 queue pending, 8 archived status set, 9 archived by_queue,
// 10 archived:all, 11 archived:expiry, 12 exec_claim, 13 claims by time,
// 14 cancel requests, 15 steps hash, 16 debounce set (or a placeholder),
// [17.. backlog keys].
// ARGV: 1 id, 2-6 the edit of the document read into the archived one
// (head, length, offset, old tail, new tail; document_edit.h), 7 archive
// time, 8 expiry or '', 9 '1' to check the fence, 10 fence owner, 11 fence
// epoch or '', 12 '1' when KEYS[16] is the debounce set, 13 backlog slot,
// 14 final status name, 15 created_at, 16 position in KEYS of the
// unfinished cascades set (after the backlog keys) or ''.
// A large document is renamed and edited where it lies, never copied.
// Reply: 1 written, 0 stale, -1 claim lost.
const Script& archive_script() {
  static const Script s(std::string(kFenceLua) + kBacklogLua +
                        document_edit_lua() + R"lua(
local at = tonumber(ARGV[4])
if not edit_holds(KEYS[1], ARGV[2], tonumber(ARGV[3]), at, ARGV[5]) then
  return 0
end
if ARGV[9] == '1' and not fence_ok(KEYS[12], ARGV[10], ARGV[11]) then return -1 end
if at == 0 then
  redis.call('SET', KEYS[2], ARGV[6])
  redis.call('DEL', KEYS[1])
else
  redis.call('RENAME', KEYS[1], KEYS[2])
  edit_write(KEYS[2], at, ARGV[6])
end
redis.call('SREM', KEYS[3], ARGV[1])
redis.call('SREM', KEYS[4], ARGV[1])
redis.call('SREM', KEYS[5], ARGV[1])
redis.call('ZREM', KEYS[6], ARGV[1])
redis.call('ZREM', KEYS[7], ARGV[1])
redis.call('SADD', KEYS[8], ARGV[1])
redis.call('SADD', KEYS[9], ARGV[1])
redis.call('ZADD', KEYS[10], ARGV[7], ARGV[1])
if ARGV[8] ~= '' then redis.call('ZADD', KEYS[11], ARGV[8], ARGV[1]) end
redis.call('DEL', KEYS[12])
redis.call('ZREM', KEYS[13], ARGV[1])
redis.call('SREM', KEYS[14], ARGV[1])
redis.call('DEL', KEYS[15])
if ARGV[12] == '1' then redis.call('ZREM', KEYS[16], ARGV[1]) end
backlog_move(ARGV[13], ARGV[14], ARGV[1], ARGV[15])
if ARGV[16] ~= '' then redis.call('SADD', KEYS[tonumber(ARGV[16])], ARGV[1]) end
return 1
)lua");
  return s;
}

// KEYS: 1 job, 2 previous status set, 3 Pending set, 4 queue pending,
// 5 exec_claim, 6 claims by time, 7 cancel requests, 8 debounce set (or a
// placeholder), [9.. backlog keys].
// ARGV: 1 id, 2-6 the document edit (head, length, offset, old tail, new
// tail), 7 queue score, 8 created_at, 9 '1' to release the claim, 10 '1' to
// clear the cancel request, 11 '1' to check the fence, 12 fence owner,
// 13 fence epoch or '', 14 '1' when KEYS[8] is the debounce set, 15 backlog
// slot.
// Reply: 1 written, 0 stale, -1 claim lost.
const Script& pending_script() {
  static const Script s(std::string(kFenceLua) + kBacklogLua +
                        document_edit_lua() + R"lua(
local at = tonumber(ARGV[4])
if not edit_holds(KEYS[1], ARGV[2], tonumber(ARGV[3]), at, ARGV[5]) then
  return 0
end
if ARGV[11] == '1' and not fence_ok(KEYS[5], ARGV[12], ARGV[13]) then return -1 end
edit_write(KEYS[1], at, ARGV[6])
redis.call('SREM', KEYS[2], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
redis.call('ZADD', KEYS[4], ARGV[7], ARGV[1])
if ARGV[9] == '1' then
  redis.call('DEL', KEYS[5])
  redis.call('ZREM', KEYS[6], ARGV[1])
end
if ARGV[10] == '1' then redis.call('SREM', KEYS[7], ARGV[1]) end
if ARGV[14] == '1' then redis.call('ZADD', KEYS[8], ARGV[8], ARGV[1]) end
backlog_move(ARGV[15], 'Pending', ARGV[1], ARGV[8])
return 1
)lua");
  return s;
}

// pending_script for many Running jobs given back under their fences, in
// one atomic step: per job, KEYS from its offset k: k job, k+1 Running set,
// k+2 Pending set, k+3 queue pending, k+4 exec_claim, k+5 claims by time,
// k+6 debounce set (or a placeholder), [k+7.. backlog keys]. ARGV: 1 the
// number of jobs, then kGiveBackArgs per job: its key offset, id, the
// document edit (head, length, offset, old tail, new tail; document_edit.h),
// queue score, created_at, fence owner, fence epoch or '', '1' when its
// debounce set is named, backlog slot.
// Reply: per job 1 written, 0 stale, -1 claim lost.
constexpr std::size_t kGiveBackArgs = 13;
const Script& give_back_script() {
  static const Script s(std::string(kFenceLua) + kBacklogLua +
                        document_edit_lua() + R"lua(
local out = {}
for j = 0, tonumber(ARGV[1]) - 1 do
  local a = 2 + j * )lua" + std::to_string(kGiveBackArgs) + R"lua(
  local k = tonumber(ARGV[a])
  local id = ARGV[a + 1]
  local at = tonumber(ARGV[a + 4])
  if not edit_holds(KEYS[k], ARGV[a + 2], tonumber(ARGV[a + 3]), at,
                    ARGV[a + 5]) then
    out[j + 1] = 0
  elseif not fence_ok(KEYS[k + 4], ARGV[a + 9], ARGV[a + 10]) then
    out[j + 1] = -1
  else
    edit_write(KEYS[k], at, ARGV[a + 6])
    redis.call('SREM', KEYS[k + 1], id)
    redis.call('SADD', KEYS[k + 2], id)
    redis.call('ZADD', KEYS[k + 3], ARGV[a + 7], id)
    redis.call('DEL', KEYS[k + 4])
    redis.call('ZREM', KEYS[k + 5], id)
    if ARGV[a + 11] == '1' then
      redis.call('ZADD', KEYS[k + 6], ARGV[a + 8], id)
    end
    backlog_move(ARGV[a + 12], 'Pending', id, ARGV[a + 8])
    out[j + 1] = 1
  end
end
return out
)lua");
  return s;
}

// KEYS: 1 job. ARGV: 1-5 the document edit (head, length, offset, old
// tail, new tail).
const Script& rewrite_script() {
  static const Script s(document_edit_lua() + R"lua(
local at = tonumber(ARGV[3])
if not edit_holds(KEYS[1], ARGV[1], tonumber(ARGV[2]), at, ARGV[4]) then
  return 0
end
edit_write(KEYS[1], at, ARGV[5])
return 1
)lua");
  return s;
}

// KEYS: 1 job, 2 status set, 3 by_queue, 4 by_task, 5 jobs:all, 6 queue
// pending, 7 debounce set (the last two placeholders unless used),
// 8 depends_on, [9.. backlog keys], [the built document].
// ARGV: 1 id, 2 text, 3 minus created_at, 4 queue score, 5 created_at,
// 6 '1' for a Pending job, 7 '1' when KEYS[7] is its debounce set, 8 backlog
// slot, 9 status name, 10 '1' to check the dependencies, 11 key prefix of
// live jobs, 12 key prefix of archived jobs, 13 position in KEYS of a
// document built beside (payload_copy.h) renamed into place instead of
// writing the text, or ''.
// Each dependency is judged in the same step as the write: live and not
// Dead or Cancelled, or archived Complete. A job whose dependency was
// cancelled after the caller checked it is refused here, so a cancel's
// cascade, which reads the dependents after the cancel, never misses a
// Pending dependent. Reply: 1 written, 0 id taken, -1 dependency refused
// (its dependency sets removed).
const Script& insert_script() {
  static const Script s(job_fields_lua() + kBacklogLua +
                        kDependencyRuleLua + R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
if ARGV[10] == '1' then
  local deps = redis.call('SMEMBERS', KEYS[8])
  if not dependencies_hold(deps, ARGV[11], ARGV[12]) then
    for _, d in ipairs(deps) do
      redis.call('SREM', ARGV[11] .. d .. ':dependents', ARGV[1])
    end
    redis.call('DEL', KEYS[8])
    return -1
  end
end
if ARGV[13] ~= '' then
  redis.call('RENAME', KEYS[tonumber(ARGV[13])], KEYS[1])
  redis.call('PERSIST', KEYS[1])
else
  redis.call('SET', KEYS[1], ARGV[2])
end
redis.call('SADD', KEYS[2], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
redis.call('SADD', KEYS[4], ARGV[1])
redis.call('ZADD', KEYS[5], ARGV[3], ARGV[1])
if ARGV[6] == '1' then redis.call('ZADD', KEYS[6], ARGV[4], ARGV[1]) end
if ARGV[7] == '1' then redis.call('ZADD', KEYS[7], ARGV[5], ARGV[1]) end
backlog_move(ARGV[8], ARGV[9], ARGV[1], ARGV[5])
return 1
)lua");
  return s;
}

// Finds the large documents among jobs' keys, to be looked at by their ends;
// the rest are read with a plain MGET, which costs the server a third of
// what passing every document through a script does. KEYS: the job keys.
// ARGV: 1 the largest document read whole, 2 head bytes, 3 tail bytes.
// Reply: per large document its position in KEYS (from 1), its first and
// last bytes and its length; nothing for the others.
const Script& large_documents_script() {
  static const Script s(R"lua(
local out = {}
local whole, head, tail = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
for i, key in ipairs(KEYS) do
  local n = redis.call('STRLEN', key)
  if n > whole then
    out[#out + 1] = {i, redis.call('GETRANGE', key, 0, head - 1),
                     redis.call('GETRANGE', key, -tail, -1), n}
  end
end
return out
)lua");
  return s;
}

Result<CasResult> cas_result(Result<Reply> reply) {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, std::move(reply));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  if (n == 1) return CasResult::kWritten;
  if (n == -1) return CasResult::kClaimLost;
  return CasResult::kStale;
}

void append_fence(Argv& args, const std::optional<ClaimFence>& fence) {
  args.push_back(fence ? "1" : "");
  args.push_back(fence ? fence->owner : std::string());
  args.push_back(fence && fence->epoch ? std::to_string(*fence->epoch)
                                       : std::string());
}

// The five script arguments of an edit, moved out of it.
void append_edit(Argv& args, DocumentEdit&& edit) {
  args.push_back(std::move(edit.head));
  args.push_back(std::to_string(edit.length));
  args.push_back(std::to_string(edit.at));
  args.push_back(std::move(edit.old_tail));
  args.push_back(std::move(edit.new_tail));
}

Result<bool> reply_is_one(Result<Reply> reply) {
  TOVRIN_ASSIGN_OR_RETURN(Reply r, std::move(reply));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return n == 1;
}

}  // namespace

std::int64_t queue_score(const Job& job) {
  const std::int64_t p =
      std::min<std::int64_t>(std::max<std::int64_t>(job.priority, 0), 999);
  return sat_add((1000 - p) * 10'000'000'000'000LL, job.scheduled_at);
}

CoreError dependency_refused() {
  return CoreError::dependency_not_found(
      "dependency not found or already dead/cancelled");
}

bool in_namespace(const Job& job, const std::optional<std::string>& ns) {
  return !ns || (job.namespace_ && *job.namespace_ == *ns);
}

Result<std::optional<std::string>> read_document(RedisConnection& conn,
                                                 const std::string& key) {
  const std::string piece = std::to_string(kDocumentPieceBytes - 1);
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(Reply first,
                            conn.command({"GETRANGE", key, "0", piece}));
    TOVRIN_ASSIGN_OR_RETURN(std::string text, std::move(first).as_text());
    // An absent key reads as "", and no document is empty.
    if (text.empty()) return std::optional<std::string>();
    if (text.size() < kDocumentPieceBytes) {
      return std::optional<std::string>(std::move(text));
    }
    TOVRIN_ASSIGN_OR_RETURN(Reply length_reply, conn.command({"STRLEN", key}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t length, length_reply.as_int());
    if (length < static_cast<std::int64_t>(kDocumentPieceBytes)) continue;
    text.reserve(static_cast<std::size_t>(length));
    while (text.size() < static_cast<std::size_t>(length)) {
      const std::size_t from = text.size();
      TOVRIN_ASSIGN_OR_RETURN(
          Reply more,
          conn.command({"GETRANGE", key, std::to_string(from),
                        std::to_string(from + kDocumentPieceBytes - 1)}));
      TOVRIN_ASSIGN_OR_RETURN(std::string got, std::move(more).as_text());
      if (got.empty()) break;  // shorter now: read again
      text += got;
    }
    // Writers replace a document whole or rewrite its end: the same
    // length and the same end as read mean the same document.
    const std::size_t tail = std::min<std::size_t>(text.size(), kTailBytes);
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<Reply> check,
        conn.pipeline({{"STRLEN", key},
                       {"GETRANGE", key, "-" + std::to_string(tail), "-1"}}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t now_length, check[0].as_int());
    if (now_length != length || text.size() != static_cast<std::size_t>(length) ||
        check[1].str != std::string_view(text).substr(text.size() - tail)) {
      continue;
    }
    return std::optional<std::string>(std::move(text));
  }
  return CoreError::redis("document " + key + " kept changing; gave up after " +
                          std::to_string(kCasAttempts) + " attempts");
}

Result<std::optional<StoredJob>> read_live_job(RedisConnection& conn,
                                               const KeySpace& keys,
                                               const std::string& id) {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                          read_document(conn, keys.job(id)));
  if (!text) return std::optional<StoredJob>();
  TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(*text));
  return std::optional<StoredJob>(StoredJob{std::move(job), std::move(*text)});
}

Result<std::vector<std::optional<LookedAt>>> look_at_jobs(
    RedisConnection& conn, const KeySpace& keys,
    const std::vector<std::string>& ids, std::size_t from, std::size_t n) {
  Argv k;
  k.reserve(n);
  for (std::size_t i = from; i < from + n; ++i) k.push_back(keys.job(ids[i]));
  return look_at_keys(conn, std::move(k));
}

Result<std::vector<std::optional<LookedAt>>> look_at_keys(RedisConnection& conn,
                                                          Argv k) {
  const std::size_t n = k.size();
  if (n == 0) return std::vector<std::optional<LookedAt>>();
  TOVRIN_ASSIGN_OR_RETURN(
      Reply large,
      run_script(conn, large_documents_script(), k,
                 {std::to_string(kWholeCompareBytes),
                  std::to_string(kHeadBytes), std::to_string(kTailBytes)}));
  auto unexpected = [] {
    return CoreError::redis("unexpected reply of the document read");
  };
  if (large.type != Reply::Type::kArray) return unexpected();
  std::vector<std::optional<LookedAt>> out(n);
  std::vector<bool> large_one(n, false);
  for (Reply& e : large.elements) {
    if (e.type != Reply::Type::kArray || e.elements.size() != 4) {
      return unexpected();
    }
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t at, e.elements[0].as_int());
    if (at < 1 || static_cast<std::size_t>(at) > n) return unexpected();
    const std::size_t i = static_cast<std::size_t>(at) - 1;
    TOVRIN_ASSIGN_OR_RETURN(std::string first, e.elements[1].as_text());
    TOVRIN_ASSIGN_OR_RETURN(std::string last, e.elements[2].as_text());
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t length, e.elements[3].as_int());
    large_one[i] = true;
    if (std::optional<DocumentEnds> ends = document_ends(first, last)) {
      out[i] = LookedAt{ends->text(), false,
                        static_cast<std::uint64_t>(length)};
      continue;
    }
    // Its ends do not tell its payload apart (a long error or metadata
    // text): read whole, a piece at a time.
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            read_document(conn, k[i]));
    if (text) {
      const std::uint64_t n = text->size();
      out[i] = LookedAt{std::move(*text), true, n};
    }
  }
  Argv mget = {"MGET"};
  mget.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (!large_one[i]) mget.push_back(k[i]);
  }
  if (mget.size() == 1) return out;
  TOVRIN_ASSIGN_OR_RETURN(Reply docs_reply, conn.command(mget));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> docs,
                          std::move(docs_reply).as_optional_texts());
  if (docs.size() != mget.size() - 1) {
    return CoreError::redis("MGET answered " + std::to_string(docs.size()) +
                            " documents for " +
                            std::to_string(mget.size() - 1));
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (large_one[i]) continue;
    std::optional<std::string>& text = docs[next++];
    if (!text) continue;
    const std::uint64_t length = text->size();
    out[i] = LookedAt{std::move(*text), true, length};
  }
  return out;
}

Result<std::vector<std::optional<Job>>> read_job_fields(RedisConnection& conn,
                                                        Argv keys) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> docs,
                          look_at_keys(conn, std::move(keys)));
  std::vector<std::optional<Job>> out;
  out.reserve(docs.size());
  for (std::optional<LookedAt>& doc : docs) {
    if (!doc) {
      out.emplace_back();
      continue;
    }
    TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(doc->text));
    out.emplace_back(std::move(job));
  }
  return out;
}

Result<std::optional<StoredJob>> read_live_fields(RedisConnection& conn,
                                                  const KeySpace& keys,
                                                  const std::string& id) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> docs,
                          look_at_keys(conn, {keys.job(id)}));
  if (!docs[0]) return std::optional<StoredJob>();
  LookedAt& doc = *docs[0];
  TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(doc.text));
  if (doc.whole) {
    return std::optional<StoredJob>(
        StoredJob{std::move(job), std::move(doc.text), true, doc.length});
  }
  // Ends whose head another writer laid out differently cannot be edited
  // around: such a document is read whole.
  if (!edit_ends(doc.text, doc.length, job)) {
    return read_live_job(conn, keys, id);
  }
  return std::optional<StoredJob>(
      StoredJob{std::move(job), std::move(doc.text), false, doc.length});
}

Result<DocumentEdit> edit_of(const StoredJob& read, Job& updated) {
  if (read.whole) return edit_document(read.text, updated, 0);
  std::optional<DocumentEdit> edit =
      edit_ends(read.text, read.length, updated);
  if (!edit) {
    return CoreError::redis("job " + read.job.id +
                            " cannot be edited around its payload");
  }
  return std::move(*edit);
}

Result<std::optional<Job>> read_archived_job(RedisConnection& conn,
                                             const KeySpace& keys,
                                             const std::string& id) {
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                          read_document(conn, keys.archived(id)));
  if (!text) return std::optional<Job>();
  TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(*text));
  job.debounce_key.reset();
  return std::optional<Job>(std::move(job));
}

Result<std::optional<Job>> read_archived_fields(RedisConnection& conn,
                                                const KeySpace& keys,
                                                const std::string& id) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<Job>> read,
                          read_job_fields(conn, {keys.archived(id)}));
  if (read[0]) read[0]->debounce_key.reset();
  return std::move(read[0]);
}

namespace {

struct ScriptCall {
  Argv keys;
  Argv args;
};

Result<ScriptCall> archive_call(const KeySpace& keys, const StoredJob& read,
                        Job& final_job, std::int64_t now,
                        const std::optional<ClaimFence>& fence,
                        Cascade cascade) {
  const Job& old = read.job;
  const std::int64_t archived_at = final_job.completed_at.value_or(now);
  Argv k = {keys.job(old.id),
            keys.archived(old.id),
            keys.status_set(old.status),
            keys.by_queue(old.queue),
            keys.by_task(old.task_name),
            keys.jobs_all(),
            keys.queue_pending(old.queue),
            keys.archived_status_set(final_job.status),
            keys.archived_by_queue(final_job.queue),
            keys.archived_all(),
            keys.archived_expiry(),
            keys.exec_claim(old.id),
            keys.exec_claims_by_time(),
            keys.cancel_requested(),
            keys.job_steps(old.id)};
  const bool debounced = old.debounce_key.has_value();
  k.push_back(debounced ? keys.debounce(old.namespace_, *old.debounce_key)
                        : keys.job(old.id));
  const std::string slot = append_backlog_keys(k, keys, old);
  std::string expiry;
  if (final_job.result_ttl_ms) {
    expiry = std::to_string(sat_add(archived_at, *final_job.result_ttl_ms));
  }
  TOVRIN_ASSIGN_OR_RETURN(DocumentEdit edit, edit_of(read, final_job));
  Argv args = {old.id};
  append_edit(args, std::move(edit));
  args.push_back(std::to_string(archived_at));
  args.push_back(std::move(expiry));
  append_fence(args, fence);
  args.push_back(debounced ? "1" : "");
  args.push_back(slot);
  args.push_back(std::string(status_name(final_job.status)));
  args.push_back(std::to_string(old.created_at));
  if (cascade == Cascade::kPending) {
    k.push_back(keys.unfinished_cascades());
    args.push_back(std::to_string(k.size()));
  } else {
    args.emplace_back();
  }
  return ScriptCall{std::move(k), std::move(args)};
}

ScriptCall insert_call(const KeySpace& keys, const Job& job,
                       const std::optional<std::string>& built) {
  Argv k = {keys.job(job.id),         keys.status_set(job.status),
            keys.by_queue(job.queue), keys.by_task(job.task_name),
            keys.jobs_all(),          keys.queue_pending(job.queue)};
  const bool pending = job.status == JobStatus::kPending;
  const bool debounced = pending && job.debounce_key.has_value();
  k.push_back(debounced ? keys.debounce(job.namespace_, *job.debounce_key)
                        : keys.job(job.id));
  k.push_back(keys.depends_on(job.id));
  const std::string slot = append_backlog_keys(k, keys, job);
  std::string at_built;
  if (built) {
    k.push_back(*built);
    at_built = std::to_string(k.size());
  }
  return {std::move(k),
          {job.id, built ? std::string() : json::encode(job),
           std::to_string(sat_sub(0, job.created_at)),
           std::to_string(queue_score(job)), std::to_string(job.created_at),
           pending ? "1" : "", debounced ? "1" : "", slot,
           std::string(status_name(job.status)), job.has_deps ? "1" : "",
           keys.job(""), keys.archived(""), std::move(at_built)}};
}

}  // namespace

Result<CasResult> archive_job(RedisConnection& conn, const KeySpace& keys,
                              const StoredJob& read, Job& final_job,
                              std::int64_t now,
                              const std::optional<ClaimFence>& fence,
                              Cascade cascade) {
  TOVRIN_ASSIGN_OR_RETURN(
      ScriptCall call,
      archive_call(keys, read, final_job, now, fence, cascade));
  return cas_result(run_script(conn, archive_script(), call.keys, call.args));
}

Result<Argv> archive_job_command(const KeySpace& keys, const StoredJob& read,
                                 Job& final_job, std::int64_t now,
                                 Cascade cascade) {
  TOVRIN_ASSIGN_OR_RETURN(
      ScriptCall call,
      archive_call(keys, read, final_job, now, std::nullopt, cascade));
  return eval_command(archive_script(), call.keys, call.args);
}

Result<CasResult> return_to_pending(RedisConnection& conn, const KeySpace& keys,
                                    const StoredJob& read, Job& pending,
                                    bool release_claim, bool clear_cancel,
                                    const std::optional<ClaimFence>& fence) {
  const Job& old = read.job;
  Argv k = {keys.job(old.id),
            keys.status_set(old.status),
            keys.status_set(JobStatus::kPending),
            keys.queue_pending(pending.queue),
            keys.exec_claim(old.id),
            keys.exec_claims_by_time(),
            keys.cancel_requested()};
  const bool debounced = pending.debounce_key.has_value();
  k.push_back(debounced
                  ? keys.debounce(pending.namespace_, *pending.debounce_key)
                  : keys.job(old.id));
  const std::string slot = append_backlog_keys(k, keys, pending);
  TOVRIN_ASSIGN_OR_RETURN(DocumentEdit edit, edit_of(read, pending));
  Argv args = {old.id};
  append_edit(args, std::move(edit));
  args.insert(args.end(), {std::to_string(queue_score(pending)),
               std::to_string(pending.created_at),
               release_claim ? "1" : "",
               clear_cancel ? "1" : ""});
  append_fence(args, fence);
  args.push_back(debounced ? "1" : "");
  args.push_back(slot);
  return cas_result(run_script(conn, pending_script(), k, args));
}

Result<std::vector<CasResult>> give_back_running(
    RedisConnection& conn, const KeySpace& keys,
    const std::vector<Job>& pending, std::vector<DocumentEdit>& edits,
    const std::vector<ClaimFence>& fences) {
  Argv k;
  Argv args = {std::to_string(pending.size())};
  args.reserve(1 + pending.size() * kGiveBackArgs);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Job& back = pending[i];
    DocumentEdit& edit = edits[i];
    args.push_back(std::to_string(k.size() + 1));
    k.insert(k.end(), {keys.job(back.id), keys.status_set(JobStatus::kRunning),
                       keys.status_set(JobStatus::kPending),
                       keys.queue_pending(back.queue), keys.exec_claim(back.id),
                       keys.exec_claims_by_time()});
    const bool debounced = back.debounce_key.has_value();
    k.push_back(debounced ? keys.debounce(back.namespace_, *back.debounce_key)
                          : keys.job(back.id));
    const std::string slot = append_backlog_keys(k, keys, back);
    const std::string epoch =
        fences[i].epoch ? std::to_string(*fences[i].epoch) : std::string();
    args.push_back(back.id);
    args.push_back(std::move(edit.head));
    args.push_back(std::to_string(edit.length));
    args.push_back(std::to_string(edit.at));
    args.push_back(std::move(edit.old_tail));
    args.push_back(std::move(edit.new_tail));
    args.insert(args.end(), {std::to_string(queue_score(back)),
                             std::to_string(back.created_at), fences[i].owner,
                             epoch, debounced ? "1" : "", slot});
  }
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          run_script(conn, give_back_script(), k, args));
  if (r.type != Reply::Type::kArray || r.elements.size() != pending.size()) {
    return CoreError::redis("unexpected reply: the give-back script answered " +
                            std::to_string(r.elements.size()) + " of " +
                            std::to_string(pending.size()) + " jobs");
  }
  std::vector<CasResult> out;
  out.reserve(pending.size());
  for (const Reply& each : r.elements) {
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, each.as_int());
    out.push_back(n == 1    ? CasResult::kWritten
                  : n == -1 ? CasResult::kClaimLost
                            : CasResult::kStale);
  }
  return out;
}

Result<bool> rewrite_job(RedisConnection& conn, const KeySpace& keys,
                         const StoredJob& read, Job& updated) {
  TOVRIN_ASSIGN_OR_RETURN(DocumentEdit edit, edit_of(read, updated));
  Argv args;
  append_edit(args, std::move(edit));
  return reply_is_one(
      run_script(conn, rewrite_script(), {keys.job(read.job.id)}, args));
}

Result<bool> insert_live_job(RedisConnection& conn, const KeySpace& keys,
                             const Job& job) {
  ScriptCall call = insert_call(keys, job, std::nullopt);
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(conn, insert_script(), call.keys, call.args));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  if (n == -1) return dependency_refused();
  return n == 1;
}

Argv insert_live_job_command(const KeySpace& keys, const Job& job,
                             const std::optional<std::string>& built) {
  ScriptCall call = insert_call(keys, job, built);
  return eval_command(insert_script(), call.keys, call.args);
}

}  // namespace tovrin::storage::redis_backend
