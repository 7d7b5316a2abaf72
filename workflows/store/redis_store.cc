// SPDX-License-Identifier: Apache-2.0
// The Redis workflow store: hashes with one text field per record field (an
// absent optional value is simply not in the hash), sorted-set indexes of
// runs, and the scripts that make each test-and-write one step on the
// server.
#include "workflows/store/redis_store.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/storage/redis_backend/script.h"
#include "workflows/workflow_error.h"

namespace tovrin::workflows {

namespace {

using storage::redis_backend::Argv;
using storage::redis_backend::parse_integer;
using storage::redis_backend::Reply;
using storage::redis_backend::run_script;
using storage::redis_backend::Script;
using FieldMap = std::map<std::string, std::string, std::less<>>;

// Writes the field pairs of ARGV only into a node hash that exists.
const Script& update_fields_script() {
  // HSET creates a missing hash, so without the EXISTS test a late update would leave a node with
  // a few fields and no id, which parse_node_hash() refuses. ARGV must have an even length: for
  // status, failed, error, x the loop runs at i = 1 and i = 3.
  static const Script s(
      "\n"
      "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
      "for i = 1, #ARGV, 2 do\n"
      "    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])\n"
      "end\n"
      "return 1\n");
  return s;
}

// The fan-out parent's compare-and-set. Only a parent still in flight
// (pending, running, waiting_approval) is finished; a missing hash reads
// as no status and is left alone.
const Script& finalize_script() {
  // ARGV: "1" for success, the completion time, the error text. Redis runs a script as one step,
  // so of two racing callers the second finds the status already completed or failed and gets 0.
  // Success also removes an error stored earlier.
  static const Script s(
      "\n"
      "local status = redis.call('HGET', KEYS[1], 'status')\n"
      "if status ~= 'pending' and status ~= 'running' and "
      "status ~= 'waiting_approval' then\n"
      "    return 0\n"
      "end\n"
      "if ARGV[1] == '1' then\n"
      "    redis.call('HSET', KEYS[1], 'status', 'completed', "
      "'completed_at', ARGV[2])\n"
      "    redis.call('HDEL', KEYS[1], 'error')\n"
      "else\n"
      "    redis.call('HSET', KEYS[1], 'status', 'failed', 'error', ARGV[3])\n"
      "end\n"
      "return 1\n");
  return s;
}

// A run's state change and its move between the per-state indexes, as one
// step. KEYS[1] the run hash; ARGV: new state, "1" when an error is given,
// the error, the per-state index prefix, the run id, and the state the run
// must be in ("" for any). A missing hash is left missing. Answers 1 when
// the run changed.
const Script& run_state_script() {
  // created_at is checked before the first write because Redis does not undo the writes of a
  // script that ends in an error; checked later, the state could change without its index. The
  // error field is touched only when no required state is given. Moving a run created at 1700 from
  // pending to running takes its id out of the pending index and adds it to the running one with
  // score 1700.
  static const Script s(
      "\n"
      "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
      "local old = redis.call('HGET', KEYS[1], 'state')\n"
      "if ARGV[6] ~= '' and old ~= ARGV[6] then return 0 end\n"
      "local created = redis.call('HGET', KEYS[1], 'created_at')\n"
      "if created and not string.match(created, '^[+-]?%d+$') then\n"
      "    return redis.error_reply('invalid created_at ' .. created)\n"
      "end\n"
      "redis.call('HSET', KEYS[1], 'state', ARGV[1])\n"
      "if ARGV[6] == '' then\n"
      "    if ARGV[2] == '1' then\n"
      "        redis.call('HSET', KEYS[1], 'error', ARGV[3])\n"
      "    else\n"
      "        redis.call('HDEL', KEYS[1], 'error')\n"
      "    end\n"
      "end\n"
      "if old and created and old ~= ARGV[1] then\n"
      "    redis.call('ZREM', ARGV[4] .. old, ARGV[5])\n"
      "    redis.call('ZADD', ARGV[4] .. ARGV[1], created, ARGV[5])\n"
      "end\n"
      "return 1\n");
  return s;
}

// Finalises a run hash that exists and is still pending, running or
// paused (or compensating, when the new state is cancelled): state, error
// and completed_at, and the move between the per-state indexes. KEYS[1]
// the run hash; ARGV: new state, "1" when an error is given, the error,
// completed_at, the per-state index prefix, the run id. Answers 1 when the
// run changed.
const Script& finish_run_script() {
  // The test on the old state is what lets a run be finished once: after the first call the state
  // is, say, completed, and a second call answers 0 without writing. A compensating run can be
  // cancelled here but not completed or failed. As in run_state_script(), created_at is checked
  // before anything is written, and it stays the score in the new index.
  static const Script s(
      "\n"
      "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
      "local old = redis.call('HGET', KEYS[1], 'state')\n"
      "if old ~= 'pending' and old ~= 'running' and old ~= 'paused' and\n"
      "   not (old == 'compensating' and ARGV[1] == 'cancelled') then\n"
      "    return 0\n"
      "end\n"
      "local created = redis.call('HGET', KEYS[1], 'created_at')\n"
      "if created and not string.match(created, '^[+-]?%d+$') then\n"
      "    return redis.error_reply('invalid created_at ' .. created)\n"
      "end\n"
      "redis.call('HSET', KEYS[1], 'state', ARGV[1], 'completed_at', ARGV[4])\n"
      "if ARGV[2] == '1' then\n"
      "    redis.call('HSET', KEYS[1], 'error', ARGV[3])\n"
      "else\n"
      "    redis.call('HDEL', KEYS[1], 'error')\n"
      "end\n"
      "if created and old ~= ARGV[1] then\n"
      "    redis.call('ZREM', ARGV[5] .. old, ARGV[6])\n"
      "    redis.call('ZADD', ARGV[5] .. ARGV[1], created, ARGV[6])\n"
      "end\n"
      "return 1\n");
  return s;
}

// Sets "completed_at" of a run hash that exists.
const Script& completed_at_script() {
  // Without the EXISTS test, HSET would create a run hash holding nothing but completed_at, which
  // parse_run_hash() refuses.
  static const Script s(
      "\n"
      "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
      "redis.call('HSET', KEYS[1], 'completed_at', ARGV[1])\n"
      "return 1\n");
  return s;
}

// Stores a definition unless its name already has one at this version.
// KEYS: the definition hash, the name index; ARGV: id, name, version,
// dag_data, step_metadata, created_at. Answers 1 when stored.
const Script& definition_if_absent_script() {
  // The name index holds definition ids scored by version, so a score range from the version to
  // itself finds an id already stored at it. Test and write share one script: when two callers
  // submit the same name and version, one stores its definition and the other gets 0.
  static const Script s(
      "\n"
      "if #redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[3], ARGV[3], 'LIMIT', 0, "
      "1) > 0 then return 0 end\n"
      "redis.call('HSET', KEYS[1], 'id', ARGV[1], 'name', ARGV[2], "
      "'version', ARGV[3], 'dag_data', ARGV[4], 'step_metadata', ARGV[5], "
      "'created_at', ARGV[6])\n"
      "redis.call('ZADD', KEYS[2], ARGV[3], ARGV[1])\n"
      "return 1\n");
  return s;
}

std::string int_text(std::int64_t v) { return std::to_string(v); }

CoreError missing_field(std::string_view field) {
  return CoreError::serialization("missing field '" + std::string(field) + "'");
}

// An HGETALL reply (RESP2: field, value, ...) as a field map; nil reads as
// an empty map.
Result<FieldMap> read_hash_reply(const Reply& reply) {
  FieldMap out;
  // Callers take an empty map to mean that there is no such record.
  if (reply.is_nil()) return out;
  if (reply.type != Reply::Type::kArray) {
    // Failing here keeps an unexpected reply from passing as an empty map, which would look like a
    // missing record.
    return CoreError::serialization(
        "unexpected HASH reply: type " +
        std::to_string(static_cast<int>(reply.type)));
  }
  // Steps over field and value pairs: four elements give i = 0 and i = 2. The i + 1 bound keeps
  // the value access inside the array for an odd length too.
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    TOVRIN_ASSIGN_OR_RETURN(std::string field, reply.elements[i].as_text());
    TOVRIN_ASSIGN_OR_RETURN(std::string value, reply.elements[i + 1].as_text());
    out.emplace(std::move(field), std::move(value));
  }
  return out;
}

// Only absence is an error; a field stored as an empty text is returned as such.
Result<std::string> require_text(const FieldMap& m, std::string_view field) {
  auto it = m.find(field);
  if (it == m.end()) return missing_field(field);
  return it->second;
}

std::optional<std::string> optional_text(const FieldMap& m,
                                         std::string_view field) {
  auto it = m.find(field);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// `width` is used for the message alone; the range comes from `Int`. A bad text gives "invalid i64
// 'abc': not a signed decimal integer".
template <class Int>
Result<Int> parse_int(const std::string& text, const char* width) {
  std::optional<Int> v = parse_integer<Int>(text);
  if (!v) {
    return CoreError::serialization(std::string("invalid ") + width + " '" +
                                    text + "': not a signed decimal integer");
  }
  return *v;
}

// An absent field is an empty optional, but a field that is present and unreadable is an error, so
// damaged data does not pass as "not set".
template <class Int>
Result<std::optional<Int>> optional_int(const FieldMap& m,
                                        std::string_view field,
                                        const char* width) {
  std::optional<std::string> t = optional_text(m, field);
  if (!t) return std::optional<Int>();
  TOVRIN_ASSIGN_OR_RETURN(Int v, parse_int<Int>(*t, width));
  return std::optional<Int>(v);
}

// id, definition_id, state and created_at must be in the hash; a missing one fails the read. The
// other fields may be absent.
Result<WorkflowRun> parse_run_hash(const FieldMap& m) {
  WorkflowRun run;
  TOVRIN_ASSIGN_OR_RETURN(run.id, require_text(m, "id"));
  TOVRIN_ASSIGN_OR_RETURN(run.definition_id, require_text(m, "definition_id"));
  run.params = optional_text(m, "params");
  TOVRIN_ASSIGN_OR_RETURN(std::string state, require_text(m, "state"));
  // An unknown text reads as pending, the same choice run_from_row() makes for SQL rows.
  run.state = parse_run_state(state).value_or(WorkflowRunState::kPending);
  TOVRIN_ASSIGN_OR_RETURN(run.started_at,
                          optional_int<std::int64_t>(m, "started_at", "i64"));
  TOVRIN_ASSIGN_OR_RETURN(run.completed_at,
                          optional_int<std::int64_t>(m, "completed_at", "i64"));
  run.error = optional_text(m, "error");
  run.parent_run_id = optional_text(m, "parent_run_id");
  run.parent_node_name = optional_text(m, "parent_node_name");
  TOVRIN_ASSIGN_OR_RETURN(std::string created, require_text(m, "created_at"));
  TOVRIN_ASSIGN_OR_RETURN(run.created_at,
                          parse_int<std::int64_t>(created, "i64"));
  return run;
}

// id, run_id, node_name and status must be present. The hash holds no namespace, so the caller has
// to check the run's namespace before it trusts the node to be its own.
Result<WorkflowNode> parse_node_hash(const FieldMap& m) {
  WorkflowNode n;
  TOVRIN_ASSIGN_OR_RETURN(n.id, require_text(m, "id"));
  TOVRIN_ASSIGN_OR_RETURN(n.run_id, require_text(m, "run_id"));
  TOVRIN_ASSIGN_OR_RETURN(n.node_name, require_text(m, "node_name"));
  n.job_id = optional_text(m, "job_id");
  TOVRIN_ASSIGN_OR_RETURN(std::string status, require_text(m, "status"));
  n.status = parse_node_status(status).value_or(WorkflowNodeStatus::kPending);
  n.result_hash = optional_text(m, "result_hash");
  TOVRIN_ASSIGN_OR_RETURN(
      n.fan_out_count, optional_int<std::int32_t>(m, "fan_out_count", "i32"));
  TOVRIN_ASSIGN_OR_RETURN(n.started_at,
                          optional_int<std::int64_t>(m, "started_at", "i64"));
  TOVRIN_ASSIGN_OR_RETURN(n.completed_at,
                          optional_int<std::int64_t>(m, "completed_at", "i64"));
  n.error = optional_text(m, "error");
  n.compensation_job_id = optional_text(m, "compensation_job_id");
  TOVRIN_ASSIGN_OR_RETURN(
      n.compensation_started_at,
      optional_int<std::int64_t>(m, "compensation_started_at", "i64"));
  TOVRIN_ASSIGN_OR_RETURN(
      n.compensation_completed_at,
      optional_int<std::int64_t>(m, "compensation_completed_at", "i64"));
  n.compensation_error = optional_text(m, "compensation_error");
  return n;
}

// The length is passed explicitly, so zero bytes inside the data do not end the text.
std::string bytes_text(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Keyset order: created_at descending, then id descending (byte order).
bool newer(const WorkflowRun& a, const WorkflowRun& b) {
  // (200, "a") comes before (100, "z"), and (100, "b") before (100, "a"). Two equal runs give
  // false both ways, as std::sort requires.
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id > b.id;
}

}  // namespace

// `backend` must not be null. The prefix is read through the member `backend_`, because the
// parameter has been moved from by then; members are initialised in declaration order, so
// `backend_` must be declared before `prefix_`.
RedisWorkflowStore::RedisWorkflowStore(
    std::shared_ptr<const storage::redis_backend::RedisBackend> backend,
    std::optional<std::string> ns)
    : WorkflowStore(std::move(ns)),
      backend_(std::move(backend)),
      prefix_(backend_->keys().prefix()) {}

Result<RedisWorkflowStore::Lease> RedisWorkflowStore::connection() const {
  // The hook, when set, runs before the backend is asked for a connection, and its error goes back
  // as it is, without the "redis conn: " prefix.
  if (test_fault_) TOVRIN_TRY(test_fault_());
  Result<Lease> lease = backend_->connection();
  if (!lease.ok()) {
    // Only the message is carried over; the error becomes a plain one whatever its kind was.
    return CoreError::plain("redis conn: " + lease.error().message());
  }
  return std::move(lease).value();
}

// Joins the parts without adding separators, so each caller supplies its own colons:
// key("runs:by_state:", "running") is the prefix followed by "wf:runs:by_state:running".
std::string RedisWorkflowStore::key(std::string_view a, std::string_view b,
                                    std::string_view c) const {
  std::string out;
  // The 3 is the length of "wf:".
  out.reserve(prefix_.size() + 3 + a.size() + b.size() + c.size());
  out.append(prefix_).append("wf:").append(a).append(b).append(c);
  return out;
}

// For run r1 and node build the key is the prefix followed by "wf:node:r1:build".
std::string RedisWorkflowStore::node_key(std::string_view run_id,
                                         std::string_view node_name) const {
  std::string out = key("node:", run_id, ":");
  out.append(node_name);
  return out;
}

// ---- runs ------------------------------------------------------------------

Result<bool> RedisWorkflowStore::foreign(Connection& conn,
                                         const std::string& run_id) const {
  // A store without a namespace sees the runs of every namespace, so nothing is foreign to it and
  // no command is sent.
  if (!namespace_()) return false;
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn.command({"HGET", key("run:", run_id), "namespace"}));
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> ns, r.as_optional_text());
  // A run that does not exist, or was stored without a namespace, has no such field and counts as
  // foreign too. A caller that must tell missing from foreign needs a further test, as
  // create_run() does.
  return !ns || *ns != *namespace_();
}

Result<bool> RedisWorkflowStore::check_run_namespace(
    const std::string& run_id) const {
  // foreign() makes the same test, but making it here first saves taking a connection. True means
  // that the run is not visible in this namespace.
  if (!namespace_()) return false;
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  return foreign(*conn, run_id);
}

Result<std::optional<WorkflowRun>> RedisWorkflowStore::load_run(
    Connection& conn, const std::string& run_id) const {
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn.command({"HGETALL", key("run:", run_id)}));
  TOVRIN_ASSIGN_OR_RETURN(FieldMap m, read_hash_reply(r));
  // HGETALL answers a missing key with an empty list, so an empty map means that there is no such
  // run.
  if (m.empty()) return std::optional<WorkflowRun>();
  if (namespace_()) {
    std::optional<std::string> ns = optional_text(m, "namespace");
    // A run of another namespace looks exactly like a missing one. The test comes before the
    // parsing, so a malformed run elsewhere causes no error here.
    if (!ns || *ns != *namespace_()) return std::optional<WorkflowRun>();
  }
  TOVRIN_ASSIGN_OR_RETURN(WorkflowRun run, parse_run_hash(m));
  return std::optional<WorkflowRun>(std::move(run));
}

Result<std::optional<WorkflowRun>> RedisWorkflowStore::get_run(
    const std::string& run_id) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  return load_run(*conn, run_id);
}

Status RedisWorkflowStore::create_run(const WorkflowRun& run) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  // With a namespace, a parent that does not exist is refused as well, since foreign() counts it
  // as foreign. Without one, the parent is not checked.
  if (run.parent_run_id) {
    TOVRIN_ASSIGN_OR_RETURN(bool parent_foreign,
                            foreign(*conn, *run.parent_run_id));
    if (parent_foreign) {
      return CoreError::plain("parent workflow run not found: " +
                              *run.parent_run_id);
    }
  }
  const std::string run_key = key("run:", run.id);
  if (namespace_()) {
    TOVRIN_ASSIGN_OR_RETURN(bool id_foreign, foreign(*conn, run.id));
    if (id_foreign) {
      // foreign() is true both for an unused id and for one held outside this namespace. EXISTS
      // separates them: 0 lets the creation go on, while 1 refuses it, because the HSETs below
      // would write over the other run.
      TOVRIN_ASSIGN_OR_RETURN(Reply exists, conn->command({"EXISTS", run_key}));
      TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, exists.as_int());
      if (n != 0) {
        return CoreError::plain("workflow run id already taken: " + run.id);
      }
    }
  }
  // The commands are collected first and sent as one transaction, so the run hash and the indexes
  // that lead to it are written together.
  std::vector<Argv> cmds;
  auto hset = [&](const char* field, std::string value) {
    cmds.push_back({"HSET", run_key, field, std::move(value)});
  };
  hset("id", run.id);
  hset("definition_id", run.definition_id);
  if (run.params) hset("params", *run.params);
  hset("state", std::string(text(run.state)));
  if (run.started_at) hset("started_at", int_text(*run.started_at));
  if (run.completed_at) hset("completed_at", int_text(*run.completed_at));
  if (run.error) hset("error", *run.error);
  if (run.parent_run_id) {
    hset("parent_run_id", *run.parent_run_id);
    // This set is what get_child_workflow_runs() reads to find the sub-workflow runs of a parent.
    cmds.push_back({"SADD", key("children:", *run.parent_run_id), run.id});
  }
  if (run.parent_node_name) hset("parent_node_name", *run.parent_node_name);
  if (namespace_()) hset("namespace", *namespace_());
  hset("created_at", int_text(run.created_at));
  // The three indexes share created_at as their score, and the state scripts reuse it when they
  // move a run, so a run keeps its place by age in whichever index it is.
  const std::string score = int_text(run.created_at);
  cmds.push_back({"ZADD", key("runs:all"), score, run.id});
  cmds.push_back(
      {"ZADD", key("runs:by_state:", text(run.state)), score, run.id});
  cmds.push_back(
      {"ZADD", key("runs:by_def:", run.definition_id), score, run.id});
  TOVRIN_TRY(conn->transaction(cmds));
  return ok_status();
}

// Picks the one sorted set that a listing walks; no set means that the definition name is unknown
// and the listing is empty.
Result<std::optional<std::string>> RedisWorkflowStore::index_set(
    Connection& conn, const std::optional<std::string>& definition_name,
    std::optional<WorkflowRunState> state) const {
  if (definition_name) {
    // The name index is scored by version, so the first id in reverse order is the highest
    // version. With versions 1 and 2 stored, the listing covers the runs of version 2.
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r,
        conn.command(
            {"ZREVRANGE", key("def:by_name:", *definition_name), "0", "0"}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
    if (ids.empty()) return std::optional<std::string>();
    return std::optional<std::string>(key("runs:by_def:", ids.front()));
  }
  // Reached only without a name. When both filters are given the name picks the index, which is
  // why the listings test the state of each run again.
  if (state) {
    return std::optional<std::string>(key("runs:by_state:", text(*state)));
  }
  return std::optional<std::string>(key("runs:all"));
}

Result<std::vector<WorkflowRun>> RedisWorkflowStore::list_runs(
    const std::optional<std::string>& definition_name,
    std::optional<WorkflowRunState> state, std::int64_t limit,
    std::int64_t offset) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> set,
                          index_set(*conn, definition_name, state));
  std::vector<WorkflowRun> out;
  if (!set) return out;
  // A negative offset counts as 0.
  const std::int64_t start = std::max<std::int64_t>(offset, 0);
  // 0 to -1 is the whole index. With a namespace it has to be read in full, because the index also
  // holds runs of other namespaces and a rank in it says nothing about the visible ones.
  std::int64_t begin = 0;
  std::int64_t stop = -1;
  if (!namespace_()) {
    begin = start;
    if (limit >= 1) {
      // The end rank is inclusive: offset 20 and limit 10 read 20 to 29. When begin + limit would
      // overflow, -1 reads to the end instead; a limit below 1 leaves `stop` at -1 and means no
      // limit.
      stop = limit > std::numeric_limits<std::int64_t>::max() - begin
                 ? -1
                 : begin + limit - 1;
    }
  }
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r,
      conn->command({"ZREVRANGE", *set, int_text(begin), int_text(stop)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  for (const std::string& id : ids) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run,
                            load_run(*conn, id));
    // The index may name a run whose hash is gone or that belongs to another namespace; both are
    // skipped.
    if (!run) continue;
    // Needed when the index was chosen by name, and also because a run can change state between
    // the reading of the index and the loading of its hash.
    if (state && run->state != *state) continue;
    out.push_back(std::move(*run));
  }
  if (!namespace_()) return out;
  // With a namespace the page counts visible runs that pass the filters.
  if (static_cast<std::uint64_t>(start) >= out.size()) {
    return std::vector<WorkflowRun>();
  }
  // With five visible runs, offset 2 and limit 2, the erase leaves three runs and the resize keeps
  // the first two, the third and fourth of the five. The test above ensures that `start` is
  // smaller than the size.
  out.erase(out.begin(), out.begin() + start);
  if (limit >= 1 && static_cast<std::uint64_t>(limit) < out.size()) {
    out.resize(static_cast<std::size_t>(limit));
  }
  return out;
}

Result<std::vector<WorkflowRun>> RedisWorkflowStore::list_runs_after(
    const std::optional<std::string>& definition_name,
    std::optional<WorkflowRunState> state, std::int64_t limit,
    const std::optional<RunCursor>& after) const {
  std::vector<WorkflowRun> out;
  // Unlike list_runs(), where a limit below 1 means no limit, here it gives an empty page.
  if (limit <= 0) return out;
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> set,
                          index_set(*conn, definition_name, state));
  if (!set) return out;
  // The whole index is read and the cursor applied below. A cursor names a position by created_at
  // and id instead of a rank, so newer runs added between two calls do not shift the next page.
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          conn->command({"ZREVRANGE", *set, "0", "-1"}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  for (const std::string& id : ids) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run,
                            load_run(*conn, id));
    if (!run) continue;
    if (state && run->state != *state) continue;
    // Keeps runs strictly after the cursor in the order of newer(). For the cursor (100, "m"),
    // (100, "a") and (99, "z") pass, while (100, "m") itself and (101, "a") are skipped.
    if (after &&
        !(run->created_at < after->created_at ||
          (run->created_at == after->created_at && run->id < after->id))) {
      continue;
    }
    out.push_back(std::move(*run));
  }
  // Redis scores are doubles and cannot tell all 64-bit times apart, so the order is settled here
  // on the exact values, the same ones the cursor test uses. The sort must come before the cut to
  // `limit`.
  std::sort(out.begin(), out.end(), newer);
  if (static_cast<std::uint64_t>(limit) < out.size()) {
    out.resize(static_cast<std::size_t>(limit));
  }
  return out;
}

// The children come in the order of the Redis set, which is unspecified. A parent without children
// gives an empty list.
Result<std::vector<WorkflowRun>> RedisWorkflowStore::get_child_workflow_runs(
    const std::string& parent_run_id) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"SMEMBERS", key("children:", parent_run_id)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  std::vector<WorkflowRun> out;
  for (const std::string& id : ids) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<WorkflowRun> run,
                            load_run(*conn, id));
    // Children that are gone or belong to another namespace are left out without an error.
    if (run) out.push_back(std::move(*run));
  }
  return out;
}

Status RedisWorkflowStore::update_run_state(
    const std::string& run_id, WorkflowRunState state,
    const std::optional<std::string>& error) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(bool is_foreign, foreign(*conn, run_id));
  // A foreign run is left unchanged and reported as success. A missing one ends the same way,
  // because the script's answer is not looked at.
  if (is_foreign) return ok_status();
  // The flag "1" or "0" lets the script tell an empty error text from no error. The last argument,
  // the empty text, accepts a run in whatever state it is.
  TOVRIN_TRY(
      run_script(*conn, run_state_script(), {key("run:", run_id)},
                 {std::string(text(state)), error ? "1" : "0",
                  error.value_or(""), key("runs:by_state:"), run_id, ""}));
  return ok_status();
}

// Moves a run from pending to running and to no other state. Of two callers racing to start it,
// one gets true; the other finds it running and gets false.
Result<bool> RedisWorkflowStore::start_run(const std::string& run_id) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(bool is_foreign, foreign(*conn, run_id));
  if (is_foreign) return false;
  // Because a required state is given, the script leaves a stored error alone, and the "0" and the
  // empty text only fill their places.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(*conn, run_state_script(), {key("run:", run_id)},
                          {std::string(text(WorkflowRunState::kRunning)), "0",
                           "", key("runs:by_state:"), run_id,
                           std::string(text(WorkflowRunState::kPending))}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t changed, r.as_int());
  return changed == 1;
}

// True goes to the one caller whose call ended the run; false means that it had already ended, is
// missing, is foreign, or is in a state that the script does not finish from. Callers can hang
// work that must happen once on that answer.
Result<bool> RedisWorkflowStore::finish_run(
    const std::string& run_id, WorkflowRunState state,
    const std::optional<std::string>& error, std::int64_t completed_at) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(bool is_foreign, foreign(*conn, run_id));
  if (is_foreign) return false;
  // The order of the arguments must follow ARGV in finish_run_script(), which takes completed_at
  // fourth; run_state_script() has the index prefix there.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(*conn, finish_run_script(), {key("run:", run_id)},
                          {std::string(text(state)), error ? "1" : "0",
                           error.value_or(""), int_text(completed_at),
                           key("runs:by_state:"), run_id}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t changed, r.as_int());
  return changed == 1;
}

// Writes the time alone, without a look at the state; finish_run() is the call that sets both in
// one step. A missing or foreign run is left as it is and reported as success.
Status RedisWorkflowStore::set_run_completed_at(
    const std::string& run_id, std::int64_t completed_at) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(bool is_foreign, foreign(*conn, run_id));
  if (is_foreign) return ok_status();
  TOVRIN_TRY(run_script(*conn, completed_at_script(), {key("run:", run_id)},
                        {int_text(completed_at)}));
  return ok_status();
}

// ---- nodes -----------------------------------------------------------------

void RedisWorkflowStore::node_commands(const WorkflowNode& n,
                                       std::vector<Argv>& out) const {
  // Only appends commands to `out`; the caller sends them, so the nodes of a batch can share one
  // transaction.
  const std::string k = node_key(n.run_id, n.node_name);
  auto hset = [&](const char* field, std::string value) {
    out.push_back({"HSET", k, field, std::move(value)});
  };
  // An absent value produces no command, which is how absence is stored. HSET removes nothing, so
  // a field already in the hash would stay.
  auto opt = [&](const char* field, const std::optional<std::string>& v) {
    if (v) hset(field, *v);
  };
  // `auto` lets the same helper take the 32-bit fan_out_count and the 64-bit times.
  auto opt_int = [&](const char* field, auto v) {
    if (v) hset(field, int_text(*v));
  };
  hset("id", n.id);
  hset("run_id", n.run_id);
  hset("node_name", n.node_name);
  opt("job_id", n.job_id);
  hset("status", std::string(text(n.status)));
  opt("result_hash", n.result_hash);
  opt_int("fan_out_count", n.fan_out_count);
  opt_int("started_at", n.started_at);
  opt_int("completed_at", n.completed_at);
  opt("error", n.error);
  opt("compensation_job_id", n.compensation_job_id);
  opt_int("compensation_started_at", n.compensation_started_at);
  opt_int("compensation_completed_at", n.compensation_completed_at);
  opt("compensation_error", n.compensation_error);
  // get_nodes() finds nodes through this set of names, so a node hash without its entry here would
  // be missing from the listing of its run.
  out.push_back({"SADD", key("run_nodes:", n.run_id), n.node_name});
}

Status RedisWorkflowStore::create_node(const WorkflowNode& node) const {
  return create_nodes({node});
}

Status RedisWorkflowStore::create_nodes(
    const std::vector<WorkflowNode>& nodes) const {
  // Nothing to write, so no connection is taken.
  if (nodes.empty()) return ok_status();
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  // Each run id is tested once, so 500 nodes of one run cost one test. The tests are finished
  // before the first write: a single foreign run refuses the whole batch.
  std::set<std::string, std::less<>> checked;
  for (const WorkflowNode& node : nodes) {
    if (!checked.insert(node.run_id).second) continue;
    TOVRIN_ASSIGN_OR_RETURN(bool is_foreign, foreign(*conn, node.run_id));
    if (is_foreign) return run_not_found(node.run_id);
  }
  std::vector<Argv> cmds;
  // Only a size hint: a node gives at least five commands (four required fields and the set entry)
  // and one more for each optional value it has.
  cmds.reserve(nodes.size() * 8);
  for (const WorkflowNode& node : nodes) node_commands(node, cmds);
  TOVRIN_TRY(conn->transaction(cmds));
  return ok_status();
}

Result<std::optional<WorkflowNode>> RedisWorkflowStore::get_node(
    const std::string& run_id, const std::string& node_name) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  // The namespace is stored on the run hash and not on its nodes, so the run is asked first. A
  // node of a foreign run reads as missing.
  TOVRIN_ASSIGN_OR_RETURN(bool is_foreign, foreign(*conn, run_id));
  if (is_foreign) return std::optional<WorkflowNode>();
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"HGETALL", node_key(run_id, node_name)}));
  TOVRIN_ASSIGN_OR_RETURN(FieldMap m, read_hash_reply(r));
  if (m.empty()) return std::optional<WorkflowNode>();
  TOVRIN_ASSIGN_OR_RETURN(WorkflowNode node, parse_node_hash(m));
  return std::optional<WorkflowNode>(std::move(node));
}

// Reads the set of names, then fetches the node hashes in one pipeline instead of one round trip
// per node. The order is that of the Redis set, which is unspecified, so a caller that needs an
// order must sort.
Result<std::vector<WorkflowNode>> RedisWorkflowStore::get_nodes(
    const std::string& run_id) const {
  std::vector<WorkflowNode> out;
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(bool is_foreign, foreign(*conn, run_id));
  if (is_foreign) return out;
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"SMEMBERS", key("run_nodes:", run_id)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> names, r.as_texts());
  // A run without nodes, or one that does not exist, stops here, before an empty pipeline is sent.
  if (names.empty()) return out;
  std::vector<Argv> cmds;
  cmds.reserve(names.size());
  for (const std::string& name : names) {
    cmds.push_back({"HGETALL", node_key(run_id, name)});
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Reply> replies, conn->pipeline(cmds));
  out.reserve(replies.size());
  for (const Reply& reply : replies) {
    TOVRIN_ASSIGN_OR_RETURN(FieldMap m, read_hash_reply(reply));
    if (m.empty()) continue;  // a name whose hash is gone
    TOVRIN_ASSIGN_OR_RETURN(WorkflowNode node, parse_node_hash(m));
    out.push_back(std::move(node));
  }
  return out;
}

Result<std::vector<WorkflowNode>> RedisWorkflowStore::get_nodes_by_prefix(
    const std::string& run_id, const std::string& prefix) const {
  // Loads all nodes of the run and filters afterwards, so the cost follows the size of the run and
  // not the number of matches. An empty prefix keeps every node.
  TOVRIN_ASSIGN_OR_RETURN(std::vector<WorkflowNode> all, get_nodes(run_id));
  std::erase_if(all, [&](const WorkflowNode& n) {
    return !n.node_name.starts_with(prefix);
  });
  return all;
}

// The common path of the node setters below. `pairs` alternates field and value; the fields named
// are written in one script call, and the others keep their values.
Status RedisWorkflowStore::update_node_fields(
    const std::string& run_id, const std::string& node_name,
    std::vector<std::string> pairs) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(bool is_foreign, foreign(*conn, run_id));
  // A foreign run gives the same error as a missing node, so the caller does not learn that the
  // run exists.
  if (is_foreign) return node_not_found(run_id, node_name);
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          run_script(*conn, update_fields_script(),
                                     {node_key(run_id, node_name)}, pairs));
  // The script answers 0 when the node hash does not exist; a reply other than the integer 1 is
  // treated the same way.
  if (r.type != Reply::Type::kInteger || r.integer != 1) {
    return node_not_found(run_id, node_name);
  }
  return ok_status();
}

Status RedisWorkflowStore::set_node_job_id(const std::string& run_id,
                                           const std::string& node_name,
                                           const std::string& job_id) const {
  // The status is not touched, so a node can be given its job while it stays pending.
  return update_node_fields(run_id, node_name, {"job_id", job_id});
}

Status RedisWorkflowStore::set_node_status(const std::string& run_id,
                                           const std::string& node_name,
                                           WorkflowNodeStatus status) const {
  // Sets the status without testing the old one and leaves the times and the error as they are.
  // finalize_fan_out_parent() is the call that tests before it writes.
  return update_node_fields(run_id, node_name,
                            {"status", std::string(text(status))});
}

Status RedisWorkflowStore::set_node_running(const std::string& run_id,
                                            const std::string& node_name,
                                            std::int64_t started_at) const {
  // A second call replaces started_at with the later time.
  return update_node_fields(
      run_id, node_name,
      {"status", "running", "started_at", int_text(started_at)});
}

Status RedisWorkflowStore::set_node_completed(
    const std::string& run_id, const std::string& node_name,
    std::int64_t completed_at,
    const std::optional<std::string>& result_hash) const {
  std::vector<std::string> pairs{"status", "completed", "completed_at",
                                 int_text(completed_at)};
  // Without a new hash the field is left out of the update, so a result_hash stored earlier stays.
  if (result_hash) {
    pairs.push_back("result_hash");
    pairs.push_back(*result_hash);
  }
  return update_node_fields(run_id, node_name, std::move(pairs));
}

Status RedisWorkflowStore::set_node_failed(const std::string& run_id,
                                           const std::string& node_name,
                                           const std::string& error) const {
  return update_node_fields(run_id, node_name,
                            {"status", "failed", "error", error});
}

Status RedisWorkflowStore::set_node_fan_out_count(const std::string& run_id,
                                                  const std::string& node_name,
                                                  std::int32_t count) const {
  // The count and the running status go in one script call, so no reader sees a parent with its
  // count set that is still pending.
  return update_node_fields(
      run_id, node_name,
      {"fan_out_count", int_text(count), "status", "running"});
}

Status RedisWorkflowStore::set_node_compensation_job(
    const std::string& run_id, const std::string& node_name,
    const std::string& compensation_job_id, std::int64_t started_at) const {
  // "compensating" is not a final status, so the node counts as open again until one of the next
  // two methods settles it.
  return update_node_fields(
      run_id, node_name,
      {"status", "compensating", "compensation_job_id", compensation_job_id,
       "compensation_started_at", int_text(started_at)});
}

Status RedisWorkflowStore::set_node_compensated(
    const std::string& run_id, const std::string& node_name,
    std::int64_t completed_at) const {
  // The end of the compensation has a field of its own, so the completed_at of the node's own work
  // is kept.
  return update_node_fields(
      run_id, node_name,
      {"status", "compensated", "compensation_completed_at",
       int_text(completed_at)});
}

Status RedisWorkflowStore::set_node_compensation_failed(
    const std::string& run_id, const std::string& node_name,
    std::int64_t completed_at, const std::string& error) const {
  // The error goes to compensation_error, which leaves the node's own error readable beside it.
  // The status is a final one, so a failed compensation does not hold the run open.
  return update_node_fields(
      run_id, node_name,
      {"status", "compensation_failed", "compensation_completed_at",
       int_text(completed_at), "compensation_error", error});
}

Result<bool> RedisWorkflowStore::finalize_fan_out_parent(
    const std::string& run_id, const std::string& node_name, bool succeeded,
    const std::optional<std::string>& error, std::int64_t completed_at) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(bool is_foreign, foreign(*conn, run_id));
  if (is_foreign) return false;
  // The default error text is sent on success too, when the script does not read it.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r,
      run_script(*conn, finalize_script(), {node_key(run_id, node_name)},
                 {succeeded ? "1" : "0", int_text(completed_at),
                  error.value_or("fan-out child failed")}));
  // True for the one caller that finished the parent; false when it was no longer in flight or its
  // hash is missing.
  return r.type == Reply::Type::kInteger && r.integer == 1;
}

// ---- definitions -----------------------------------------------------------

Result<std::optional<WorkflowDefinition>> RedisWorkflowStore::load_definition(
    Connection& conn, const std::string& id) const {
  // No namespace is checked, since definitions are stored without one and are shared by all
  // namespaces.
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command({"HGETALL", key("def:", id)}));
  TOVRIN_ASSIGN_OR_RETURN(FieldMap m, read_hash_reply(r));
  // An id left in a name index after its hash is gone ends here as "no definition", not as an
  // error.
  if (m.empty()) return std::optional<WorkflowDefinition>();
  WorkflowDefinition d;
  TOVRIN_ASSIGN_OR_RETURN(d.id, require_text(m, "id"));
  TOVRIN_ASSIGN_OR_RETURN(d.name, require_text(m, "name"));
  TOVRIN_ASSIGN_OR_RETURN(std::string version, require_text(m, "version"));
  TOVRIN_ASSIGN_OR_RETURN(d.version, parse_int<std::int32_t>(version, "i32"));
  TOVRIN_ASSIGN_OR_RETURN(std::string dag, require_text(m, "dag_data"));
  // Copied byte for byte; the graph document is not parsed here.
  d.dag_data.assign(dag.begin(), dag.end());
  TOVRIN_ASSIGN_OR_RETURN(std::string steps, require_text(m, "step_metadata"));
  TOVRIN_ASSIGN_OR_RETURN(std::string created, require_text(m, "created_at"));
  TOVRIN_ASSIGN_OR_RETURN(d.created_at,
                          parse_int<std::int64_t>(created, "i64"));
  // Parsed last, so a missing field or a bad number is reported before metadata that does not
  // parse.
  Result<StepMetadataMap> parsed = deserialize_step_metadata_map(steps);
  if (!parsed.ok()) {
    return CoreError::serialization(
        "invalid workflow_definitions.step_metadata: " +
        parsed.error().detail());
  }
  d.step_metadata = std::move(parsed).value();
  return std::optional<WorkflowDefinition>(std::move(d));
}

Result<std::optional<WorkflowDefinition>> RedisWorkflowStore::get_definition(
    const std::string& id) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  return load_definition(*conn, id);
}

Result<std::optional<WorkflowDefinition>>
RedisWorkflowStore::get_definition_by_name_version(
    const std::string& name, std::optional<std::int32_t> version) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  const std::string index = key("def:by_name:", name);
  // With a version, the score range from it to itself gives the ids stored at exactly that
  // version; without one, reverse order gives the highest. With versions 1 and 3 stored, asking
  // for 2 finds nothing and asking for none finds 3.
  Result<Reply> r =
      version ? conn->command({"ZRANGEBYSCORE", index, int_text(*version),
                               int_text(*version)})
              : conn->command({"ZREVRANGE", index, "0", "0"});
  TOVRIN_ASSIGN_OR_RETURN(Reply got, std::move(r));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, got.as_texts());
  if (ids.empty()) return std::optional<WorkflowDefinition>();
  // create_definition() can put several ids at one version. Redis orders equal scores by member,
  // so the smallest id in byte order is the one loaded.
  return load_definition(*conn, ids.front());
}

// Stores without asking whether the name already has this version; create_definition_if_absent()
// is the variant that asks.
Status RedisWorkflowStore::create_definition(
    const WorkflowDefinition& definition) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  const std::string def_key = key("def:", definition.id);
  // The hash and its entry in the name index go in one transaction. Without the entry the
  // definition could be loaded by id but not found by name.
  const std::vector<Argv> cmds{
      {"HSET", def_key, "id", definition.id},
      {"HSET", def_key, "name", definition.name},
      {"HSET", def_key, "version", int_text(definition.version)},
      {"HSET", def_key, "dag_data", bytes_text(definition.dag_data)},
      {"HSET", def_key, "step_metadata",
       serialize_step_metadata(definition.step_metadata)},
      {"HSET", def_key, "created_at", int_text(definition.created_at)},
      {"ZADD", key("def:by_name:", definition.name),
       int_text(definition.version), definition.id}};
  TOVRIN_TRY(conn->transaction(cmds));
  return ok_status();
}

// False means that the name already had a definition at this version and nothing was written, so
// the given id is not stored by this call; get_definition_by_name_version() finds the one that is.
Result<bool> RedisWorkflowStore::create_definition_if_absent(
    const WorkflowDefinition& definition) const {
  TOVRIN_ASSIGN_OR_RETURN(Lease conn, connection());
  // Both keys are passed as KEYS and the values follow the order of ARGV in the script. An integer
  // reply of 1 means stored.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r,
      run_script(
          *conn, definition_if_absent_script(),
          {key("def:", definition.id), key("def:by_name:", definition.name)},
          {definition.id, definition.name, int_text(definition.version),
           bytes_text(definition.dag_data),
           serialize_step_metadata(definition.step_metadata),
           int_text(definition.created_at)}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t stored, r.as_int());
  return stored == 1;
}

Result<std::vector<std::string>> RedisWorkflowStore::migrate() const {
  // Redis creates hashes and sets on their first write, so there is no schema to prepare and the
  // list is empty.
  return std::vector<std::string>();
}

}  // namespace tovrin::workflows
