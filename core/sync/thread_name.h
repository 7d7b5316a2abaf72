// SPDX-License-Identifier: Apache-2.0
// Thread names as the OS sees them. Linux keeps at most 15 bytes of a
// thread's name, so longer names are shortened here, never rejected, and
// never cut inside a UTF-8 character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovrin::sync {

inline constexpr std::size_t kMaxThreadName = 15;

// `name` cut at its first NUL and to at most kMaxThreadName bytes, on a
// UTF-8 character boundary. Cannot fail.
std::string os_thread_name(std::string_view name);

// Names the calling thread os_thread_name(name). Best effort: a name the OS
// refuses leaves the old one.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the OS holds it ("" if it cannot be read).
std::string current_thread_name();

}  // namespace tovrin::sync
