// SPDX-License-Identifier: Apache-2.0
// Executor: attach in the constructor (GIL released), build the prefork
// pool, start the session; stop, wait, shutdown and state.
//
// THREAD SAFETY: the handle lock guards the presence of the handle and
// serialises the methods; wait() holds it for its whole wait. It is only
// ever taken with the GIL released, and released before the GIL is taken
// back, so a thread holding the GIL never waits on it.
#include "python/executor/executor.h"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/executor/attach_handshake.h"
#include "core/executor/executor_handle.h"
#include "core/log.h"
#include "core/protocol/version.h"
#include "core/util/thread_annotations.h"
#include "core/worker/prefork/prefork_pool.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/interpreter_exit.h"
#include "python/binding/ref.h"
#include "python/worker/prefork_python.h"

namespace tovrin::py {

namespace {

// The log bridge turns "::" into ".", so these records reach the Python logger "_tovrin.executor".
constexpr std::string_view kTarget = "_tovrin::executor";

// The three strings are filled in by construct() before the Python object exists and stay
// unchanged after that, so the getters read them without the lock. The handle is null once
// shutdown() has taken it, and each method that uses it checks for that under the lock.
struct ExecutorState {
  std::string scheduler_id;
  std::string executor_id;
  std::string peer;
  Mutex mu;
  std::unique_ptr<executor::ExecutorHandle> handle GUARDED_BY(mu);
};

// The C++ value stored inside the Python instance.
struct ExecutorValue {
  std::shared_ptr<ExecutorState> state;
  // Its threads run while it lives, at the interpreter's end too.
  interpreter_exit::Live live;
};

// The reference is good only while `self` lives. Methods keep using it with the GIL released,
// relying on the caller's reference to `self`.
ExecutorState& state_of(PyObject* self) { return *value_of<ExecutorValue>(self).state; }

PyObject* to_str(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The position here is the index passed to a.get() in construct(), so reordering entries means
// changing those calls and the signature in kClassDoc too.
constexpr Param kParams[] = {{"address", true}, {"app_path", true},
                             {"tasks", true},   {"slots", true},
                             {"token"},         {"executor_id"}};

// Checks the arguments first, then attaches, then builds the pool and starts the session, and
// wraps the state in a Python object last. A failure at any step returns before that object
// exists, so no method can meet a half-built executor.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Executor", kParams);
  if (!a.bind(args, kwargs)) return nullptr;
  std::string address;
  std::string app_path;
  std::vector<std::string> tasks;
  std::uint32_t slots = 0;
  std::optional<std::string> token;
  std::optional<std::string> executor_id;
  // The chain stops at the first argument that fails, so no later conversion runs with an error
  // already set.
  if (!a.get(0, &address) || !a.get(1, &app_path) || !a.get(2, &tasks) ||
      !a.get(3, &slots) || !a.get(4, &token) || !a.get(5, &executor_id)) {
    return nullptr;
  }
  if (slots == 0) return raise_value("slots must be at least 1");
  if (tasks.empty()) {
    return raise_value(
        "no tasks are registered on this app, so the executor would never "
        "be sent any work");
  }
  executor::ExecutorConfig config = executor::ExecutorConfig::make("python", "2.0.0");
  config.capabilities = {std::string(protocol::kCapSteps)};
  config.tasks = std::move(tasks);
  config.token = std::move(token);
  config.slots = slots;
  // Without an explicit id, the one already in the config from make() stands.
  if (executor_id) config.executor_id = *executor_id;

  // Attaching blocks on the scheduler, so other Python threads must be able to run meanwhile. The
  // lambda works on C++ values only, and a failure comes back as a string to be raised once the
  // GIL is held again.
  auto attached = without_gil(
      [&] { return executor::attach_blocking(address, std::move(config)); });
  if (auto* message = std::get_if<std::string>(&attached)) {
    PyErr_SetString(PyExc_RuntimeError, message->c_str());
    return nullptr;
  }
  executor::ExecutorSession session =
      std::move(std::get<executor::ExecutorSession>(attached));
  // The identity strings and the step capability are copied out here because the session is moved
  // into start() further down.
  auto state = std::make_shared<ExecutorState>();
  state->scheduler_id = session.scheduler_id;
  state->executor_id = session.config.executor_id;
  state->peer = session.peer;
  const bool steps =
      std::find(session.scheduler_capabilities.begin(),
                session.scheduler_capabilities.end(),
                protocol::kCapSteps) != session.scheduler_capabilities.end();

  worker::prefork::PreforkOptions options;
  options.child_count = slots;
  options.python = prefork_python();
  options.app_path = app_path;
  options.environment = worker::prefork::current_environment();
  options.relay_steps = steps;
  // Shared, because both the handle and the wiring callback below need the pool.
  auto pool = std::make_shared<worker::prefork::PreforkPool>(std::move(options));

  std::unique_ptr<executor::ExecutorHandle> handle;
  std::string failed;
  // Python's error state cannot be touched in this scope, so a thread start failure is caught
  // inside it and only its text is carried out. The null handle then tells the code below to
  // raise.
  without_gil([&] {
    try {
      // The pool is built before it can know the session's shared state, so the step that connects
      // the two is passed in as a callback.
      handle = executor::ExecutorHandle::start(
          std::move(session), pool,
          [&](const std::shared_ptr<executor::ExecutorShared>& shared) {
            pool->install_relay(shared);
            pool->set_scheduler_handle(shared->leases());
          });
    } catch (const std::system_error& e) {
      failed = e.what();
    }
    return 0;
  });
  if (!handle) {
    PyErr_SetString(PyExc_RuntimeError,
                    ("could not start the executor's threads: " + failed).c_str());
    return nullptr;
  }
  // A missing step store does not fail the construction; the pool was already told through
  // relay_steps.
  if (!steps) {
    TOVRIN_LOG_INFO(kTarget, "[tovrin] scheduler " + state->scheduler_id +
                                 " advertises no step store; durable steps on "
                                 "executor " +
                                 state->executor_id +
                                 " will be refused rather than run un-memoized");
  }
  {
    // No other thread can reach this state yet, so the lock cannot block here even though the GIL
    // is held. It is taken to honour GUARDED_BY.
    MutexLock lock(state->mu);
    state->handle = std::move(handle);
  }
  return wrap_value(type, ExecutorValue{std::move(state)});
}

PyObject* constructor_entry(PyTypeObject* type, PyObject* args,
                            PyObject* kwargs) {
  return guarded([&] { return construct(type, args, kwargs); }, nullptr);
}

// Leaves the handle in place, so wait() can still follow the session to its end and shutdown() can
// still join. After shutdown() it does nothing.
PyObject* stop(PyObject* self) {
  ExecutorState& s = state_of(self);
  without_gil([&] {
    // The lock dies when the lambda returns, before without_gil() takes the GIL back. Holding it
    // longer could deadlock with a thread that has the GIL and wants the lock.
    MutexLock lock(s.mu);
    if (s.handle) {
      s.handle->shared()->drain();
      s.handle->pool()->request_stop();
    }
    return 0;
  });
  Py_RETURN_NONE;
}

constexpr Param kWaitParams[] = {{"timeout_ms", true}};

PyObject* wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  Args a("Executor.wait", kWaitParams);
  std::uint64_t timeout_ms = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &timeout_ms)) return nullptr;
  ExecutorState& s = state_of(self);
  const bool ended = without_gil([&] {
    MutexLock lock(s.mu);
    // After shutdown() there is no session left to wait for, so the answer is True at once.
    if (!s.handle) return true;
    // The cap keeps the cast to a signed count from going negative: 2^64 - 1 would become -1 ms,
    // but is cut to 2^52 ms. An ordinary 500 passes unchanged.
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(timeout_ms, std::uint64_t{1} << 52)));
    return s.handle->wait(limit);
  });
  return PyBool_FromLong(ended ? 1 : 0);
}

// Takes the handle out under the lock, so only one caller ever gets it. A second call finds null
// and returns at once, even if the first is still joining.
PyObject* shutdown(PyObject* self) {
  ExecutorState& s = state_of(self);
  without_gil([&] {
    std::unique_ptr<executor::ExecutorHandle> handle;
    {
      MutexLock lock(s.mu);
      handle = std::move(s.handle);
    }
    // Run after the lock is released, so a long drain does not hold up the other methods:
    // meanwhile is_running() gives False and wait() gives True. The handle is also destroyed in
    // this scope, still without the GIL.
    if (handle) handle->shutdown();
    return 0;
  });
  Py_RETURN_NONE;
}

// False both when the session ended by itself and after shutdown(). It needs the handle lock, so
// it can take as long as a wait() in progress on another thread.
PyObject* is_running(PyObject* self) {
  ExecutorState& s = state_of(self);
  const bool running = without_gil([&] {
    MutexLock lock(s.mu);
    return s.handle != nullptr && !s.handle->shared()->ended();
  });
  return PyBool_FromLong(running ? 1 : 0);
}

// The getters need no handle, so they still answer after shutdown().
PyObject* get_peer(PyObject* self) { return to_str(state_of(self).peer); }
PyObject* get_executor_id(PyObject* self) {
  return to_str(state_of(self).executor_id);
}
PyObject* get_scheduler_id(PyObject* self) {
  return to_str(state_of(self).scheduler_id);
}

// CPython reads the first line, up to the "--" marker, as the text signature that
// inspect.signature() shows, so that layout must be kept. The method docs below follow the same
// form, with $self marking the bound argument.
constexpr const char* kClassDoc =
    "Executor(address, app_path, tasks, slots, token=None, executor_id=None)\n"
    "--\n\n"
    "A running attachment to a scheduler.\n\n"
    "Constructed already connected: the handshake happens in `__new__`, so a "
    "bad\ntoken or an unreachable scheduler raises here rather than after the "
    "pool has\nbeen built.";

const PyMethodDef kMethods[] = {
    TOVRIN_PY_NOARG_METHOD(
        "stop", stop,
        "stop($self)\n--\n\n"
        "Ask the scheduler to stop sending work and finish what is in flight.\n\n"
        "Returns immediately when it can take the handle lock, which is what\n"
        "makes it safe on the signal-handling path CPython actually uses: the\n"
        "handler runs on the main thread only between `wait` calls, when the "
        "lock\nis free. A caller on any *other* thread can instead block for up "
        "to the\ncurrent `wait`'s `timeout_ms`, since `wait` holds the lock "
        "across it."),
    TOVRIN_PY_METHOD(
        "wait", wait,
        "wait($self, timeout_ms)\n--\n\n"
        "Block for at most `timeout_ms`, returning whether the session has "
        "ended.\n\n"
        "The caller loops on this so that each return hands the GIL back, "
        "which\nis the only moment a pending Python signal handler can run."),
    TOVRIN_PY_NOARG_METHOD(
        "shutdown", shutdown,
        "shutdown($self)\n--\n\nDrain in-flight work, disconnect, and join. "
        "Idempotent."),
    TOVRIN_PY_NOARG_METHOD(
        "is_running", is_running,
        "is_running($self)\n--\n\nWhether the scheduler session is still open."),
};

// The null setter makes each attribute read-only. The getter is a template argument, so each entry
// gets its own function and needs no closure pointer.
#define TOVRIN_EXECUTOR_GETTER(name, fn, doc) \
  PyGetSetDef { const_cast<char*>(name), &getter_entry<fn>, nullptr, doc, nullptr }

const PyGetSetDef kGetters[] = {
    TOVRIN_EXECUTOR_GETTER("scheduler_id", get_scheduler_id,
                           "Identity the scheduler announced when it accepted "
                           "this attach."),
    TOVRIN_EXECUTOR_GETTER("executor_id", get_executor_id,
                           "Identity this executor attached under."),
    TOVRIN_EXECUTOR_GETTER("peer", get_peer,
                           "Peer label of the scheduler connection."),
};

#undef TOVRIN_EXECUTOR_GETTER

}  // namespace

// REQUIRES the GIL, which is all that guards the static pointer. A build that returns NULL leaves
// it null, so the next call tries again.
PyTypeObject* executor_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "tovrin._tovrin.Executor";
    def.doc = kClassDoc;
    // The size and the dealloc function must name the same value type, since dealloc destroys what
    // this size makes room for.
    def.basicsize = sizeof(Instance<ExecutorValue>);
    def.dealloc = &instance_dealloc<ExecutorValue>;
    def.constructor = &constructor_entry;
    def.method_blocks = {kMethods};
    def.attribute_blocks = {kGetters};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace tovrin::py
