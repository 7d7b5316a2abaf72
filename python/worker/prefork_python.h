// SPDX-License-Identifier: Apache-2.0
// The interpreter prefork children run, for both pools that start them:
// run_worker's prefork pool and an attached executor.
#pragma once

#include <string>

namespace tovrin::py {

// TOVRIN_PYTHON when it names an executable file by absolute path, else
// this interpreter (sys.executable), else "python" from the search path.
// REQUIRES the GIL.
std::string prefork_python();

}  // namespace tovrin::py
