// SPDX-License-Identifier: Apache-2.0
// Standard-alphabet base64 (RFC 4648: A-Z a-z 0-9 + /) with "=" padding.
// The decoder is strict: padding must be present and canonical, and the
// unused low bits of the last symbol must be zero, so every byte string has
// exactly one accepted text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

// Padded encoding; empty input gives the empty text. Cannot fail.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// Decodes `text` into `out`. On failure returns false, leaves `out`
// unspecified and stores in `fault` one of "Invalid symbol {byte}, offset
// {i}.", "Invalid input length.", "Invalid last symbol {byte}, offset {i}."
// or "Invalid padding" (byte values and offsets in decimal).
bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out,
                   std::string& fault);

}  // namespace tovrin
