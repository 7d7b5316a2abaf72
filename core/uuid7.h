// SPDX-License-Identifier: Apache-2.0
// Time-ordered identifiers (UUID version 7) and secure random numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin {

// A new UUIDv7 as 36 lowercase hexadecimal characters grouped 8-4-4-4-12.
// Ids made later by the same process compare greater as text, even within
// one millisecond (a 12-bit counter follows the timestamp). Cannot fail.
std::string new_uuid_v7();

// True when `text` has the form new_uuid_v7() writes: 36 characters, 0-9
// and a-f grouped 8-4-4-4-12 by hyphens (any version). Cannot fail.
bool is_uuid_text(std::string_view text);

// Fills `out` with `len` bytes from getrandom(2). Cannot fail: it retries
// on EINTR and aborts only if the kernel has no random source at all.
void secure_random(void* out, std::size_t len);

// A non-negative random 63-bit number (claim epochs).
std::int64_t random_epoch();

}  // namespace tovrin
