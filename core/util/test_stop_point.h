// SPDX-License-Identifier: Apache-2.0
// For process tests: a worker that freezes at a named point of its work
// (a step of a recovery, say), so that a test can kill it exactly there or
// watch what the other workers do meanwhile. Armed with the point's name,
// the process stops itself (SIGSTOP) the first time it reaches that point;
// the test continues it (SIGCONT) or kills it.
//
// THREAD SAFETY: any thread may arm it; the first thread to reach the
// point disarms it.
#pragma once

#include <string>
#include <string_view>

namespace tovrin {

// Arms the stop for the point `name`; an empty name disarms it. Cannot
// fail.
void TEST_stop_at_point(std::string name);

// Stops the process when armed for `name`. Costs one relaxed load when
// disarmed. Cannot fail.
void stop_point(std::string_view name);

}  // namespace tovrin
