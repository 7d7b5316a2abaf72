// SPDX-License-Identifier: Apache-2.0
// Building class objects from their definitions with PyType_FromSpec.
#include "python/binding/class_builder.h"

namespace tovrin::py {

// Joins the method and attribute blocks into two sentinel-terminated tables, lists the slots that
// point at them, and has PyType_FromSpec make the class. The doc, constructor and repr slots are
// added only when the definition supplies them.
PyObject* build_class(const ClassDef& def) {
  // The merged tables are referenced by the class for the process's life.
  auto* methods = new std::vector<PyMethodDef>();
  for (auto block : def.method_blocks) {
    methods->insert(methods->end(), block.begin(), block.end());
  }
  methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  auto* attributes = new std::vector<PyGetSetDef>();
  for (auto block : def.attribute_blocks) {
    attributes->insert(attributes->end(), block.begin(), block.end());
  }
  attributes->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
  // Taken only after the sentinels are in: a later push_back could reallocate the vector and leave
  // this pointer dangling.
  slots.push_back({Py_tp_methods, methods->data()});
  slots.push_back({Py_tp_getset, attributes->data()});
  if (def.doc != nullptr && def.doc[0] != '\0') {
    slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  }
  if (def.constructor != nullptr) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.constructor)});
  }
  if (def.repr != nullptr) {
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(def.repr)});
  }
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  // Without this flag a class with no constructor would inherit tp_new from object, and Python
  // code could create instances that hold no native value.
  if (def.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{def.name, static_cast<int>(def.basicsize), 0, flags,
                   slots.data()};
  return PyType_FromSpec(&spec);
}

}  // namespace tovrin::py
