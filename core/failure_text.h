// SPDX-License-Identifier: Apache-2.0
// The bound of a failed attempt's error text. The text (a traceback, a
// message the task chose) is stored with the attempt, on the dead job and
// in its dead letter; one without a bound can be larger than a store takes
// (a Redis server refuses any string over its proto-max-bulk-len, 1 MB at
// the least), and a write refused for that would never succeed. So every
// failure the result handler records is cut to this bound first.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace tovrin {

// 8 KiB of UTF-8. JSON escaping at most sextuples a text (control
// characters as \u00XX), so a bounded text takes at most 48 KiB in a
// Redis job document, inside the 64 KiB a new job leaves under the
// server's limit for finishing it.
inline constexpr std::size_t kMaxFailureTextBytes = 8192;

// `text` unchanged when it has at most `max_bytes` bytes; otherwise its
// beginning and its end (where a traceback names the failing call and the
// exception) around the marker "\n[... N bytes cut ...]\n", `max_bytes`
// bytes at most (empty when not even the marker fits). The cuts fall
// between characters, so valid UTF-8 stays valid. Cannot fail.
std::string bound_text(std::string text, std::size_t max_bytes);

// bound_text to kMaxFailureTextBytes. Cannot fail.
inline std::string bound_failure_text(std::string text) {
  return bound_text(std::move(text), kMaxFailureTextBytes);
}

}  // namespace tovrin
