// SPDX-License-Identifier: Apache-2.0
// Periodic tasks on Redis: one JSON document per task at periodic:{name},
// and periodics:due, the enabled tasks scored by next_run (kept outside
// periodic:*, so no task name reaches it).
//
// Every change of a stored task (registration, pause, resume, a new
// schedule) is a compare-and-write of the document read, with the due
// entry in the same script: a pause racing a schedule update is never
// undone by it, and a registration (which keeps last_run) never moves a
// schedule back onto a slot a worker fired after the registration read it,
// nor off a due one not yet fired (registered_next_run). The
// firing of a due slot (its job and the move of the schedule, compared the
// same way, so that one of several schedulers fires it) is in
// keyed_enqueue.cc, beside the unique enqueue it extends.
#include <set>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 document, 2 due index. ARGV: 1 text read ('' when there was
// none), 2 new text, 3 name, 4 '1' to put the task in the due index (else
// it leaves it), 5 next_run.
// Reply: 1 written, 0 the document changed since it was read.
const Script& periodic_cas_script() {
  static const Script s(R"lua(
if (redis.call('GET', KEYS[1]) or '') ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2])
if ARGV[4] == '1' then
  redis.call('ZADD', KEYS[2], ARGV[5], ARGV[3])
else
  redis.call('ZREM', KEYS[2], ARGV[3])
end
return 1
)lua");
  return s;
}

CoreError kept_changing(const std::string& name) {
  return CoreError::redis("periodic task " + name +
                          " kept changing; gave up after " +
                          std::to_string(kCasAttempts) + " attempts");
}

}  // namespace

// Reads the task and hands it to `change`, which answers the value to
// return when it writes nothing, or none after editing the entry to write.
// The write is a compare-and-write; a stale one reads again. False (or
// `absent`) when the task does not exist.
template <class Change>
static Result<bool> change_periodic(RedisConnection& conn, const KeySpace& keys,
                                    const std::string& name, Change change) {
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(Reply r,
                            conn.command({"GET", keys.periodic(name)}));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            r.as_optional_text());
    if (!text) return false;
    TOVRIN_ASSIGN_OR_RETURN(PeriodicEntry entry,
                            json::decode<PeriodicEntry>(*text));
    if (std::optional<bool> done = change(entry)) return *done;
    TOVRIN_ASSIGN_OR_RETURN(
        Reply w,
        run_script(conn, periodic_cas_script(),
                   {keys.periodic(name), keys.periodic_due()},
                   {*text, json::encode(entry), name, entry.enabled ? "1" : "",
                    std::to_string(entry.next_run)}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t written, w.as_int());
    if (written == 1) return true;
  }
  return kept_changing(name);
}

Status RedisBackend::register_periodic(const PeriodicEntry& entry) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // A compare-and-write of the document read (or of none), so that a
  // firing between the read and the write is seen and judged again.
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(Reply r,
                            conn->command({"GET", keys_.periodic(entry.name)}));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            r.as_optional_text());
    PeriodicEntry doc = entry;
    doc.last_run.reset();
    if (text) {
      TOVRIN_ASSIGN_OR_RETURN(PeriodicEntry stored,
                              json::decode<PeriodicEntry>(*text));
      doc.next_run = registered_next_run(stored, entry);
      // The record of the slots fired, which the rule above reads.
      doc.last_run = stored.last_run;
    }
    TOVRIN_ASSIGN_OR_RETURN(
        Reply w,
        run_script(*conn, periodic_cas_script(),
                   {keys_.periodic(doc.name), keys_.periodic_due()},
                   {text.value_or(""), json::encode(doc), doc.name,
                    doc.enabled ? "1" : "", std::to_string(doc.next_run)}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t written, w.as_int());
    if (written == 1) return ok_status();
  }
  return kept_changing(entry.name);
}

Result<std::vector<PeriodicEntry>> RedisBackend::list_periodic() const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  const std::string pattern = glob_escaped(keys_.periodic("")) + "*";
  std::set<std::string> seen;
  std::vector<std::string> doc_keys;
  std::string cursor = "0";
  do {
    TOVRIN_ASSIGN_OR_RETURN(Reply r, conn->command({"SCAN", cursor, "MATCH",
                                                    pattern, "COUNT", "100"}));
    if (r.type != Reply::Type::kArray || r.elements.size() != 2) {
      return CoreError::redis("unexpected reply to SCAN");
    }
    TOVRIN_ASSIGN_OR_RETURN(cursor, r.elements[0].as_text());
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> found,
                            r.elements[1].as_texts());
    for (std::string& key : found) {
      // SCAN may return a key twice.
      if (seen.insert(key).second) doc_keys.push_back(std::move(key));
    }
  } while (cursor != "0");
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::optional<PeriodicEntry>> docs,
      read_docs<PeriodicEntry>(*conn, doc_keys,
                               [](const std::string& key) { return key; }));
  std::vector<PeriodicEntry> out;
  for (auto& doc : docs) {
    if (doc) out.push_back(std::move(*doc));
  }
  return out;
}

Result<bool> RedisBackend::delete_periodic(const std::string& name) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      std::optional<std::vector<Reply>> done,
      conn->transaction({{"DEL", keys_.periodic(name)},
                         {"ZREM", keys_.periodic_due(), name}}));
  if (!done || done->empty())
    return CoreError::redis("unexpected reply to EXEC");
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t removed, (*done)[0].as_int());
  return removed == 1;
}

Result<bool> RedisBackend::set_periodic_enabled(const std::string& name,
                                                bool enabled) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  return change_periodic(*conn, keys_, name,
                         [&](PeriodicEntry& e) -> std::optional<bool> {
                           e.enabled = enabled;
                           return std::nullopt;
                         });
}

Result<std::vector<PeriodicEntry>> RedisBackend::due_periodic_tasks(
    std::int64_t now) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"ZRANGEBYSCORE", keys_.periodic_due(), "-inf",
                              std::to_string(now)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> names, r.as_texts());
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::optional<PeriodicEntry>> docs,
      read_docs<PeriodicEntry>(*conn, names, [&](const std::string& name) {
        return keys_.periodic(name);
      }));
  std::vector<PeriodicEntry> out;
  for (auto& doc : docs) {
    // The documents are read after the index: one another scheduler moved
    // on in between is no longer due, and firing it would take its next
    // slot early.
    if (doc && doc->enabled && doc->next_run <= now) {
      out.push_back(std::move(*doc));
    }
  }
  return out;
}

Status RedisBackend::update_periodic_schedule(const std::string& name,
                                              std::int64_t last_run,
                                              std::int64_t next_run) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_TRY(change_periodic(*conn, keys_, name,
                             [&](PeriodicEntry& e) -> std::optional<bool> {
                               e.last_run = last_run;
                               e.next_run = next_run;
                               return std::nullopt;
                             }));
  return ok_status();
}

}  // namespace tovrin::storage::redis_backend
