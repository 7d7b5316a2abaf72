// SPDX-License-Identifier: Apache-2.0
// Allocation-free float formatting for the writer; format_float() in
// json.h is the string-returning form of the same layout.
#pragma once

#include <cstddef>

namespace tovrin::json {

// Large enough for "-1.2345678901234567e-308" and every other output.
inline constexpr std::size_t kFloatBufferSize = 32;

// Writes the text of `v` into `buf` (at least kFloatBufferSize bytes) and
// returns its length. Non-finite values give "NaN", "inf" or "-inf".
std::size_t format_float_to(double v, char* buf);

}  // namespace tovrin::json
