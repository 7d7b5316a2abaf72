// SPDX-License-Identifier: Apache-2.0
// The PyTaskConfig class: constructor, eighteen read-write properties, and
// the copy of a list of them into the worker's option records; and the
// module's private _check_task_config, which judges one task's options as
// the worker does.
#include "python/py_task_config.h"

#include <utility>

#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"

namespace tovrin::py {

namespace {

// The defaults here are only text for Python's signature display. The real ones are the member
// initialisers of TaskConfigValue and its options, so a changed default must be edited there, here
// and in the _check_task_config text.
constexpr const char* kTaskConfigDoc =
    "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, "
    "priority=0, rate_limit=None, queue=..., circuit_breaker_threshold=None, "
    "circuit_breaker_window=None, circuit_breaker_cooldown=None, "
    "retry_delays=None, max_retry_delay=None, max_concurrent=None, "
    "circuit_breaker_half_open_probes=None, "
    "circuit_breaker_half_open_success_rate=None, "
    "max_in_flight_per_task=None, retry_budget=None, on_excess=None)\n--\n\n"
    "Task configuration exposed to Python.";

// ---- one accessor per option: the constructor, getters and setters all
// go through these, so a field is named in one place ----

#define TOVRIN_TASK_FIELD(option, path) \
  auto& option##_field(TaskConfigValue& v) { return v.path; }

// Each line defines a function returning a reference to one field, usable for reading, for writing
// and as a template argument. Paths starting with options. lie in the record the worker receives;
// timeout, priority and queue sit beside it and are not copied by task_options_from_py.
TOVRIN_TASK_FIELD(name, options.name)
TOVRIN_TASK_FIELD(max_retries, options.max_retries)
TOVRIN_TASK_FIELD(retry_backoff, options.retry_backoff)
TOVRIN_TASK_FIELD(timeout, timeout)
TOVRIN_TASK_FIELD(priority, priority)
TOVRIN_TASK_FIELD(rate_limit, options.rate_limit)
TOVRIN_TASK_FIELD(queue, queue)
TOVRIN_TASK_FIELD(circuit_breaker_threshold, options.circuit_breaker_threshold)
TOVRIN_TASK_FIELD(circuit_breaker_window, options.circuit_breaker_window)
TOVRIN_TASK_FIELD(circuit_breaker_cooldown, options.circuit_breaker_cooldown)
TOVRIN_TASK_FIELD(retry_delays, options.retry_delays)
TOVRIN_TASK_FIELD(max_retry_delay, options.max_retry_delay)
TOVRIN_TASK_FIELD(max_concurrent, options.max_concurrent)
TOVRIN_TASK_FIELD(circuit_breaker_half_open_probes,
                  options.circuit_breaker_half_open_probes)
TOVRIN_TASK_FIELD(circuit_breaker_half_open_success_rate,
                  options.circuit_breaker_half_open_success_rate)
TOVRIN_TASK_FIELD(max_in_flight_per_task, options.max_in_flight_per_task)
TOVRIN_TASK_FIELD(retry_budget, options.retry_budget)
TOVRIN_TASK_FIELD(on_excess, options.on_excess)

#undef TOVRIN_TASK_FIELD

template <auto Access>
using FieldType =
    std::remove_reference_t<decltype(Access(std::declval<TaskConfigValue&>()))>;

// ---- native value to a fresh Python value ----

PyObject* to_py(const std::string& s) {
  // The explicit length keeps embedded NUL characters. The bytes must be valid UTF-8; otherwise
  // this returns NULL with a decoding error set.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
PyObject* to_py(std::int32_t v) { return PyLong_FromLong(v); }
PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
// PyList_New leaves its slots NULL until they are filled. If an item cannot be made, the Ref
// releases the partly filled list, which CPython allows.
PyObject* to_py(const std::vector<double>& values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}
// An empty optional becomes None and a full one goes to the overload for its inner type. Those
// overloads must stay declared above this template: lookup by argument type would not find them
// here for built-in and std types.
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

template <auto Access>
PyObject* get_field(PyObject* self) {
  return to_py(Access(value_of<TaskConfigValue>(self)));
}

// Converts first, then takes the exclusive borrow, so a refused value or a
// conflicting borrow leaves the option as it was. `closure` is the option
// name the note carries.
template <auto Access>
int set_field(PyObject* self, PyObject* value, void* closure) {
  // A C++ exception must not pass into the interpreter's C code. The -1 given to guarded is the
  // value by which a property setter reports failure.
  return guarded(
      [&]() -> int {
        // Python calls a setter with a null value for `del config.timeout`, so this test must come
        // before the conversion.
        if (value == nullptr) {
          PyErr_SetString(PyExc_AttributeError, "property has no deleter");
          return -1;
        }
        FieldType<Access> converted{};
        if (!convert(value, &converted)) {
          add_note_to_current(std::string("while processing '") +
                              static_cast<const char*>(closure) + "'");
          return -1;
        }
        // Lives until the lambda returns, so the assignment below is covered by it.
        ExclusiveBorrow borrow(self);
        if (!borrow.ok()) return -1;
        Access(value_of<TaskConfigValue>(self)) = std::move(converted);
        return 0;
      },
      -1);
}

// The option's name is used twice, as the attribute name and as the closure, so the note added by
// set_field names the attribute that was assigned. The getter is wrapped in getter_entry, while
// set_field calls guarded itself.
#define TOVRIN_TASK_PROPERTY(option)                                         \
  PyGetSetDef {                                                              \
    const_cast<char*>(#option), &getter_entry<get_field<&option##_field>>,      \
        &set_field<&option##_field>, nullptr, const_cast<char*>(#option)        \
  }

// There is no terminating null entry; the table's size comes from its array type. Its order is the
// one kParams repeats.
const PyGetSetDef kProperties[] = {
    TOVRIN_TASK_PROPERTY(name),
    TOVRIN_TASK_PROPERTY(max_retries),
    TOVRIN_TASK_PROPERTY(retry_backoff),
    TOVRIN_TASK_PROPERTY(timeout),
    TOVRIN_TASK_PROPERTY(priority),
    TOVRIN_TASK_PROPERTY(rate_limit),
    TOVRIN_TASK_PROPERTY(queue),
    TOVRIN_TASK_PROPERTY(circuit_breaker_threshold),
    TOVRIN_TASK_PROPERTY(circuit_breaker_window),
    TOVRIN_TASK_PROPERTY(circuit_breaker_cooldown),
    TOVRIN_TASK_PROPERTY(retry_delays),
    TOVRIN_TASK_PROPERTY(max_retry_delay),
    TOVRIN_TASK_PROPERTY(max_concurrent),
    TOVRIN_TASK_PROPERTY(circuit_breaker_half_open_probes),
    TOVRIN_TASK_PROPERTY(circuit_breaker_half_open_success_rate),
    TOVRIN_TASK_PROPERTY(max_in_flight_per_task),
    TOVRIN_TASK_PROPERTY(retry_budget),
    TOVRIN_TASK_PROPERTY(on_excess),
};

#undef TOVRIN_TASK_PROPERTY

// The constructor's parameters, in the order of the properties above.
constexpr Param kParams[] = {
    {"name", true},
    {"max_retries"},
    {"retry_backoff"},
    {"timeout"},
    {"priority"},
    {"rate_limit"},
    {"queue"},
    {"circuit_breaker_threshold"},
    {"circuit_breaker_window"},
    {"circuit_breaker_cooldown"},
    {"retry_delays"},
    {"max_retry_delay"},
    {"max_concurrent"},
    {"circuit_breaker_half_open_probes"},
    {"circuit_breaker_half_open_success_rate"},
    {"max_in_flight_per_task"},
    {"retry_budget"},
    {"on_excess"},
};
// Compares only the counts, eighteen each. Names and order are not checked, so a new option needs
// the same place in both tables, an index in read_options and an entry in both signature texts.
static_assert(std::size(kParams) == std::size(kProperties));

// The options of bound arguments `a` (kParams) into `v`; false with the
// conversion's error and its note set.
bool read_options(const Args& a, TaskConfigValue& v) {
  // Each index is a position in kParams, and the compiler cannot notice two swapped options of the
  // same type. The chain stops at the first failure, so that option's error is the one raised.
  // With PyTaskConfig("a", timeout=10), index 3 stores 10 and the omitted options keep their
  // initial values.
  return a.get(0, &name_field(v)) && a.get(1, &max_retries_field(v)) &&
         a.get(2, &retry_backoff_field(v)) && a.get(3, &timeout_field(v)) &&
         a.get(4, &priority_field(v)) && a.get(5, &rate_limit_field(v)) &&
         a.get(6, &queue_field(v)) &&
         a.get(7, &circuit_breaker_threshold_field(v)) &&
         a.get(8, &circuit_breaker_window_field(v)) &&
         a.get(9, &circuit_breaker_cooldown_field(v)) &&
         a.get(10, &retry_delays_field(v)) &&
         a.get(11, &max_retry_delay_field(v)) &&
         a.get(12, &max_concurrent_field(v)) &&
         a.get(13, &circuit_breaker_half_open_probes_field(v)) &&
         a.get(14, &circuit_breaker_half_open_success_rate_field(v)) &&
         a.get(15, &max_in_flight_per_task_field(v)) &&
         a.get(16, &retry_budget_field(v)) && a.get(17, &on_excess_field(v));
}

// The whole value is read before any Python object is made, so a failed conversion leaves no
// half-filled instance. Only types are converted here; an option with an unusable value is still
// accepted.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("PyTaskConfig", kParams);
  if (!a.bind(args, kwargs)) return nullptr;
  TaskConfigValue v;
  if (!read_options(a, v)) return nullptr;
  return wrap_value(type, std::move(v));
}

// _check_task_config(...): the constructor's arguments, judged as a worker
// judges them when it starts, so that the package refuses a bad option
// when the task is registered, with the worker's own text.
PyObject* check_task_config(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  Args a("_check_task_config", kParams);
  if (!a.bind(args, nargs, kwnames)) return nullptr;
  TaskConfigValue v;
  if (!read_options(a, v)) return nullptr;
  // Only v.options is judged. timeout, priority and queue have had their types converted by
  // read_options but get no further check.
  Result<::tovrin::scheduler::TaskConfig> judged =
      ::tovrin::worker::task_config_from_options(v.options);
  // The judged configuration itself is dropped; only its success or its error text matters here.
  if (!judged.ok()) return raise_value(judged.error());
  Py_RETURN_NONE;
}

// Not const because CPython takes a plain PyMethodDef pointer and keeps it, which is also why it
// has static storage. The flags must match check_task_config's parameters (array, count, keyword
// names), since CPython picks the calling form from them.
PyMethodDef kCheckTaskConfig = {
    "_check_task_config",
    as_cfunction(&function_entry<check_task_config>),
    METH_FASTCALL | METH_KEYWORDS,
    "_check_task_config(name, max_retries=3, retry_backoff=1.0, timeout=300, "
    "priority=0, rate_limit=None, queue=..., circuit_breaker_threshold=None, "
    "circuit_breaker_window=None, circuit_breaker_cooldown=None, "
    "retry_delays=None, max_retry_delay=None, max_concurrent=None, "
    "circuit_breaker_half_open_probes=None, "
    "circuit_breaker_half_open_success_rate=None, "
    "max_in_flight_per_task=None, retry_budget=None, on_excess=None)\n--\n\n"
    "Judge a task's options as a worker does when it starts: ValueError\n"
    "with the worker's text for the first invalid one, else None."};

PyObject* constructor_entry(PyTypeObject* type, PyObject* args,
                            PyObject* kwargs) {
  return guarded([&] { return construct(type, args, kwargs); }, nullptr);
}

}  // namespace

PyMethodDef* check_task_config_def() { return &kCheckTaskConfig; }

// Built once and kept for the life of the process. A failed build leaves the pointer null, so the
// next call tries again. The static has no lock of its own, so callers must hold the GIL.
PyTypeObject* task_config_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "builtins.PyTaskConfig";
    def.doc = kTaskConfigDoc;
    // The size, the dealloc function and the value_of calls above must all name TaskConfigValue,
    // or instances would be allocated, read and destroyed as different types.
    def.basicsize = sizeof(Instance<TaskConfigValue>);
    def.dealloc = &instance_dealloc<TaskConfigValue>;
    def.constructor = &constructor_entry;
    def.attribute_blocks = {kProperties};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

bool task_options_from_py(PyObject* configs,
                          std::vector<::tovrin::worker::TaskOptions>* out) {
  // None counts as success with no tasks, so `out` is emptied here, unlike on failure, where it
  // keeps its content.
  if (configs == nullptr || configs == Py_None) {
    out->clear();
    return true;
  }
  PyTypeObject* type = task_config_type();
  if (type == nullptr) return false;
  std::vector<PyObject*> items;
  if (!sequence_items(configs, &items)) return false;
  std::vector<::tovrin::worker::TaskOptions> result;
  result.reserve(items.size());
  bool ok = true;
  // items holds owned references, so the loop runs to the end even after a failure in order to
  // drop each one. For [config, 5], the first record is copied, 5 raises the TypeError, both
  // references are dropped and `out` stays as it was.
  for (PyObject* item : items) {
    // Subclass instances pass too. The test has to come before value_of, which would otherwise
    // read a foreign object's memory as a TaskConfigValue.
    if (ok && !PyObject_TypeCheck(item, type)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
                   Py_TYPE(item)->tp_name, "PyTaskConfig");
      ok = false;
    }
    if (ok) {
      // The inner block ends the borrow before the Py_DECREF below, which may free the item.
      SharedBorrow borrow(item);
      ok = borrow.ok();
      // Copied, not moved: the Python object keeps its options, and later changes to it do not
      // reach the result.
      if (ok) result.push_back(value_of<TaskConfigValue>(item).options);
    }
    Py_DECREF(item);
  }
  if (ok) *out = std::move(result);
  return ok;
}

// Works in two stages, types first and content second, and assigns `out` only when both succeed.
bool run_config_from_py(PyObject* task_configs,
                        const std::optional<std::string>& queue_configs,
                        ::tovrin::worker::RunConfig* out) {
  std::vector<::tovrin::worker::TaskOptions> tasks;
  if (!task_options_from_py(task_configs, &tasks)) return false;
  // The setters accept any value of the right type, so a bad option or bad queue_configs text
  // first comes to light here and is raised as ValueError.
  Result<::tovrin::worker::RunConfig> built = worker::build_run_config(tasks, queue_configs);
  if (!built.ok()) {
    raise_value(built.error());
    return false;
  }
  *out = std::move(built).value();
  return true;
}

}  // namespace tovrin::py
