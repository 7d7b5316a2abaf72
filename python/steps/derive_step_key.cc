// SPDX-License-Identifier: Apache-2.0
// derive_step_key: step_key::derive behind the argument binder.
#include "python/steps/derive_step_key.h"

#include <cstdint>
#include <optional>
#include <string>

#include "core/steps/step_key.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/py_queue/py_values.h"
#include "python/steps/step_errors.h"

namespace tovrin::py {

namespace {

// Binds the Python arguments, passes them to the core's key derivation and returns the key as a
// str, using no session or other state. Binding errors return NULL as they are, while a refusal by
// the core leaves as a step exception.
constexpr Param kParams[] = {{"name", true}, {"key"}, {"occurrence"}};

PyObject* derive_step_key(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  Args a("derive_step_key", kParams);
  std::string name;
  std::optional<std::string> key;
  // Starts at 0, the default the docstring gives for an omitted `occurrence`.
  std::uint32_t occurrence = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &name) || !a.get(1, &key) ||
      !a.get(2, &occurrence)) {
    return nullptr;
  }
  Result<std::string> derived = steps::step_key::derive(name, key, occurrence);
  if (!derived.ok()) return raise_step_error(derived.error());
  return py_str(*derived);
}

// CPython function objects keep a pointer to their PyMethodDef, not a copy, so this needs static
// storage.
PyMethodDef kDef = {
    "derive_step_key", as_cfunction(&function_entry<derive_step_key>),
    METH_FASTCALL | METH_KEYWORDS,
    "derive_step_key(name, key=None, occurrence=0)\n--\n\n"
    "Derive a step's identity under the core's rules, without a session."};

}  // namespace

PyMethodDef* derive_step_key_def() { return &kDef; }

}  // namespace tovrin::py
