// SPDX-License-Identifier: Apache-2.0
// Raising helpers of the binding layer and the panic exception type.
#include "python/binding/errors.h"

#include "python/binding/ref.h"

namespace tovrin::py {

namespace {

// The raising helpers build on this function: it makes a str from the message, sets it as the
// error of the given type and returns NULL for the caller to pass on. The length is given
// explicitly, so the view needs no terminating NUL. If the str cannot be made, the error from that
// attempt stays set instead.
PyObject* raise_text(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(
      message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

}  // namespace

PyObject* panic_type() {
  // Created under the GIL and never freed: the type outlives every module
  // object that could raise it.
  static PyObject* type = nullptr;
  // A failed creation leaves the pointer NULL, so the next call tries again.
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "tovrin._tovrin.PanicException",
        "An internal fault of the native core (a defect, not a reported "
        "failure).",
        PyExc_BaseException, nullptr);
  }
  return type;
}

// An error that is neither transient nor of unknown outcome needs only its text. The other two
// kinds need a real exception instance, built before raising, because the mark is an attribute set
// on it. An error that is both gets only the unknown-outcome mark.
PyObject* raise_runtime(const CoreError& error) {
  if (!error.is_transient() && !error.outcome_unknown()) {
    return raise_text(PyExc_RuntimeError, error.message());
  }
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(
      error.message().data(), static_cast<Py_ssize_t>(error.message().size())));
  if (!text) return nullptr;
  Ref raised = Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
  if (!raised) return nullptr;
  // Callers that may wait and try again (a task's progress and log lines)
  // tell a refusal for now from one for good by it, and from a write the
  // store may have applied although its answer never came.
  const char* mark =
      error.outcome_unknown() ? "tovrin_outcome_unknown" : "tovrin_transient";
  // On failure the error from setting the attribute is what propagates, not an unmarked
  // RuntimeError.
  if (PyObject_SetAttrString(raised.get(), mark, Py_True) != 0) {
    return nullptr;
  }
  PyErr_SetObject(PyExc_RuntimeError, raised.get());
  return nullptr;
}

PyObject* raise_value(const CoreError& error) {
  return raise_text(PyExc_ValueError, error.message());
}

PyObject* raise_value(std::string_view message) {
  return raise_text(PyExc_ValueError, message);
}

PyObject* raise_type(std::string_view message) {
  return raise_text(PyExc_TypeError, message);
}

PyObject* raise_overflow() {
  return raise_text(PyExc_OverflowError,
                    "out of range integral type conversion attempted");
}

PyObject* raise_panic(std::string_view message) {
  PyObject* type = panic_type();
  if (type == nullptr) return nullptr;  // its own error is set
  return raise_text(type, message.empty() ? "native code panicked" : message);
}

// The pending error is taken out first, since Python code must not be called with an exception
// set, and is put back afterwards. With nothing raised it returns without doing anything.
void add_note_to_current(const std::string& note) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  // Before 3.12 the fetched value may still be a bare message or NULL; add_note needs an actual
  // exception instance.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  PyObject* exc = value;
#endif
  if (exc != nullptr) {
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(
        note.data(), static_cast<Py_ssize_t>(note.size())));
    Ref result;
    if (text) {
      result = Ref::steal(
          PyObject_CallMethod(exc, "add_note", "O", text.get()));
    }
    // A note that cannot be attached must not replace the real error.
    if (!result) PyErr_Clear();
  }
#if PY_VERSION_HEX >= 0x030C0000
  // Hands back the reference taken above, so exc is not released here.
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(type, value, tb);
#endif
}

PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  // Only the value is returned. The traceback survives because the instance now holds its own
  // reference to it.
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void restore_raised_exception(PyObject* exception) {
  if (exception == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  // PyErr_Restore steals all three references, but Py_TYPE only borrows, so the type needs one of
  // its own. PyException_GetTraceback already returns a new reference, or NULL.
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

std::string escaped_text(PyObject* str) {
  if (str == nullptr || !PyUnicode_Check(str)) return std::string();
  Py_ssize_t n = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(str, &n)) {
    return std::string(p, static_cast<std::size_t>(n));
  }
  // Drops the encoding error from the first attempt, so that the second encoder runs with no
  // exception set.
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace");
  if (bytes == nullptr) {
    PyErr_Clear();
    return std::string();
  }
  std::string out(PyBytes_AS_STRING(bytes),
                  static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// Name and message each start from a fallback that is replaced only on success, so a failing
// __str__ still leaves the type name. ValueError("bad") gives "ValueError: bad"; a NULL exception
// gives "Exception: <exception str() failed>".
std::string exception_display(PyObject* exception) {
  std::string name = "Exception";
  if (exception != nullptr) {
    PyObject* qual = PyObject_GetAttrString(
        reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__");
    if (qual != nullptr && PyUnicode_Check(qual)) {
      const char* text = PyUnicode_AsUTF8(qual);
      if (text != nullptr) name = text;
    }
    Py_XDECREF(qual);
    // Clears whatever the lookup or the UTF-8 conversion raised before str() runs more Python
    // code.
    PyErr_Clear();
  }
  std::string message = "<exception str() failed>";
  if (exception != nullptr) {
    PyObject* str = PyObject_Str(exception);
    if (str != nullptr) message = escaped_text(str);
    Py_XDECREF(str);
    PyErr_Clear();
  }
  return name + ": " + message;
}

// With no error set, the taken reference is NULL and the fallback text is returned.
std::string take_exception_display() {
  Ref raised = Ref::steal(take_raised_exception());
  return exception_display(raised.get());
}

}  // namespace tovrin::py
