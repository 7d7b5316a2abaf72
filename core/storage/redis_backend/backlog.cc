// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/backlog.h"

#include "core/options/notes.h"

namespace tovrin::storage::redis_backend {

// Keeps a delivery job's id in the Redis key that fits its status. append_backlog_keys chooses the
// keys on the C++ side, and the Lua function, run inside a job script, finds them again by the
// slot it is given.
const char* const kBacklogLua = R"lua(
local function backlog_move(slot, state, id, created_at)
  slot = tonumber(slot)
  if not slot or slot == 0 then return end
  local p, r, d = KEYS[slot], KEYS[slot + 1], KEYS[slot + 2]
  if state == 'Pending' then
    redis.call('SREM', r, id)
    redis.call('ZADD', p, created_at, id)
  elseif state == 'Running' then
    redis.call('ZREM', p, id)
    redis.call('SADD', r, id)
  else
    redis.call('ZREM', p, id)
    redis.call('SREM', r, id)
    if state == 'Dead' then redis.call('SADD', d, id) end
  end
end
)lua";

std::string append_backlog_keys(Argv& keys_out, const KeySpace& keys,
                                const Job& job) {
  auto tag = notes_topic_origin(job.notes);
  if (!tag) return "0";
  // Taken before the keys are pushed, as KEYS counts from 1: with 4 keys already present the slot
  // is 5, and the new keys become KEYS[5] to KEYS[7].
  const std::string slot = std::to_string(keys_out.size() + 1);
  // backlog_move reads the three keys by position, so this order must match its p, r and d.
  for (const char* state : {"pending", "running", "dead"}) {
    keys_out.push_back(keys.sub_backlog(state, tag->first, tag->second));
  }
  return slot;
}

}  // namespace tovrin::storage::redis_backend
