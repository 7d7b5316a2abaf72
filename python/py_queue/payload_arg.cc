// SPDX-License-Identifier: Apache-2.0
// The payload argument's conversion and its refusal text.
#include "python/py_queue/payload_arg.h"

#include "python/binding/args.h"

namespace tovrin::py {

bool convert(PyObject* o, PayloadArg* out) {
  if (convert(o, &out->bytes)) return true;
  if (PyUnicode_Check(o) || !PyErr_ExceptionMatches(PyExc_TypeError)) {
    return false;
  }
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError,
               "a payload must be bytes, for example from "
               "tovrin.serialization.dumps_payload(args, kwargs); got %.200s",
               Py_TYPE(o)->tp_name);
  return false;
}

}  // namespace tovrin::py
