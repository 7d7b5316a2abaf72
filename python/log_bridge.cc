// SPDX-License-Identifier: Apache-2.0
// Log bridge: the sink that queues native records, the forwarder thread
// that delivers them, and the per-target cache of Python loggers.
//
// THREAD SAFETY: RecordQueue::mu_ guards the queued records, the stop flag,
// the delivery token and the drop count only; it is never held while
// waiting for the GIL or calling Python. The logger cache and the forwarder
// handle are touched only under the GIL. Order: mu_, then nothing; GIL
// last; never wait for the GIL while holding anything. The delivery token
// is not a lock anyone waits for with the GIL held: flush() releases the
// GIL before it waits for the token.
#include "python/log_bridge.h"

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/util/thread_annotations.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/binding/ref.h"

namespace tovrin::py::log_bridge {

namespace {

constexpr std::size_t kQueueCapacity = 8192;

// Only the logger is kept: whether it takes a level is asked for every
// record (logging caches that answer itself and clears it when a level
// changes), so a level raised after the first record takes effect.
struct CachedLogger {
  Ref logger;
};

// The bounded queue between the threads that log and the forwarder. None
// of the methods can fail. push and stop never wait and may be called from
// any thread, GIL held or not. Records leave it in batches, one batch at a
// time: whoever takes a batch (the forwarder, or flush()) holds the
// delivery token until it has delivered the batch and calls end_batch(),
// so records reach Python in the order they were logged, and a flush()
// that returns has delivered every record logged before it was called.
// wait_batch and take_batch wait and are called with nothing held.
class RecordQueue {
 public:
  // Queues a record, or counts it dropped when the queue is full or
  // stopping.
  void push(log::Record&& record) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (stopping_ || queue_.size() >= kQueueCapacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(record));
    wake_.notify_one();
  }

  // The forwarder's wait: until records are queued (or a stop is asked
  // for) and no batch is out, then moves every queued record into `batch`
  // (cleared first) and takes the delivery token. False once stopping with
  // nothing left.
  bool wait_batch(std::vector<log::Record>& batch) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (delivering_ || (!stopping_ && queue_.empty())) wake_.wait(lock);
    if (queue_.empty()) return false;  // stopping and drained
    batch.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.end()));
    queue_.clear();
    delivering_ = true;
    return true;
  }

  // flush()'s wait: until no batch is out, then takes every queued record
  // (maybe none) and the delivery token.
  std::deque<log::Record> take_batch() EXCLUDES(mu_) {
    std::deque<log::Record> pending;
    MutexLock lock(mu_);
    while (delivering_) wake_.wait(lock);
    pending.swap(queue_);
    delivering_ = true;
    return pending;
  }

  // Gives the delivery token back once a batch was delivered.
  void end_batch() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      delivering_ = false;
    }
    wake_.notify_all();
  }

  // Refuses records from now on and wakes the forwarder to drain.
  void stop() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

 private:
  Mutex mu_;
  CondVar wake_;  // records queued, stopping, or the token given back
  std::deque<log::Record> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // A taken batch is being delivered (by the forwarder or a flush).
  bool delivering_ GUARDED_BY(mu_) = false;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

// Set while this thread delivers a batch: a flush() from a logging handler
// it calls returns at once instead of waiting for its own token.
thread_local bool t_delivering = false;

struct Bridge {
  RecordQueue records;
  // Under the GIL only.
  std::thread forwarder;
  std::unordered_map<std::string, CachedLogger> loggers;
};

// Created once and never destroyed: native threads may log until exit.
Bridge* g_bridge = nullptr;

int python_level(log::Level level) {
  switch (level) {
    case log::Level::kError: return 40;
    case log::Level::kWarn: return 30;
    case log::Level::kInfo: return 20;
    case log::Level::kDebug: return 10;
    case log::Level::kTrace: return 5;
    case log::Level::kOff: break;
  }
  return 0;
}

void sink(log::Record&& record) { g_bridge->records.push(std::move(record)); }

std::string logger_name(const std::string& target) {
  std::string name;
  name.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name.push_back('.');
      ++i;
    } else {
      name.push_back(target[i]);
    }
  }
  return name;
}

// Gives a Python LogRecord the instant its native record was logged
// rather than the later one it reached Python (a record waits for the GIL,
// which a task may hold for long): `created`, `msecs`, and
// `relativeCreated` moved by as much. REQUIRES: the GIL; errors dropped.
void stamp(PyObject* py_record, std::int64_t unix_ns) {
  if (unix_ns <= 0) return;
  Ref made = Ref::steal(PyObject_GetAttrString(py_record, "created"));
  Ref relative = Ref::steal(PyObject_GetAttrString(py_record, "relativeCreated"));
  const double created = made ? PyFloat_AsDouble(made.get()) : -1.0;
  const double since = relative ? PyFloat_AsDouble(relative.get()) : -1.0;
  if (PyErr_Occurred() || created < 0) {
    PyErr_Clear();
    return;
  }
  const double at = static_cast<double>(unix_ns) / 1e9;
  Ref at_obj = Ref::steal(PyFloat_FromDouble(at));
  Ref msecs = Ref::steal(PyFloat_FromDouble(
      static_cast<double>((unix_ns % 1'000'000'000) / 1'000'000)));
  Ref moved = Ref::steal(PyFloat_FromDouble(since - (created - at) * 1000.0));
  if (!at_obj || !msecs || !moved ||
      PyObject_SetAttrString(py_record, "created", at_obj.get()) < 0 ||
      PyObject_SetAttrString(py_record, "msecs", msecs.get()) < 0 ||
      PyObject_SetAttrString(py_record, "relativeCreated", moved.get()) < 0) {
    PyErr_Clear();
  }
}

// REQUIRES: the GIL. Python errors raised by logging are dropped: a log
// line must never turn into an exception somewhere else.
void deliver(const log::Record& record) {
  Bridge* b = g_bridge;
  auto it = b->loggers.find(record.target);
  std::string name = logger_name(record.target);
  if (it == b->loggers.end()) {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger;
    if (logging) {
      logger = Ref::steal(PyObject_CallMethod(logging.get(), "getLogger",
                                              "s#", name.data(),
                                              static_cast<Py_ssize_t>(name.size())));
    }
    if (!logger) {
      PyErr_Clear();
      return;
    }
    it = b->loggers.emplace(record.target, CachedLogger{std::move(logger)}).first;
  }
  CachedLogger& cached = it->second;
  int level = python_level(record.level);
  Ref answer = Ref::steal(
      PyObject_CallMethod(cached.logger.get(), "isEnabledFor", "i", level));
  const int yes = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (yes < 0) {
    PyErr_Clear();
    return;
  }
  if (yes == 0) return;
  Ref py_record = Ref::steal(PyObject_CallMethod(
      cached.logger.get(), "makeRecord", "s#isis#()O", name.data(),
      static_cast<Py_ssize_t>(name.size()), level, record.file,
      static_cast<int>(record.line), record.message.data(),
      static_cast<Py_ssize_t>(record.message.size()), Py_None));
  if (!py_record) {
    PyErr_Clear();
    return;
  }
  stamp(py_record.get(), record.unix_ns);
  Ref done = Ref::steal(
      PyObject_CallMethod(cached.logger.get(), "handle", "O", py_record.get()));
  if (!done) PyErr_Clear();
}

void forwarder_main() {
  pthread_setname_np(pthread_self(), "tovrin-log-fwd");
  Bridge* b = g_bridge;
  std::vector<log::Record> batch;
  for (;;) {
    if (!b->records.wait_batch(batch)) return;
    // Nothing is locked here: the GIL is the only thing this thread waits
    // for (a flush waiting for the token has released it).
    if (interpreter_finalizing()) {
      b->records.end_batch();
      return;
    }
    {
      GilHold gil;
      t_delivering = true;
      for (const log::Record& record : batch) deliver(record);
      t_delivering = false;
    }
    batch.clear();
    b->records.end_batch();
  }
}

// Registered with atexit: stops the forwarder while the interpreter is
// still whole, delivering what was queued, and joins it.
PyObject* stop_forwarder(PyObject*, PyObject*) {
  Bridge* b = g_bridge;
  b->records.stop();
  if (b->forwarder.joinable()) {
    GilRelease released;
    b->forwarder.join();
  }
  Py_RETURN_NONE;
}

PyMethodDef kStopDef = {"_stop_log_forwarder", stop_forwarder, METH_NOARGS,
                        nullptr};

}  // namespace

PyObject* init_rust_logging(PyObject*) {
  if (g_bridge != nullptr) Py_RETURN_NONE;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    PyErr_Clear();
    return raise_panic("Failed to initialize python logging");
  }
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return nullptr;
  Ref stop = Ref::steal(PyCFunction_New(&kStopDef, nullptr));
  if (!stop) return nullptr;
  Ref registered = Ref::steal(
      PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
  if (!registered) return nullptr;

  g_bridge = new Bridge();
  g_bridge->forwarder = std::thread(forwarder_main);
  // Trace records are never built.
  if (!log::install_sink(&sink, log::Level::kDebug)) {
    // Another sink owns the process; keep ours idle.
  }
  Py_RETURN_NONE;
}

void flush() {
  Bridge* b = g_bridge;
  if (b == nullptr || t_delivering) return;
  std::deque<log::Record> pending;
  {
    // The forwarder may need the GIL to finish the batch it holds.
    GilRelease released;
    pending = b->records.take_batch();
  }
  t_delivering = true;
  for (const log::Record& record : pending) deliver(record);
  t_delivering = false;
  b->records.end_batch();
}

}  // namespace tovrin::py::log_bridge
