// SPDX-License-Identifier: Apache-2.0
// The worker registry on Redis: one hash per worker (worker:{id}) and the
// set of registered ids (workers:all). A worker is alive while its
// last_heartbeat is at or after the caller's cutoff; the reaper's cutoff is
// its clock minus 30 s.
//
// A worker that runs here renews its row with renew_worker, which writes
// the whole row again when it is gone: a worker that was reaped while
// stalled (a long pause, a slow disk) and then beats again is live, and its
// running jobs must not be taken as orphans. A plain heartbeat renews only
// a row that exists. Each reap re-checks the heartbeat in the same script
// that deletes the worker, so a worker that beat after the sweep read it is
// spared and not reported.
#include <charconv>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/script.h"
#include "core/storage/worker_reaper.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 worker hash, 2 workers:all. ARGV: 1 id, 2 cutoff.
const Script& reap_worker_script() {
  static const Script s(R"lua(
local beat = redis.call('HGET', KEYS[1], 'last_heartbeat')
if beat and tonumber(beat) and tonumber(beat) >= tonumber(ARGV[2]) then
  return 0
end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[1])
return 1
)lua");
  return s;
}

// KEYS: 1 worker hash, 2 workers:all. ARGV: 1 id, 2 now, 3 resource
// health, 4 "1" to write a missing row from the field/value pairs that
// follow (otherwise a missing row stays missing). Returns 1 when written.
const Script& renew_worker_script() {
  static const Script s(R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then
  if ARGV[4] ~= '1' then return 0 end
  for i = 5, #ARGV, 2 do
    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])
  end
  redis.call('HSET', KEYS[1], 'status', 'active', 'started_at', ARGV[2])
end
redis.call('HSET', KEYS[1], 'last_heartbeat', ARGV[2], 'resource_health', ARGV[3])
redis.call('SADD', KEYS[2], ARGV[1])
return 1
)lua");
  return s;
}

std::optional<std::string> non_empty(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

WorkerRow row_from_hash(const std::string& id,
                        const std::vector<std::string>& flat) {
  WorkerRow w;
  w.worker_id = id;
  w.queues = "default";
  w.status = "active";
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    const std::string& f = flat[i];
    const std::string& v = flat[i + 1];
    if (f == "last_heartbeat") {
      w.last_heartbeat = parse_integer<std::int64_t>(v).value_or(0);
    } else if (f == "queues") {
      w.queues = v;
    } else if (f == "status") {
      w.status = v;
    } else if (f == "tags") {
      w.tags = non_empty(v);
    } else if (f == "resources") {
      w.resources = non_empty(v);
    } else if (f == "resource_health") {
      w.resource_health = non_empty(v);
    } else if (f == "threads") {
      w.threads = parse_integer<std::int32_t>(v).value_or(0);
    } else if (f == "started_at") {
      w.started_at = parse_integer<std::int64_t>(v);
    } else if (f == "hostname") {
      w.hostname = non_empty(v);
    } else if (f == "pid") {
      w.pid = parse_integer<std::int32_t>(v);
      if (w.pid == 0) w.pid.reset();
    } else if (f == "pool_type") {
      w.pool_type = non_empty(v);
    } else if (f == "sdk") {
      w.sdk = non_empty(v);
    } else if (f == "sdk_version") {
      w.sdk_version = non_empty(v);
    } else if (f == "registry_fingerprint") {
      w.registry_fingerprint = non_empty(v);
    }
  }
  return w;
}

}  // namespace

namespace {

// The registration's fields as hash field/value pairs, without the
// heartbeat, status and start (the writers add those).
std::vector<std::string> registration_fields(const WorkerRegistration& r) {
  auto text = [](const std::optional<std::string>& v) { return v.value_or(""); };
  return {"queues",    r.queues,
          "tags",      text(r.tags),
          "resources", text(r.resources),
          "threads",   std::to_string(r.threads),
          "hostname",  text(r.hostname),
          "pid",       std::to_string(r.pid.value_or(0)),
          "pool_type", text(r.pool_type),
          "sdk",       text(r.sdk),
          "sdk_version", text(r.sdk_version),
          "registry_fingerprint", text(r.registry_fingerprint)};
}

}  // namespace

Status RedisBackend::register_worker(const WorkerRegistration& r) const {
  const std::string at = std::to_string(now());
  const std::string key = keys_.worker(r.worker_id);
  Argv hset = {"HSET", key, "last_heartbeat", at, "status", "active",
               "resource_health", r.resource_health.value_or(""),
               "started_at", at};
  for (std::string& field : registration_fields(r)) {
    hset.push_back(std::move(field));
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(conn->pipeline({hset, {"SADD", keys_.workers_all(), r.worker_id}}));
  return ok_status();
}

Status RedisBackend::worker_heartbeat(
    const std::string& worker_id,
    const std::optional<std::string>& resource_health) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(run_script(*conn, renew_worker_script(),
                        {keys_.worker(worker_id), keys_.workers_all()},
                        {worker_id, std::to_string(now()),
                         resource_health.value_or(""), "0"}));
  return ok_status();
}

Status RedisBackend::renew_worker(
    const WorkerRegistration& worker,
    const std::optional<std::string>& resource_health) const {
  std::vector<std::string> args = {worker.worker_id, std::to_string(now()),
                                   resource_health.value_or(""), "1"};
  for (std::string& field : registration_fields(worker)) {
    args.push_back(std::move(field));
  }
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(run_script(*conn, renew_worker_script(),
                        {keys_.worker(worker.worker_id), keys_.workers_all()},
                        args));
  return ok_status();
}

Status RedisBackend::set_worker_status(const std::string& worker_id,
                                       WorkerStatus status) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(conn->command({"HSET", keys_.worker(worker_id), "status",
                            std::string(worker_status_text(status))}));
  return ok_status();
}

Status RedisBackend::unregister_worker(const std::string& worker_id) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(conn->pipeline({{"DEL", keys_.worker(worker_id)},
                             {"SREM", keys_.workers_all(), worker_id}}));
  return ok_status();
}

Result<std::vector<WorkerRow>> RedisBackend::list_workers() const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(Reply members, conn->command({"SMEMBERS", keys_.workers_all()}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, members.as_texts());
  std::vector<Argv> reads;
  for (const std::string& id : ids) reads.push_back({"HGETALL", keys_.worker(id)});
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> hashes, conn->pipeline(reads));
  std::vector<WorkerRow> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat, hashes[i].as_texts());
    if (flat.empty()) continue;
    out.push_back(row_from_hash(ids[i], flat));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>>
RedisBackend::read_heartbeats(RedisConnection& conn) const {
  using Beats = std::vector<std::pair<std::string, std::optional<std::int64_t>>>;
  TOVRIN_ASSIGN_OR_RETURN(Reply members, conn.command({"SMEMBERS", keys_.workers_all()}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, members.as_texts());
  Beats out;
  if (ids.empty()) return out;
  std::vector<Argv> reads;
  for (const std::string& id : ids) {
    reads.push_back({"HGET", keys_.worker(id), "last_heartbeat"});
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn.pipeline(reads));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            replies[i].as_optional_text());
    std::optional<std::int64_t> beat;
    if (text) {
      beat = parse_integer<std::int64_t>(*text);
      if (!beat) {
        return CoreError::redis("worker " + ids[i] +
                                " has a last_heartbeat that is not an integer");
      }
    }
    out.emplace_back(ids[i], beat);
  }
  return out;
}

Result<std::vector<std::string>> RedisBackend::list_live_workers(
    std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(auto beats, read_heartbeats(*conn));
  std::vector<std::string> out;
  for (auto& [id, beat] : beats) {
    if (beat && *beat >= cutoff) out.push_back(id);
  }
  return out;
}

Result<std::vector<std::string>> RedisBackend::reap_dead_workers() const {
  const std::int64_t cutoff = sat_sub(now(), worker_dead_after_ms());
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(auto beats, read_heartbeats(*conn));
  std::vector<std::string> reaped;
  for (auto& [id, beat] : beats) {
    if (beat && *beat >= cutoff) continue;
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, run_script(*conn, reap_worker_script(),
                            {keys_.worker(id), keys_.workers_all()},
                            {id, std::to_string(cutoff)}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
    if (n == 1) reaped.push_back(id);
  }
  return reaped;
}

}  // namespace tovrin::storage::redis_backend
