// SPDX-License-Identifier: Apache-2.0
// The `_tovrin` extension module: multi-phase initialisation and the module
// body, which adds functions, constants and classes in their fixed order and
// appends each name to `__all__`. The module takes its name from the import
// ("tovrin._tovrin" inside the package) and keeps no per-module state.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/protocol/version.h"
#include "core/scheduler/claim_ahead.h"
#include "core/settings_keys.h"
#include "core/storage/postgres/bounded_reply.h"
#include "core/storage/postgres/session_bounds.h"
#include "core/storage/postgres/test_stop.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/worker_reaper.h"
#include "core/util/test_stop_point.h"
#include "core/worker/prefork/child_process.h"
#include "core/worker/prefork/job_buffer.h"
#include "core/worker/prefork/slot_table.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/executor/executor.h"
#include "python/interpreter_exit.h"
#include "python/log_bridge.h"
#include "python/py_job.h"
#include "python/py_queue/leased_message.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/watched_calls.h"
#include "python/py_task_config.h"
#include "python/steps/attached_steps.h"
#include "python/steps/derive_step_key.h"
#include "python/steps/step_decision.h"
#include "python/steps/step_session.h"
#include "python/steps/step_sleep_outcome.h"
#include "python/steps/worker_steps.h"
#include "python/py_queue/signal_watch.h"
#include "python/worker/native_pool.h"
#include "python/worker/result_sender.h"
#include "python/workflows/workflows.h"

namespace tovrin::py {

namespace {

PyObject* reserved_setting_prefixes(PyObject*) {
  Ref list = Ref::steal(
      PyList_New(static_cast<Py_ssize_t>(kReservedSettingPrefixes.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (std::string_view prefix : kReservedSettingPrefixes) {
    PyObject* s = PyUnicode_FromStringAndSize(
        prefix.data(), static_cast<Py_ssize_t>(prefix.size()));
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, s);  // steals s
  }
  return list.release();
}

PyObject* init_rust_logging(PyObject* module) {
  return log_bridge::init_rust_logging(module);
}

// TEST_log(level, target, message): emits one native record, for the
// bridge's tests. Present only when TOVRIN_TEST_HOOKS is set at import.
constexpr Param kTestLogParams[] = {
    {"level", true}, {"target", true}, {"message", true}};

PyObject* test_log(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  Args a("TEST_log", kTestLogParams);
  std::string level;
  std::string target;
  std::string message;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &level) ||
      !a.get(1, &target) || !a.get(2, &message)) {
    return nullptr;
  }
  log::Level lv = log::Level::kOff;
  for (log::Level l : {log::Level::kError, log::Level::kWarn, log::Level::kInfo,
                       log::Level::kDebug, log::Level::kTrace}) {
    if (log::level_name(l) == level) lv = l;
  }
  if (lv == log::Level::kOff) return raise_value("unknown level: " + level);
  TOVRIN_LOG(lv, target, message);
  Py_RETURN_NONE;
}

// The TEST_set_*_ms hooks, present only when TOVRIN_TEST_HOOKS is set at
// import: each hands one count of milliseconds (0: the default again) to a
// setting of this process's, for the process tests:
// - TEST_set_worker_dead_after_ms: the dead-worker window (stalled workers);
// - TEST_set_worker_heartbeat_ms: how often running workers renew their
//   rows;
// - TEST_set_redis_reply_bound_ms: how long the Redis queues opened from
//   now on wait for a reply (a server that stops answering);
// - TEST_set_claim_ahead_horizon_ms: how far ahead of its slots, in time, a
//   worker claims (jobs a pool holds unstarted behind a long one);
// - TEST_set_pg_idle_transaction_ms: how long the PostgreSQL server lets a
//   session opened from now on sit idle inside a transaction (a worker
//   frozen there);
// - TEST_set_max_buffered_wait_ms: how long a job claimed ahead waits in a
//   prefork pool for a free child;
// - TEST_set_pg_cancel_grace_ms: how long the cancels of the PostgreSQL
//   statements cut at a bound may take past it;
// - TEST_set_stop_last_writes_ms: how long a stopping run's writes after
//   its deadline may take together;
// - TEST_set_payload_read_pause_ms: how much longer each read of a large
//   payload takes (a reply slow to arrive);
// - TEST_set_prefork_hello_bound_ms: how long a prefork child started from
//   now on may take to say hello (an import that hangs);
// - TEST_set_signal_watch_delay_ms: how long the worker's signal watch
//   waits before it acts on a signal (its handler then runs first);
// - TEST_set_prefork_handoff_bound_ms: how long a prefork child may take
//   from a job's hand-off to its body's start, whatever the payload (a
//   child that freezes).
constexpr Param kTestMsParams[] = {{"ms", true}};

template <const char* kName, void (*kSet)(std::int64_t)>
PyObject* test_set_ms(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  Args a(kName, kTestMsParams);
  std::int64_t ms = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &ms)) return nullptr;
  kSet(ms);
  Py_RETURN_NONE;
}

constexpr char kDeadAfterName[] = "TEST_set_worker_dead_after_ms";
constexpr char kHeartbeatName[] = "TEST_set_worker_heartbeat_ms";
constexpr char kReplyBoundName[] = "TEST_set_redis_reply_bound_ms";
constexpr char kHorizonName[] = "TEST_set_claim_ahead_horizon_ms";
constexpr char kIdleTransactionName[] = "TEST_set_pg_idle_transaction_ms";
constexpr char kBufferedWaitName[] = "TEST_set_max_buffered_wait_ms";
constexpr char kCancelGraceName[] = "TEST_set_pg_cancel_grace_ms";
constexpr char kLastWritesName[] = "TEST_set_stop_last_writes_ms";
constexpr char kReadPauseName[] = "TEST_set_payload_read_pause_ms";
constexpr char kHelloBoundName[] = "TEST_set_prefork_hello_bound_ms";
constexpr char kWatchDelayName[] = "TEST_set_signal_watch_delay_ms";
constexpr char kHandoffBoundName[] = "TEST_set_prefork_handoff_bound_ms";

// TEST_stop_in_transaction_after(sql): the process stops itself (SIGSTOP)
// right after the first statement holding `sql` that one of its PostgreSQL
// sessions runs inside a transaction ("": disarmed). Present only when
// TOVRIN_TEST_HOOKS is set at import.
constexpr Param kTestStopParams[] = {{"sql", true}};

PyObject* test_stop_in_transaction_after(PyObject*, PyObject* const* args,
                                         Py_ssize_t nargs,
                                         PyObject* kwnames) {
  Args a("TEST_stop_in_transaction_after", kTestStopParams);
  std::string needle;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &needle)) return nullptr;
  storage::postgres::TEST_stop_in_transaction_after(std::move(needle));
  Py_RETURN_NONE;
}

// TEST_stop_at_point(name): the process stops itself (SIGSTOP) the first
// time it reaches the named point of its work ("": disarmed). Present only
// when TOVRIN_TEST_HOOKS is set at import.
constexpr Param kTestStopPointParams[] = {{"name", true}};

PyObject* test_stop_at_point(PyObject*, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Args a("TEST_stop_at_point", kTestStopPointParams);
  std::string name;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &name)) return nullptr;
  TEST_stop_at_point(std::move(name));
  Py_RETURN_NONE;
}

PyObject* test_flush_log(PyObject*) {
  log_bridge::flush();
  Py_RETURN_NONE;
}

PyMethodDef kInitLogging = {
    "_init_rust_logging", &function_noarg_entry<init_rust_logging>, METH_NOARGS,
    "_init_rust_logging()\n--\n\n"
    "Forward native log records to Python `logging`, one logger per target."};
PyMethodDef kReservedPrefixes = {
    "reserved_setting_prefixes", &function_noarg_entry<reserved_setting_prefixes>,
    METH_NOARGS,
    "reserved_setting_prefixes()\n--\n\n"
    "Settings-key prefixes that belong to the system; generic key-value\n"
    "views hide every key under them."};
PyMethodDef kTestLog = {"TEST_log", as_cfunction(&function_entry<test_log>),
                        METH_FASTCALL | METH_KEYWORDS,
                        "TEST_log(level, target, message)\n--\n\n"};
template <const char* kName, void (*kSet)(std::int64_t)>
PyMethodDef test_ms_hook(const char* doc) {
  return {kName, as_cfunction(&function_entry<test_set_ms<kName, kSet>>),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
PyMethodDef kTestMsHooks[] = {
    test_ms_hook<kDeadAfterName, &storage::TEST_set_worker_dead_after_ms>(
        "TEST_set_worker_dead_after_ms(ms)\n--\n\n"),
    test_ms_hook<kHeartbeatName, &storage::TEST_set_worker_heartbeat_ms>(
        "TEST_set_worker_heartbeat_ms(ms)\n--\n\n"),
    test_ms_hook<kReplyBoundName,
                 &storage::redis_backend::TEST_set_reply_bound_ms>(
        "TEST_set_redis_reply_bound_ms(ms)\n--\n\n"),
    test_ms_hook<kHorizonName, &scheduler::TEST_set_claim_ahead_horizon_ms>(
        "TEST_set_claim_ahead_horizon_ms(ms)\n--\n\n"),
    test_ms_hook<kIdleTransactionName,
                 &storage::postgres::TEST_set_idle_transaction_bound_ms>(
        "TEST_set_pg_idle_transaction_ms(ms)\n--\n\n"),
    test_ms_hook<kBufferedWaitName,
                 &::tovrin::worker::prefork::TEST_set_max_buffered_wait_ms>(
        "TEST_set_max_buffered_wait_ms(ms)\n--\n\n"),
    test_ms_hook<kCancelGraceName, &storage::postgres::TEST_set_cancel_grace_ms>(
        "TEST_set_pg_cancel_grace_ms(ms)\n--\n\n"),
    test_ms_hook<kLastWritesName, &TEST_set_last_writes_ms>(
        "TEST_set_stop_last_writes_ms(ms)\n--\n\n"),
    test_ms_hook<kReadPauseName, &worker::TEST_set_payload_read_pause_ms>(
        "TEST_set_payload_read_pause_ms(ms)\n--\n\n"),
    test_ms_hook<kHelloBoundName,
                 &::tovrin::worker::prefork::TEST_set_hello_bound_ms>(
        "TEST_set_prefork_hello_bound_ms(ms)\n--\n\n"),
    test_ms_hook<kWatchDelayName, &TEST_set_signal_watch_delay_ms>(
        "TEST_set_signal_watch_delay_ms(ms)\n--\n\n"),
    test_ms_hook<kHandoffBoundName,
                 &::tovrin::worker::prefork::TEST_set_handoff_bound_ms>(
        "TEST_set_prefork_handoff_bound_ms(ms)\n--\n\n")};
PyMethodDef kTestStop = {
    "TEST_stop_in_transaction_after",
    as_cfunction(&function_entry<test_stop_in_transaction_after>),
    METH_FASTCALL | METH_KEYWORDS,
    "TEST_stop_in_transaction_after(sql)\n--\n\n"};
PyMethodDef kTestStopPoint = {
    "TEST_stop_at_point", as_cfunction(&function_entry<test_stop_at_point>),
    METH_FASTCALL | METH_KEYWORDS, "TEST_stop_at_point(name)\n--\n\n"};
PyMethodDef kTestFlushLog = {"TEST_flush_log",
                             &function_noarg_entry<test_flush_log>, METH_NOARGS,
                             "TEST_flush_log()\n--\n\n"};

// Appends `name` to `__all__` (created on first use) and sets the
// attribute. Steals `value`.
bool add(PyObject* module, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned) return false;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
      return false;
    }
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || !PyList_Check(all.get()) ||
      PyList_Append(all.get(), text.get()) < 0) {
    PyErr_Clear();
    raise_panic("could not append __name__ to __all__");
    return false;
  }
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

// Functions are added under the name their own __name__ reports.
bool add_function(PyObject* module, PyMethodDef* def, bool listed) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return false;
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, modname.get()));
  if (!fn) return false;
  Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return false;
  const char* text = PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get())
                                                 : nullptr;
  if (text == nullptr) {
    if (!PyErr_Occurred()) raise_type("function __name__ is not a str");
    return false;
  }
  if (!listed) return PyObject_SetAttrString(module, text, fn.get()) == 0;
  return add(module, text, fn.release());
}

bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
  if (type == nullptr) return false;
  Py_INCREF(type);
  return add(module, name, reinterpret_cast<PyObject*>(type));
}

// A result type: reachable by name (so that its values pickle) but not
// listed in __all__, which holds what the package builds on.
bool add_result_type(PyObject* module, const char* name, PyTypeObject* type) {
  return type != nullptr &&
         PyObject_SetAttrString(module, name,
                                reinterpret_cast<PyObject*>(type)) == 0;
}

bool module_body(PyObject* module) {
  return add_function(module, &kInitLogging, true) &&
         add_function(module, &kReservedPrefixes, true) &&
         add(module, "WORKER_PROTOCOL_VERSION",
             PyLong_FromUnsignedLong(protocol::kWorkerProtocolVersion)) &&
         add(module, "CAP_STEPS",
             PyUnicode_FromStringAndSize(
                 protocol::kCapSteps.data(),
                 static_cast<Py_ssize_t>(protocol::kCapSteps.size()))) &&
         add(module, "CAP_LEASE",
             PyUnicode_FromStringAndSize(
                 protocol::kCapLease.data(),
                 static_cast<Py_ssize_t>(protocol::kCapLease.size()))) &&
         add_class(module, "PyQueue", queue_type()) &&
         add_class(module, "PyJob", job_type()) &&
         add_class(module, "PyTaskConfig", task_config_type()) &&
         add_class(module, "StepSession", step_session_type()) &&
         add_class(module, "StepDecision", step_decision_type()) &&
         add_class(module, "StepSleepOutcome", step_sleep_outcome_type()) &&
         add_class(module, "WorkerSteps", worker_steps_type()) &&
         add_class(module, "AttachedSteps", attached_steps_type()) &&
         add_function(module, derive_step_key_def(), true) &&
         add_class(module, "Executor", executor_type()) &&
         add_class(module, "PyResultSender", worker::result_sender_type()) &&
         add_class(module, "PyJobPermit", worker::job_permit_type()) &&
         add_class(module, "PyWorkflowBuilder", workflow_builder_type()) &&
         add_class(module, "PyWorkflowHandle", workflow_handle_type()) &&
         add_class(module, "PyWorkflowRunStatus", workflow_run_status_type()) &&
         add_class(module, "PyWorkflowRun", workflow_run_type()) &&
         add_class(module, "PyWorkflowRunNode", workflow_run_node_type()) &&
         add_result_type(module, "LeasedMessage", leased_message_type());
}

int module_exec(PyObject* module) {
  return guarded(
      [&]() -> int {
        if (!module_body(module) || !interpreter_exit::install()) return -1;
        // The package's own hook, outside __all__.
        if (!add_function(module, check_task_config_def(), false)) return -1;
        const char* hooks = std::getenv("TOVRIN_TEST_HOOKS");
        if (hooks != nullptr && hooks[0] != '\0' && hooks[0] != '0') {
          if (!add_function(module, &kTestLog, false) ||
              !add_function(module, &kTestFlushLog, false) ||
              !add_function(module, &kTestStop, false) ||
              !add_function(module, &kTestStopPoint, false) ||
              !add_function(module, &kTestWorkflowResultSamples, false)) {
            return -1;
          }
          for (PyMethodDef& hook : kTestMsHooks) {
            if (!add_function(module, &hook, false)) return -1;
          }
        }
        return 0;
      },
      -1);
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_tovrin",
    // Empty: the module is documented by the package and the README.
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tovrin::py

PyMODINIT_FUNC PyInit__tovrin(void) {
  return PyModuleDef_Init(&tovrin::py::kModuleDef);
}
