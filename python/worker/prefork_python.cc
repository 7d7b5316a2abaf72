// SPDX-License-Identifier: Apache-2.0
#include "python/worker/prefork_python.h"

#include <Python.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tovrin::py {

std::string prefork_python() {
  if (const char* env = std::getenv("TOVRIN_PYTHON")) {
    struct stat st {};
    // A relative path would resolve against whatever directory the child
    // happens to start in; only an absolute executable is taken.
    if (env[0] == '/' && stat(env, &st) == 0 && S_ISREG(st.st_mode) &&
        access(env, X_OK) == 0) {
      return env;
    }
  }
  PyObject* exe = PySys_GetObject("executable");  // borrowed
  if (exe != nullptr && PyUnicode_Check(exe)) {
    const char* text = PyUnicode_AsUTF8(exe);
    if (text != nullptr && text[0] != '\0') return text;
    PyErr_Clear();
  }
  return "python";
}

}  // namespace tovrin::py
