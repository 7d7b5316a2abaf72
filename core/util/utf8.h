// SPDX-License-Identifier: Apache-2.0
// Strict UTF-8 validation (no overlong forms, no surrogates, nothing past
// U+10FFFF) that also says where and how a byte string stops being valid.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin {

struct Utf8Fault {
  std::size_t valid_up_to;  // bytes before the fault
  std::size_t error_len;    // bytes of the bad sequence; 0: cut off at the end
};

// None when `s` is valid UTF-8. Cannot fail.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s);

inline bool valid_utf8(std::string_view s) { return !find_utf8_fault(s); }

// `s` with each invalid sequence replaced by U+FFFD. Cannot fail.
std::string utf8_lossy(std::string_view s);

// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::string describe_utf8_fault(const Utf8Fault& fault);

}  // namespace tovrin
