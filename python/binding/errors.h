// SPDX-License-Identifier: Apache-2.0
// How failures leave the extension: core errors become RuntimeError or
// ValueError with the core error's text, argument conversions get the
// "while processing" note, and C++ exceptions (defects, not reported
// failures) are caught at the entry point and raised as the panic exception,
// a direct subclass of BaseException. No C++ exception crosses into Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovrin::py {

// The panic exception type, created on first use and kept for the process.
// Returns NULL with an error set when it cannot be created.
PyObject* panic_type();

// Each sets the Python error and returns NULL, so a body can
// `return raise_runtime(err);`. The RuntimeError of an error the store
// may mend by itself (CoreError::is_transient: unreachable, busy, full)
// carries the attribute `tovrin_transient`, True; that of a write the store
// may have applied although it failed (CoreError::outcome_unknown) the
// attribute `tovrin_outcome_unknown`, True.
PyObject* raise_runtime(const CoreError& error);
PyObject* raise_value(const CoreError& error);
PyObject* raise_value(std::string_view message);
PyObject* raise_type(std::string_view message);
PyObject* raise_overflow();
PyObject* raise_panic(std::string_view message);

// Takes the exception being raised, normalized, with its traceback
// attached (new reference; NULL when none is set). The error is cleared.
PyObject* take_raised_exception();
// Raises `exception` again (steals the reference), as taken by
// take_raised_exception.
void restore_raised_exception(PyObject* exception);
// The UTF-8 text of a str for a message or a stored error: characters
// UTF-8 cannot carry (lone surrogates) are written as backslash escapes,
// so nothing of the text is lost. Empty for a non-str. Never fails; leaves
// no error set. REQUIRES the GIL.
std::string escaped_text(PyObject* str);
// "Type: message" for an exception object, with the type's qualified name;
// "<exception str() failed>" in place of a message that cannot be made.
// Never fails; leaves no error set.
std::string exception_display(PyObject* exception);
// exception_display of the exception being raised, which is cleared.
std::string take_exception_display();

// Attaches `note` to the exception being raised (via add_note). The
// exception stays set; a failure to attach it is ignored.
void add_note_to_current(const std::string& note);

// Runs `f` and turns an escaping C++ exception into the panic exception
// (raising it calls C only, so it throws nothing). The forced unwind by which
// the interpreter ends a thread at its exit (pthread_exit from Python code
// that `f` ran) is not an exception: it goes on, out of the entry point,
// through the interpreter's frames, and ends the thread. So neither this
// nor an entry point that calls it is noexcept.
template <class F>
auto guarded(F&& f, decltype(f()) on_fault) -> decltype(f()) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("native code panicked");
  }
  return on_fault;
}

}  // namespace tovrin::py
