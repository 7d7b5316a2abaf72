// SPDX-License-Identifier: Apache-2.0
// The `_tovrin` extension module: its initialiser and module-level
// functions and constants. Multi-phase initialisation, so the module takes
// its name from the import ("tovrin._tovrin" inside the package).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/settings_keys.h"

namespace {

PyObject* reserved_setting_prefixes(PyObject*, PyObject*) {
  PyObject* list = PyList_New(tovrin::kReservedSettingPrefixes.size());
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (std::string_view prefix : tovrin::kReservedSettingPrefixes) {
    PyObject* s = PyUnicode_FromStringAndSize(
        prefix.data(), static_cast<Py_ssize_t>(prefix.size()));
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, i++, s);  // steals s
  }
  return list;
}

PyMethodDef kModuleMethods[] = {
    {"reserved_setting_prefixes", reserved_setting_prefixes, METH_NOARGS,
     "reserved_setting_prefixes()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  if (PyModule_AddIntConstant(module, "WORKER_PROTOCOL_VERSION", 1) < 0) return -1;
  if (PyModule_AddStringConstant(module, "CAP_STEPS", "steps") < 0) return -1;
  if (PyModule_AddStringConstant(module, "CAP_LEASE", "lease") < 0) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_tovrin",
    "Native core of the tovrin job queue.",
    0,
    kModuleMethods,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__tovrin(void) { return PyModuleDef_Init(&kModuleDef); }
