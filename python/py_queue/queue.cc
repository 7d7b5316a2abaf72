// SPDX-License-Identifier: Apache-2.0
// PyQueue construction: argument checks, retention parsing, opening the
// backend and the schema and contract check (both without the GIL), the
// worker count, and the class object that gathers every method block.
#include "python/py_queue/queue.h"

#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/sqlite/connection.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/retention_arg.h"

namespace tovrin::py {

namespace {

// The part up to the "--" line follows CPython's text signature convention, from which
// inspect.signature reads the parameters. Its defaults are written out by hand: they have to match
// the initial values of the locals in construct, and the names and their order have to match
// kParams.
constexpr const char* kQueueDoc =
    "PyQueue(db_path=\".tovrin/tovrin.db\", workers=0, default_retry=3, "
    "default_timeout=300, default_priority=0, result_ttl=None, "
    "backend=\"sqlite\", db_url=None, schema=\"tovrin\", pool_size=None, "
    "scheduler_poll_interval_ms=50, scheduler_reap_interval=100, "
    "scheduler_cleanup_interval=1200, scheduler_batch_size=1, "
    "namespace=None, push_dispatch=False, dlq_auto_retry_delay=None, "
    "dlq_auto_retry_max=1, retention=None, auto_migrate=True)\n--\n\n"
    "The core queue engine exposed to Python.";

// The position of a name here is the index by which construct fetches it, so a name inserted in
// the middle shifts every later a.get call and kRetentionArg.
constexpr Param kParams[] = {
    {"db_path"},
    {"workers"},
    {"default_retry"},
    {"default_timeout"},
    {"default_priority"},
    {"result_ttl"},
    {"backend"},
    {"db_url"},
    {"schema"},
    {"pool_size"},
    {"scheduler_poll_interval_ms"},
    {"scheduler_reap_interval"},
    {"scheduler_cleanup_interval"},
    {"scheduler_batch_size"},
    {"namespace"},
    {"push_dispatch"},
    {"dlq_auto_retry_delay"},
    {"dlq_auto_retry_max"},
    {"retention"},
    {"auto_migrate"},
};
// Counted from 0 in kParams: db_path is 0, dlq_auto_retry_max is 17, retention is 18 and
// auto_migrate is 19.
constexpr std::size_t kRetentionArg = 18;

// sysconf returns -1 when the count can't be determined; the result is then 4, so a worker count
// taken from here is never zero.
std::uint64_t online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 4;
}

// Runs without the GIL: with auto_migrate the SQL opens already migrated,
// so only a non-migrating open of an absent schema skips the floor check.
Status check_schema_and_contract(const storage::Storage& storage,
                                 bool auto_migrate) {
  // Redis is not asked whether it is migrated; it goes straight to the floor check whatever
  // auto_migrate says.
  const bool is_redis = storage->kind() == storage::BackendKind::kRedis;
  if (!auto_migrate && !is_redis) {
    TOVRIN_ASSIGN_OR_RETURN(bool migrated, storage->is_migrated());
    // An absent schema is no error here: the queue is still constructed, and the contract floor
    // goes unchecked for this open.
    if (!migrated) return ok_status();
  }
  return storage->check_contract_floor();
}

// Works in three stages: read and check the arguments, open and check the storage, then fill a
// QueueValue and wrap it. Each ValueError raised directly here comes before the open, so a bad
// option is refused without touching the store; failures from the open onward are RuntimeErrors.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("PyQueue.__new__", kParams);
  if (!a.bind(args, kwargs)) return nullptr;

  // These initial values are the defaults for arguments the caller leaves out. The optionals stay
  // empty, which keeps "not given" apart from an explicit 0.
  std::string db_path = ".tovrin/tovrin.db";
  std::uint64_t workers = 0;
  std::int32_t default_retry = 3;
  std::int64_t default_timeout = 300;
  std::int32_t default_priority = 0;
  std::optional<std::int64_t> result_ttl;
  std::string backend = "sqlite";
  std::optional<std::string> db_url;
  std::string schema = "tovrin";
  std::optional<std::uint32_t> pool_size;
  std::uint64_t poll_ms = 50;
  std::uint32_t reap_interval = 100;
  std::uint32_t cleanup_interval = 1200;
  std::uint64_t batch_size = 1;
  std::optional<std::string> ns;
  bool push_dispatch = false;
  std::optional<std::int64_t> dlq_delay;
  std::int32_t dlq_max = 1;
  std::optional<RetentionEntries> retention_entries;
  bool auto_migrate = true;
  // The chain stops at the first conversion that fails, so with several bad arguments the one with
  // the lowest index is reported.
  if (!a.get(0, &db_path) || !a.get(1, &workers) || !a.get(2, &default_retry) ||
      !a.get(3, &default_timeout) || !a.get(4, &default_priority) ||
      !a.get(5, &result_ttl) || !a.get(6, &backend) || !a.get(7, &db_url) ||
      !a.get(8, &schema) || !a.get(9, &pool_size) || !a.get(10, &poll_ms) ||
      !a.get(11, &reap_interval) || !a.get(12, &cleanup_interval) ||
      !a.get(13, &batch_size) || !a.get(14, &ns) || !a.get(15, &push_dispatch) ||
      !a.get(16, &dlq_delay) || !a.get(17, &dlq_max)) {
    return nullptr;
  }
  // Retention has its own converter and is taken as the raw object. It is read between indexes 17
  // and 19, so errors still come in parameter order.
  if (a.given(kRetentionArg) &&
      !convert_retention(a.raw(kRetentionArg), &retention_entries)) {
    a.note(kRetentionArg);
    return nullptr;
  }
  if (!a.get(19, &auto_migrate)) return nullptr;

  if (result_ttl && *result_ttl < 0) {
    return raise_value("result_ttl must be non-negative");
  }
  if (dlq_delay && *dlq_delay < 0) {
    return raise_value("dlq_auto_retry_delay must be non-negative");
  }
  if (dlq_max < 0) return raise_value("dlq_auto_retry_max must be non-negative");
  std::optional<std::int64_t> result_ttl_ms;
  if (result_ttl) {
    std::int64_t ms = 0;
    // Seconds become milliseconds: 60 gives 60000. The largest value that fits is 9223372036854775
    // seconds; one more overflows 64 bits and is refused rather than wrapped.
    if (__builtin_mul_overflow(*result_ttl, std::int64_t{1000}, &ms)) {
      return raise_value("result_ttl too large, would overflow");
    }
    result_ttl_ms = ms;
  }
  std::optional<RetentionConfig> retention;
  if (retention_entries) {
    retention.emplace();
    // A false return leaves construct with nullptr, which tells Python that an exception is
    // already set.
    if (!parse_retention(*retention_entries, &*retention)) return nullptr;
  }
  std::optional<std::int64_t> dlq_delay_ms;
  if (dlq_delay) {
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(*dlq_delay, std::int64_t{1000}, &ms)) {
      return raise_value("dlq_auto_retry_delay too large, would overflow");
    }
    dlq_delay_ms = ms;
  }

  storage::OpenOptions open;
  open.auto_migrate = auto_migrate;
  if (backend == "sqlite") {
    // A name no SQLite file can have is the caller's mistake, a ValueError;
    // a path that cannot be opened (a directory among them) fails the open
    // below, a RuntimeError, before anything is created on disk.
    Status name_ok = storage::sqlite::check_database_name(db_path);
    if (!name_ok.ok()) return raise_value(name_ok.error());
    open.kind = storage::BackendKind::kSqlite;
    open.db_path = db_path;
  } else if (backend == "postgres" || backend == "postgresql") {
    if (!db_url) return raise_value("db_url is required for postgres backend");
    open.kind = storage::BackendKind::kPostgres;
    open.db_url = *db_url;
    // Only the postgres branch passes on pool_size and schema; the other backends accept both
    // arguments without using them. None means 10 connections, while an explicit 0 reaches the
    // check below.
    open.pool_size = pool_size.value_or(10);
    open.schema = schema;
    // The pool refuses an empty maximum; say so before connecting.
    if (open.pool_size == 0) return raise_value("max_size must be positive");
  } else if (backend == "redis") {
    if (!db_url) return raise_value("db_url is required for redis backend");
    open.kind = storage::BackendKind::kRedis;
    open.db_url = *db_url;
  } else {
    return raise_value("Unknown backend: '" + backend +
                       "'. Available backends: sqlite, postgres, redis.");
  }
  std::optional<Result<storage::Storage>> opened;
  // The GIL is released for the open, so the lambda may touch only C++ values. The error is raised
  // after without_gil returns, because setting a Python exception needs the GIL.
  opened.emplace(without_gil([&] { return storage::Storage::open(open); }));
  if (!opened->ok()) return raise_runtime(opened->error());
  storage::Storage storage = std::move(*opened).value();
  Status checked = without_gil(
      [&] { return check_schema_and_contract(storage, auto_migrate); });
  if (!checked.ok()) return raise_runtime(checked.error());

  QueueValue q(std::move(storage));
  // Both labels are built before db_path is moved into the value further down; after that move the
  // local string can no longer be relied on.
  if (open.kind == storage::BackendKind::kSqlite) {
    q.shown_location = "db_path='" + db_path + "'";
    q.shown_store = "sqlite '" + db_path + "'";
  } else {
    const char* kind =
        open.kind == storage::BackendKind::kRedis ? "redis" : "postgres";
    q.shown_location = std::string("backend='") + kind + "', db_url='" +
                       storage::shown_db_url(open) + "'";
    q.shown_store = std::string(kind) + " '" + storage::shown_db_url(open) +
                    "'" +
                    (open.kind == storage::BackendKind::kPostgres
                         ? ", schema '" + schema + "'"
                         : "");
  }
  q.result_ttl_ms = result_ttl_ms;
  q.dlq_auto_retry_delay_ms = dlq_delay_ms;
  q.retention = retention;
  q.db_path = std::move(db_path);
  q.namespace_ = std::move(ns);
  // An argument of 0 means one worker per online processor. The resolved number is stored, so repr
  // shows it instead of 0.
  q.workers = workers == 0 ? online_processors() : workers;
  // Kept in seconds, unlike result_ttl_ms and dlq_auto_retry_delay_ms; publish multiplies it by
  // 1000 when it builds a request, so 300 becomes 300000.
  q.default_timeout = default_timeout;
  q.scheduler_poll_interval_ms = poll_ms;
  // A batch size of 0 is raised to 1 instead of being refused.
  q.scheduler_batch_size = batch_size == 0 ? 1 : batch_size;
  q.default_retry = default_retry;
  q.default_priority = default_priority;
  q.scheduler_reap_interval = reap_interval;
  q.scheduler_cleanup_interval = cleanup_interval;
  q.dlq_auto_retry_max = dlq_max;
  q.push_dispatch = push_dispatch;
  q.auto_migrate = auto_migrate;
  return wrap_value(type, std::move(q));
}

// The interpreter calls this from C, which a C++ exception must not unwind through, so construct
// runs inside guarded with nullptr as the failure result.
PyObject* constructor_entry(PyTypeObject* type, PyObject* args,
                            PyObject* kwargs) {
  return guarded([&] { return construct(type, args, kwargs); }, nullptr);
}

// For a SQLite queue at q.db with 4 workers this gives PyQueue(db_path='q.db', workers=4).
PyObject* queue_repr(PyObject* self) {
  const QueueValue& q = queue_of(self);
  std::string s = "PyQueue(" + q.shown_location +
                  ", workers=" + std::to_string(q.workers) + ")";
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace

// Gives a reference to the value inside the Python object, not a copy, so it must not outlive
// self.
QueueValue& queue_of(PyObject* self) { return value_of<QueueValue>(self); }

PyTypeObject* queue_type() {
  static PyObject* type = nullptr;
  // The class is built once and kept for the life of the process. If build_class fails, the
  // pointer stays null and the next call tries again.
  if (type == nullptr) {
    ClassDef def;
    def.name = "builtins.PyQueue";
    def.doc = kQueueDoc;
    // The size and the dealloc function must name the same value type: the first reserves room for
    // the QueueValue, the second destroys it.
    def.basicsize = sizeof(Instance<QueueValue>);
    def.dealloc = &instance_dealloc<QueueValue>;
    def.constructor = &constructor_entry;
    def.repr = &repr_entry<queue_repr>;
    // A method block becomes part of the class only by being listed here; declaring its function
    // in queue.h is not enough.
    def.method_blocks = {queue_enqueue_methods(), queue_control_methods(),
                         queue_schema_methods(), queue_listing_methods(),
                         queue_settings_methods(), queue_periodic_methods(),
                         queue_archive_methods(), queue_retention_methods(),
                         queue_publish_methods(), queue_topic_methods(),
                         queue_dead_letter_methods(), queue_lock_methods(),
                         queue_metric_log_methods(), queue_worker_methods(),
                         queue_step_methods(),
                         queue_run_methods(),
                         queue_workflow_compensation_methods(),
                         queue_workflow_lifecycle_methods(),
                         queue_workflow_node_methods(),
                         queue_workflow_query_methods(),
                         queue_workflow_gate_methods(),
                         queue_workflow_fan_out_methods()};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace tovrin::py
