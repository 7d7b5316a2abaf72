// SPDX-License-Identifier: Apache-2.0
// The enqueues that test the key space before they write, each test and
// write one Lua script:
//
// - enqueue_unique inserts a job only while no live (Pending or Running)
//   job of the namespace holds its unique key (jobs:unique:{ns}:{key} names
//   the holder); otherwise it answers the holder. The insert script checks
//   the holder again, so of two racing enqueues exactly one inserts.
// - fire_periodic_slot is enqueue_unique for the job of a periodic task's
//   due slot, in the same script as the move of the task's schedule: the
//   task document must still be the text read (so the slot is still its
//   next run), and both writes happen or neither.
// - enqueue_debounced keeps one Pending, unclaimed job per debounce key and
//   namespace: a later enqueue slides that job's due time (never past its
//   created_at + max_wait_ms) instead of adding one. The slide writes only
//   while the document is the text read and no claim exists; a lost slide
//   is tried again from the lookup, three times in all.
//
// Both insert scripts judge the new job's dependencies in the same step as
// the write (kDependencyRuleLua), as the plain enqueue does: a dependency
// cancelled after the check in C++ refuses the insert, so the cancel's
// cascade, which reads the dependents after the cancel, never misses a
// Pending dependent.
#include <algorithm>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/backlog.h"
#include "core/storage/redis_backend/document_limit.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/payload_copy.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// Writes a new Pending job: KEYS[2] document, 3 Pending set, 4 queue
// pending, 5 by_queue, 6 by_task, 7 jobs:all; the dependency arguments are
// ARGV triples (depends_on key, dependency id, its dependents key) from
// `dep_base`. `built` is '' or the position in KEYS of the document built
// beside (new_document below), renamed into place instead of writing
// `doc`: a rename that finds it gone fails the script before anything of
// the job is written. dependency_ids answers the ids of those triples.
constexpr const char* kInsertLua = R"lua(
local function dependency_ids(ndeps, dep_base)
  local ids = {}
  for i = 0, tonumber(ndeps) - 1 do ids[#ids + 1] = ARGV[dep_base + 3 * i + 1] end
  return ids
end
local function insert_job(id, doc, score, created_at, ndeps, dep_base, built)
  if built ~= '' then
    redis.call('RENAME', KEYS[tonumber(built)], KEYS[2])
    redis.call('PERSIST', KEYS[2])
  else
    redis.call('SET', KEYS[2], doc)
  end
  redis.call('SADD', KEYS[3], id)
  redis.call('ZADD', KEYS[4], score, id)
  redis.call('SADD', KEYS[5], id)
  redis.call('SADD', KEYS[6], id)
  redis.call('ZADD', KEYS[7], -tonumber(created_at), id)
  for i = 0, tonumber(ndeps) - 1 do
    local a = dep_base + 3 * i
    redis.call('SADD', ARGV[a], ARGV[a + 1])
    redis.call('SADD', ARGV[a + 2], id)
  end
end
)lua";

// The live holder of the unique pointer KEYS[1], or nil after deleting a
// pointer whose job is gone or finished. A holder is answered as its
// document text, or, when the document is large, as {its id}: the caller
// reads it with a plain GET, which the server sends without holding every
// other client while the text passes through Lua and back.
const std::string& holder_lua() {
  static const std::string text = R"lua(
local function live_holder(job_prefix)
  local id = redis.call('GET', KEYS[1])
  if not id then return nil end
  local ok, job = pcall(job_fields, job_prefix .. id)
  if ok and type(job) == 'table' and
     (job.status == 'Pending' or job.status == 'Running') then
    if redis.call('STRLEN', job_prefix .. id) > )lua" +
      std::to_string(kWholeCompareBytes) + R"lua( then return {id} end
    return redis.call('GET', job_prefix .. id)
  end
  redis.call('DEL', KEYS[1])
  return nil
end
)lua";
  return text;
}

// KEYS[1] unique pointer. ARGV[1] job key prefix.
const Script& unique_lookup_script() {
  static const Script s(job_fields_lua() + holder_lua() + R"lua(
return live_holder(ARGV[1])
)lua");
  return s;
}

// KEYS: 1 unique pointer, 2..7 as kInsertLua, 8 debounce set (or a
// placeholder), [9.. backlog keys], [the built document]. ARGV: 1 id,
// 2 document, 3 queue score, 4 created_at, 5 dependency count, 6 job key
// prefix, 7 '1' when KEYS[8] is the debounce set, 8 backlog slot,
// 9 archived job key prefix, 10 the built document's position or '',
// 11.. dependency triples.
// Reply: nil inserted, the live holder's document, or -1 when a dependency
// no longer holds.
const Script& unique_insert_script() {
  static const Script s(job_fields_lua() + holder_lua() + kInsertLua +
                        kBacklogLua + kDependencyRuleLua + R"lua(
local holder = live_holder(ARGV[6])
if holder then return holder end
if not dependencies_hold(dependency_ids(ARGV[5], 11), ARGV[6], ARGV[9]) then
  return -1
end
insert_job(ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5], 11, ARGV[10])
redis.call('SET', KEYS[1], ARGV[1])
if ARGV[7] == '1' then redis.call('ZADD', KEYS[8], ARGV[4], ARGV[1]) end
backlog_move(ARGV[8], 'Pending', ARGV[1], ARGV[4])
return nil
)lua");
  return s;
}

// KEYS: 1 unique pointer, 2..7 as kInsertLua, 8 the periodic task's
// document, 9 the periodic due index, [10.. backlog keys]. ARGV: 1 id,
// 2 job document, 3 queue score, 4 created_at, 5 dependency count, 6 job
// key prefix, 7 backlog slot, 8 archived job key prefix, 9 the task
// document read, 10 its new text, 11 the task name, 12 its new next_run,
// 13.. dependency triples.
// Reply: 0 the task document changed since it was read (nothing written),
// -1 a dependency no longer holds (nothing written), 1 the job inserted or
// the live holder's document; with those two the schedule moved.
const Script& periodic_slot_script() {
  static const Script s(job_fields_lua() + holder_lua() + kInsertLua +
                        kBacklogLua + kDependencyRuleLua + R"lua(
if redis.call('GET', KEYS[8]) ~= ARGV[9] then return 0 end
local holder = live_holder(ARGV[6])
if not holder then
  if not dependencies_hold(dependency_ids(ARGV[5], 13), ARGV[6], ARGV[8]) then
    return -1
  end
  insert_job(ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5], 13, '')
  redis.call('SET', KEYS[1], ARGV[1])
  backlog_move(ARGV[7], 'Pending', ARGV[1], ARGV[4])
end
redis.call('SET', KEYS[8], ARGV[10])
redis.call('ZADD', KEYS[9], ARGV[12], ARGV[11])
return holder or 1
)lua");
  return s;
}

// The oldest Pending, unclaimed job of the debounce set KEYS[1] among its
// first ARGV[4] entries, or nil: its document text, or, when the document
// is large, {its id} (the caller looks at it by its ends: a slide changes
// only its due time, or its payload with one the caller already holds).
// Entries whose job is gone or no longer Pending are dropped. ARGV: 1 job
// key prefix, 2 claim key prefix, 3 "Pending", 4 scan limit.
const std::string& debounce_prelude_lua() {
  static const std::string text = R"lua(
local function waiting_job()
  local ids = redis.call('ZRANGE', KEYS[1], 0, tonumber(ARGV[4]) - 1)
  for _, id in ipairs(ids) do
    local ok, job = pcall(job_fields, ARGV[1] .. id)
    if not ok or type(job) ~= 'table' or job.status ~= ARGV[3] then
      redis.call('ZREM', KEYS[1], id)
    elseif redis.call('EXISTS', ARGV[2] .. id) == 0 then
      if redis.call('STRLEN', ARGV[1] .. id) > )lua" +
      std::to_string(kWholeCompareBytes) + R"lua( then return {id} end
      return redis.call('GET', ARGV[1] .. id)
    end
  end
  return nil
end
)lua";
  return text;
}

const Script& debounce_lookup_script() {
  static const Script s(job_fields_lua() + debounce_prelude_lua() + R"lua(
return waiting_job()
)lua");
  return s;
}

// KEYS: 1 debounce set, 2..7 as kInsertLua, [8.. backlog keys], [the built
// document]. ARGV: 1-4 as the prelude, 5 id, 6 document, 7 queue score,
// 8 created_at, 9 dependency count, 10 max_pending or -1, 11 backlog slot,
// 12 '1' when the job has a namespace, 13 the namespace, 14 archived job
// key prefix, 15 the built document's position or '', 16.. dependency
// triples.
// Reply: nil inserted, a waiting job's document, -1 when a dependency no
// longer holds, or {pending} when the queue already holds max_pending
// Pending jobs of the namespace.
const Script& debounce_insert_script() {
  static const Script s(job_fields_lua() + debounce_prelude_lua() + kInsertLua +
                        kBacklogLua + kDependencyRuleLua + R"lua(
local waiting = waiting_job()
if waiting then return waiting end
if not dependencies_hold(dependency_ids(ARGV[9], 16), ARGV[1], ARGV[14]) then
  return -1
end
local cap = tonumber(ARGV[10])
if cap >= 0 then
  local pending = 0
  for _, id in ipairs(redis.call('SINTER', KEYS[5], KEYS[3])) do
    do
      local ok, job = pcall(job_fields, ARGV[1] .. id)
      if ok and type(job) == 'table' then
        local ns = job.namespace
        local same
        if ARGV[12] == '1' then same = (ns == ARGV[13])
        else same = (ns == nil or ns == cjson.null) end
        if same then pending = pending + 1 end
      end
    end
  end
  if pending + 1 > cap then return {pending} end
end
insert_job(ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[9], 16, ARGV[15])
redis.call('ZADD', KEYS[1], ARGV[8], ARGV[5])
backlog_move(ARGV[11], 'Pending', ARGV[5], ARGV[8])
return nil
)lua");
  return s;
}

// KEYS: 1 job, 2 queue pending, 3 its claim. ARGV: 1 id, 2-6 the edit of
// the document read (head, length, offset, old tail, new tail;
// document_edit.h), 7 queue score, 8 '1' to write the new tail as the
// whole document (a replaced payload), '2' to rename KEYS[4], a document
// built to ARGV[9] bytes, over it (a large replaced payload). Reply 1 slid,
// 0 the target changed (or the built document is not whole).
const Script& slide_script() {
  static const Script s(document_edit_lua() + R"lua(
local at = tonumber(ARGV[4])
if not edit_holds(KEYS[1], ARGV[2], tonumber(ARGV[3]), at, ARGV[5]) then
  return 0
end
if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end
if ARGV[8] == '1' then
  redis.call('SET', KEYS[1], ARGV[6])
elseif ARGV[8] == '2' then
  if redis.call('STRLEN', KEYS[4]) ~= tonumber(ARGV[9]) then return 0 end
  redis.call('RENAME', KEYS[4], KEYS[1])
  redis.call('PERSIST', KEYS[1])
else
  edit_write(KEYS[1], at, ARGV[6])
end
redis.call('ZADD', KEYS[2], ARGV[7], ARGV[1])
return 1
)lua");
  return s;
}

constexpr int kSlideAttempts = 3;

// The holder a unique script answered: its document text, or {its id} for
// a large one, looked at here by its document's ends (look_at_keys): it
// comes without its payload, left in the store (Job::payload_in_store), so
// a unique enqueue never moves a large holder's payload. None when that
// holder has left the live Pending and Running jobs since (the caller looks
// again), unless `or_ended`: then the job as it ended, if it is still
// archived.
Result<std::optional<Job>> holder_job(RedisConnection& conn,
                                      const KeySpace& keys, const Reply& r,
                                      bool or_ended = false) {
  if (r.type == Reply::Type::kArray && r.elements.size() == 1) {
    TOVRIN_ASSIGN_OR_RETURN(std::string id, r.elements[0].as_text());
    Argv k = {keys.job(id)};
    if (or_ended) k.push_back(keys.archived(id));
    // Both in one script: a holder archived between two reads is not missed.
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> docs,
                            look_at_keys(conn, std::move(k)));
    const bool live = docs[0].has_value();
    if (!live && !or_ended) return std::optional<Job>();
    std::optional<LookedAt>& doc = live ? docs[0] : docs[1];
    if (!doc) return std::optional<Job>();
    TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(doc->text));
    job.payload_in_store = !doc->whole;
    if (!live) {
      job.debounce_key.reset();
    } else if (!or_ended && job.status != JobStatus::kPending &&
               job.status != JobStatus::kRunning) {
      return std::optional<Job>();
    }
    return std::optional<Job>(std::move(job));
  }
  TOVRIN_ASSIGN_OR_RETURN(std::string text, r.as_text());
  TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(text));
  return std::optional<Job>(std::move(job));
}
constexpr const char* kDebounceScanLimit = "8";

// The document argument of a new job's insert script: its text, or, for a
// large one, '' with the document built at `building` first (appended to
// `k`, its position answered): given as a script argument, its text passed
// through Lua and back, holding every client of the server for seconds.
struct NewDocument {
  std::string text;
  std::string built_at;
};
Result<NewDocument> new_document(RedisConnection& conn, Job& job,
                                 const std::string& building, Argv& k) {
  if (bytes_json_length(job.payload) <= kWholeCompareBytes) {
    return NewDocument{json::encode(job), ""};
  }
  TOVRIN_ASSIGN_OR_RETURN(std::uint64_t length,
                          build_job_document(conn, building, job));
  static_cast<void>(length);  // one SET wrote it: it is whole, or gone
  k.push_back(building);
  return NewDocument{"", std::to_string(k.size())};
}

// Drops a document built for an insert that did not take it.
void drop_unused(RedisConnection& conn, const NewDocument& doc,
                 const std::string& building) {
  if (doc.built_at.empty()) return;
  Result<Reply> dropped = conn.command({"DEL", building});
  if (!dropped.ok()) dropped.ignore_error();  // it expires anyway
}

// The job a debounce script answered as waiting: its document text, or
// {its id} for a large one, read here by its document's ends (so neither
// the slide nor its compare moves the payload). None when that job has
// gone or left Pending since.
Result<std::optional<StoredJob>> waiting_job(RedisConnection& conn,
                                             const KeySpace& keys, Reply r) {
  std::optional<StoredJob> read;
  if (r.type == Reply::Type::kArray && r.elements.size() == 1) {
    TOVRIN_ASSIGN_OR_RETURN(std::string id, r.elements[0].as_text());
    TOVRIN_ASSIGN_OR_RETURN(read, read_live_fields(conn, keys, id));
  } else {
    TOVRIN_ASSIGN_OR_RETURN(std::string text, std::move(r).as_text());
    TOVRIN_ASSIGN_OR_RETURN(Job job, json::decode<Job>(text));
    const std::uint64_t length = text.size();
    read = StoredJob{std::move(job), std::move(text), true, length};
  }
  if (read && read->job.status != JobStatus::kPending) read.reset();
  return read;
}

}  // namespace

void RedisBackend::append_dep_args(Argv& args, const std::string& id,
                                   const std::vector<std::string>& deps) const {
  for (const std::string& dep : deps) {
    args.push_back(keys_.depends_on(id));
    args.push_back(dep);
    args.push_back(keys_.dependents(dep));
  }
}

Result<std::pair<Job, bool>> RedisBackend::enqueue_unique(
    NewJob request) const {
  if (!request.unique_key) {
    TOVRIN_ASSIGN_OR_RETURN(Job job, enqueue(std::move(request)));
    return std::make_pair(std::move(job), false);
  }
  TOVRIN_TRY(check_request(request));
  const std::string uk = keys_.unique(request.namespace_, *request.unique_key);
  const std::string job_prefix = keys_.key({"job", ""});
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::vector<std::string> deps = request.depends_on;
  Job job = new_job(std::move(request));
  const std::string building = keys_.building(job.id);
  bool checked = false;
  // A large holder that ends between its script and its read is looked
  // for again.
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply held,
        run_script(*conn, unique_lookup_script(), {uk}, {job_prefix}));
    if (!held.is_nil()) {
      TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> holder,
                              holder_job(*conn, keys_, held));
      if (holder) return std::make_pair(std::move(*holder), true);
      continue;
    }
    job.created_at = now();
    if (!checked) {
      for (const std::string& dep : deps) {
        TOVRIN_TRY(check_dependency(*conn, dep, job.namespace_));
      }
      checked = true;
    }
    Argv k = {uk,
              keys_.job(job.id),
              keys_.status_set(JobStatus::kPending),
              keys_.queue_pending(job.queue),
              keys_.by_queue(job.queue),
              keys_.by_task(job.task_name),
              keys_.jobs_all()};
    const bool debounced = job.debounce_key.has_value();
    k.push_back(debounced ? keys_.debounce(job.namespace_, *job.debounce_key)
                          : keys_.job(job.id));
    const std::string slot = append_backlog_keys(k, keys_, job);
    TOVRIN_ASSIGN_OR_RETURN(NewDocument doc,
                            new_document(*conn, job, building, k));
    Argv args = {job.id,
                 std::move(doc.text),
                 std::to_string(queue_score(job)),
                 std::to_string(job.created_at),
                 std::to_string(deps.size()),
                 job_prefix,
                 debounced ? "1" : "",
                 slot,
                 keys_.archived(""),
                 doc.built_at};
    append_dep_args(args, job.id, deps);
    TOVRIN_ASSIGN_OR_RETURN(Reply r,
                            run_script(*conn, unique_insert_script(), k, args));
    if (r.is_nil()) return std::make_pair(std::move(job), false);
    drop_unused(*conn, doc, building);
    if (r.type == Reply::Type::kInteger && r.integer == -1) {
      return dependency_refused();
    }
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> raced,
                            holder_job(*conn, keys_, r));
    if (raced) return std::make_pair(std::move(*raced), true);
  }
  return CoreError::redis("the holder of unique key " + uk +
                          " kept changing; gave up after " +
                          std::to_string(kCasAttempts) + " attempts");
}

Result<std::optional<std::pair<Job, bool>>> RedisBackend::fire_periodic_slot(
    const std::string& name, std::int64_t slot, std::int64_t last_run,
    std::int64_t next_run, NewJob request) const {
  using Fired = std::optional<std::pair<Job, bool>>;
  if (!request.unique_key) {
    return CoreError::plain("the job of a periodic slot needs its unique key");
  }
  TOVRIN_TRY(check_request(request));
  const std::string uk = keys_.unique(request.namespace_, *request.unique_key);
  const std::string job_prefix = keys_.key({"job", ""});
  const std::string task_key = keys_.periodic(name);
  std::vector<std::string> deps = request.depends_on;
  Job job = new_job(std::move(request));
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (const std::string& dep : deps) {
    TOVRIN_TRY(check_dependency(*conn, dep, job.namespace_));
  }
  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(Reply read, conn->command({"GET", task_key}));
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            read.as_optional_text());
    if (!text) return Fired();
    TOVRIN_ASSIGN_OR_RETURN(PeriodicEntry entry,
                            json::decode<PeriodicEntry>(*text));
    if (!entry.enabled || entry.next_run != slot) return Fired();
    entry.last_run = last_run;
    entry.next_run = next_run;
    job.created_at = now();
    Argv k = {uk,
              keys_.job(job.id),
              keys_.status_set(JobStatus::kPending),
              keys_.queue_pending(job.queue),
              keys_.by_queue(job.queue),
              keys_.by_task(job.task_name),
              keys_.jobs_all(),
              task_key,
              keys_.periodic_due()};
    const std::string backlog = append_backlog_keys(k, keys_, job);
    Argv args = {job.id,
                 json::encode(job),
                 std::to_string(queue_score(job)),
                 std::to_string(job.created_at),
                 std::to_string(deps.size()),
                 job_prefix,
                 backlog,
                 keys_.archived(""),
                 *text,
                 json::encode(entry),
                 name,
                 std::to_string(next_run)};
    append_dep_args(args, job.id, deps);
    TOVRIN_ASSIGN_OR_RETURN(Reply r,
                            run_script(*conn, periodic_slot_script(), k, args));
    if (r.type == Reply::Type::kInteger) {
      if (r.integer == 0) continue;  // the task changed: read it again
      if (r.integer == -1) return dependency_refused();
      return Fired(std::make_pair(std::move(job), false));
    }
    // The schedule moved with the holder in place: a holder that ended
    // since is answered as it ended.
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> first,
                            holder_job(*conn, keys_, r, /*or_ended=*/true));
    if (!first) {
      return CoreError::redis("the job holding periodic slot " + name +
                              " was deleted as it was read");
    }
    return Fired(std::make_pair(std::move(*first), true));
  }
  return CoreError::redis("periodic task " + name +
                          " kept changing; gave up after " +
                          std::to_string(kCasAttempts) + " attempts");
}

Result<std::vector<std::pair<Job, bool>>> RedisBackend::enqueue_unique_batch(
    std::vector<NewJob> requests) const {
  // Item by item, so a later item sees the holder an earlier one made.
  // Every request and every dependency is checked before the first item is
  // written, so a refused batch stores nothing.
  for (const NewJob& request : requests) TOVRIN_TRY(check_request(request));
  {
    TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
    for (const NewJob& request : requests) {
      for (const std::string& dep : request.depends_on) {
        TOVRIN_TRY(check_dependency(*conn, dep, request.namespace_));
      }
    }
  }
  std::vector<std::pair<Job, bool>> out;
  out.reserve(requests.size());
  for (NewJob& request : requests) {
    TOVRIN_ASSIGN_OR_RETURN(auto answer, enqueue_unique(std::move(request)));
    out.push_back(std::move(answer));
  }
  return out;
}

Result<Job> RedisBackend::enqueue_debounced(
    NewJob request, const DebounceOptions& options) const {
  TOVRIN_ASSIGN_OR_RETURN(std::string debounce_key, options.validate(request));
  TOVRIN_TRY(check_request(request));
  std::vector<std::string> deps = request.depends_on;
  Job job = new_job(std::move(request));
  const std::int64_t at = now();
  job.created_at = at;
  job.scheduled_at = sat_add(at, options.window_ms);
  const std::string idx = keys_.debounce(job.namespace_, debounce_key);
  // Named by the new job's id, which a slide leaves unused.
  const std::string building = keys_.building(job.id);
  const std::string job_prefix = keys_.key({"job", ""});
  const Argv prelude = {job_prefix, keys_.key({"exec_claim", ""}),
                        std::string(status_name(JobStatus::kPending)),
                        kDebounceScanLimit};
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  for (int attempt = 1;; ++attempt) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply looked,
        run_script(*conn, debounce_lookup_script(), {idx}, prelude));
    std::optional<Reply> waiting;
    if (!looked.is_nil()) waiting = std::move(looked);
    if (!waiting) {
      for (const std::string& dep : deps) {
        TOVRIN_TRY(check_dependency(*conn, dep, job.namespace_));
      }
      Argv k = {idx,
                keys_.job(job.id),
                keys_.status_set(JobStatus::kPending),
                keys_.queue_pending(job.queue),
                keys_.by_queue(job.queue),
                keys_.by_task(job.task_name),
                keys_.jobs_all()};
      const std::string slot = append_backlog_keys(k, keys_, job);
      TOVRIN_ASSIGN_OR_RETURN(NewDocument doc,
                              new_document(*conn, job, building, k));
      Argv args = prelude;
      args.insert(
          args.end(),
          {job.id, std::move(doc.text), std::to_string(queue_score(job)),
           std::to_string(job.created_at), std::to_string(deps.size()),
           options.max_pending ? std::to_string(*options.max_pending) : "-1",
           slot, job.namespace_ ? "1" : "", job.namespace_.value_or(""),
           keys_.archived(""), doc.built_at});
      append_dep_args(args, job.id, deps);
      TOVRIN_ASSIGN_OR_RETURN(
          Reply r, run_script(*conn, debounce_insert_script(), k, args));
      if (r.is_nil()) return job;
      drop_unused(*conn, doc, building);
      if (r.type == Reply::Type::kInteger && r.integer == -1) {
        return dependency_refused();
      }
      const bool large_waiting = r.type == Reply::Type::kArray &&
                                 r.elements.size() == 1 &&
                                 r.elements[0].type != Reply::Type::kInteger;
      if (r.type == Reply::Type::kArray && !large_waiting) {
        if (r.elements.empty() || r.elements[0].type != Reply::Type::kInteger ||
            !options.max_pending) {
          return CoreError::plain(
              "unreadable debounced cap refusal: array of " +
              std::to_string(r.elements.size()));
        }
        return CoreError::queue_full(job.queue, r.elements[0].integer,
                                     *options.max_pending);
      }
      if (r.type != Reply::Type::kString && !large_waiting) {
        return CoreError::plain("unreadable debounced insert reply: type " +
                                std::to_string(static_cast<int>(r.type)));
      }
      waiting = std::move(r);
    }
    // Slide the waiting job.
    TOVRIN_ASSIGN_OR_RETURN(std::optional<StoredJob> read,
                            waiting_job(*conn, keys_, std::move(*waiting)));
    if (read) {
      Job target = read->job;
      target.scheduled_at = std::min(
          sat_add(target.created_at, options.max_wait_ms), job.scheduled_at);
      // The compare is of the document as read; the write edits its tail
      // (the payload's text stays as it stands), or replaces it whole with
      // the new payload.
      TOVRIN_ASSIGN_OR_RETURN(DocumentEdit edit, edit_of(*read, target));
      std::string mode;
      std::string built_length;
      if (options.replace_payload) {
        std::swap(target.payload, job.payload);
        if (bytes_json_length(target.payload) <= kWholeCompareBytes) {
          mode = "1";
          edit.new_tail = json::encode(target);
        } else {
          // Built beside it, the new payload's text a piece at a time.
          mode = "2";
          edit.new_tail.clear();
          TOVRIN_ASSIGN_OR_RETURN(std::uint64_t length,
                                  build_job_document(*conn, building, target));
          built_length = std::to_string(length);
        }
      }
      const std::string score = std::to_string(queue_score(target));
      Argv args = {target.id};
      args.push_back(std::move(edit.head));
      args.push_back(std::to_string(edit.length));
      args.push_back(std::to_string(edit.at));
      args.push_back(std::move(edit.old_tail));
      args.push_back(std::move(edit.new_tail));
      args.push_back(score);
      args.push_back(mode);
      args.push_back(built_length);
      TOVRIN_ASSIGN_OR_RETURN(
          Reply slid,
          run_script(*conn, slide_script(),
                     {keys_.job(target.id), keys_.queue_pending(target.queue),
                      keys_.exec_claim(target.id), building},
                     args));
      TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, slid.as_int());
      if (n == 1) {
        // A large payload left where it was is not read back for the answer.
        target.payload_in_store = !options.replace_payload && !read->whole;
        return target;
      }
      if (options.replace_payload) std::swap(target.payload, job.payload);
      if (mode == "2") {
        Result<Reply> dropped = conn->command({"DEL", building});
        if (!dropped.ok()) dropped.ignore_error();  // it expires anyway
      }
    }
    if (attempt == kSlideAttempts) {
      return CoreError::plain("debounced enqueue for " + debounce_key +
                              " lost its slide target " +
                              std::to_string(kSlideAttempts) + " times");
    }
  }
}

}  // namespace tovrin::storage::redis_backend
