// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/candidate_page.h"

#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 the pending set, then the job-id set of each task named. ARGV:
// 1 first rank, 2 last rank, 3 '1' to keep the named tasks' ids, '0' to
// keep the others. Reply: how many ids were read, then the kept ids.
const Script& page_script() {
  // The count goes out ahead of the kept ids, so a page whose ids are all dropped still shows how
  // far it read. The test named == only serves both kinds of filter: with '1' an id found in some
  // task's set stays, with '0' an id found in none of them stays.
  static const Script s(R"lua(
local ids = redis.call('ZRANGE', KEYS[1], ARGV[1], ARGV[2])
local only = ARGV[3] == '1'
local out = {#ids}
for _, id in ipairs(ids) do
  local named = false
  for k = 2, #KEYS do
    if redis.call('SISMEMBER', KEYS[k], id) == 1 then
      named = true
      break
    end
  end
  if named == only then out[#out + 1] = id end
end
return out
)lua");
  return s;
}

}  // namespace

Result<CandidatePage> read_candidate_page(RedisConnection& conn,
                                          const KeySpace& keys,
                                          const std::string& pending_key,
                                          std::size_t offset, std::size_t page,
                                          const TaskFilter& tasks) {
  CandidatePage out;
  // With nothing to filter, the full score range with LIMIT pages by rank in one plain command,
  // and the ids returned are also the ids examined.
  if (tasks.is_all()) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r,
        conn.command({"ZRANGEBYSCORE", pending_key, "-inf", "+inf", "LIMIT",
                      std::to_string(offset), std::to_string(page)}));
    TOVRIN_ASSIGN_OR_RETURN(out.ids, std::move(r).as_texts());
    out.examined = out.ids.size();
    return out;
  }
  // Without this return, offset 0 and page 0 would make the last rank below wrap around to the
  // largest size_t.
  if (page == 0) return out;
  Argv k;
  k.reserve(1 + tasks.names.size());
  k.push_back(pending_key);
  for (const std::string& name : tasks.names) k.push_back(keys.by_task(name));
  // ZRANGE includes both ends, hence the minus one: offset 100 with page 50 reads ranks 100 to
  // 149.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r,
      run_script(conn, page_script(), k,
                 {std::to_string(offset), std::to_string(offset + page - 1),
                  tasks.only ? "1" : "0"}));
  // The script puts the count first even for an empty page, so an empty array is an error. The
  // check also protects elements[0] and the size() - 1 below.
  if (r.type != Reply::Type::kArray || r.elements.empty()) {
    return CoreError::redis("unexpected reply of the candidate page script");
  }
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t examined, r.elements[0].as_int());
  out.examined = static_cast<std::size_t>(examined);
  out.ids.reserve(r.elements.size() - 1);
  for (std::size_t i = 1; i < r.elements.size(); ++i) {
    TOVRIN_ASSIGN_OR_RETURN(std::string id, r.elements[i].as_text());
    out.ids.push_back(std::move(id));
  }
  return out;
}

Result<bool> any_pending_of(RedisConnection& conn, const KeySpace& keys,
                            const TaskFilter& tasks) {
  const std::string pending = keys.status_set(JobStatus::kPending);
  // One command per task, ending at the first task with a Pending job. LIMIT 1 lets Redis stop at
  // the first shared id, since only zero or non-zero matters. An empty list of names answers
  // false.
  for (const std::string& name : tasks.names) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, conn.command({"SINTERCARD", "2", keys.by_task(name), pending,
                               "LIMIT", "1"}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
    if (n > 0) return true;
  }
  return false;
}

}  // namespace tovrin::storage::redis_backend
