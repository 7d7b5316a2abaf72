// SPDX-License-Identifier: Apache-2.0
// Reading the server's bulk limit and eviction policy at open.
#include "core/storage/redis_backend/server_settings.h"

#include <string_view>

#include "core/log.h"

namespace tovrin::storage::redis_backend {

namespace {

// Asks a Redis server for its eviction policy and its largest bulk size, and logs a warning when
// the policy could drop keys. Both answers are optional: a setting the server will not tell keeps
// its default in ServerSettings, and only a failure of the pipeline itself is returned as an
// error.
constexpr const char* kTarget = "tovrin_core::storage";

// The value of "name:value" in an INFO reply, or empty.
std::string info_field(std::string_view info, std::string_view name) {
  std::size_t at = 0;
  while (at < info.size()) {
    std::size_t end = info.find('\n', at);
    // The last line may lack a newline; `at` then passes the end and the loop stops.
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The size test keeps line[name.size()] in range, and the colon stops a longer field from
    // matching: "maxmemory" does not match "maxmemory_policy:noeviction".
    if (line.size() > name.size() && line.starts_with(name) &&
        line[name.size()] == ':') {
      return std::string(line.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

}  // namespace

Result<ServerSettings> read_server_settings(RedisConnection& conn) {
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<Reply> replies,
      conn.pipeline_raw({{"INFO", "memory"},
                         {"CONFIG", "GET", "proto-max-bulk-len"}}));
  // Replies come in the order of the commands, so 0 is INFO and 1 is CONFIG GET.
  ServerSettings out;
  if (Result<std::string> info = replies[0].as_text(); info.ok()) {
    out.eviction_policy = info_field(*info, "maxmemory_policy");
  } else {
    info.ignore_error();
  }
  // ["proto-max-bulk-len", "<bytes>"]; an error reply when CONFIG is off.
  Result<std::vector<std::string>> pair = replies[1].as_texts();
  if (!pair.ok()) {
    pair.ignore_error();
    return out;
  }
  if (pair->size() == 2) {
    const auto bytes = parse_integer<std::uint64_t>((*pair)[1]);
    // Zero or an unreadable number leaves the default limit in place.
    if (bytes && *bytes > 0) out.max_bulk_bytes = *bytes;
  }
  return out;
}

// An empty policy means it could not be read, and gives no warning. Every other name except
// noeviction counts as evicting.
bool policy_may_evict(const std::string& policy) {
  return !policy.empty() && policy != "noeviction";
}

void warn_if_evicting(const ServerSettings& settings,
                      const std::string& where) {
  if (!policy_may_evict(settings.eviction_policy)) return;
  TOVRIN_LOG_WARN(
      kTarget,
      "Redis server " + where + " has maxmemory-policy " +
          settings.eviction_policy +
          ": under memory pressure it may evict the queue's keys, losing jobs "
          "or running them twice; set maxmemory-policy to noeviction");
}

}  // namespace tovrin::storage::redis_backend
