// SPDX-License-Identifier: Apache-2.0
// A job payload as an argument: bytes, bytearray or a sequence of ints 0 to
// 255, converted as any bytes argument, but refused with a text that says
// what a payload is. The usual slip, passing the task's arguments
// themselves, would otherwise read "'tuple' object cannot be interpreted as
// an integer".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/json/json.h"

namespace tovrin::py {

struct PayloadArg {
  Bytes bytes;
};

// As convert(o, Bytes*); a TypeError for anything but a str (whose text is
// fixed: "Can't extract `str` to `Vec`") becomes "a payload must be bytes,
// for example from tovrin.serialization.dumps_payload(args, kwargs); got
// <type>". False with the error set. Requires the GIL.
bool convert(PyObject* o, PayloadArg* out);

}  // namespace tovrin::py
