// SPDX-License-Identifier: Apache-2.0
// The largest byte value (a blob, a bytea) either SQL engine has handed up
// from a reply since the last reset: what tests read to see that an
// operation never brought a large payload into the process. One relaxed
// atomic maximum per byte cell read: nothing on the hot path to speak of.
#pragma once

#include <cstddef>

namespace tovrin::sql {

// Called by each engine's cell reader with the length of a byte cell.
// Cannot fail; any thread.
void note_bytes_read(std::size_t length);

// Test-only: the largest length noted since the last reset; resets it.
std::size_t TEST_take_largest_bytes_read();

}  // namespace tovrin::sql
