// SPDX-License-Identifier: Apache-2.0
#include "core/failure_text.h"

#include <string_view>

namespace tovrin {

namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The nearest character start at or before `at`. A UTF-8 character has at
// most three continuation bytes; on text that is not UTF-8 the search
// stops there.
std::size_t start_at_or_before(std::string_view text, std::size_t at) {
  for (int back = 0;
       back < 3 && at > 0 && at < text.size() && is_continuation(text[at]);
       ++back) {
    --at;
  }
  return at;
}

// The nearest character start at or after `at`.
std::size_t start_at_or_after(std::string_view text, std::size_t at) {
  for (int ahead = 0;
       ahead < 3 && at < text.size() && is_continuation(text[at]); ++ahead) {
    ++at;
  }
  return at;
}

std::string marker(std::size_t cut) {
  return "\n[... " + std::to_string(cut) + " bytes cut ...]\n";
}

}  // namespace

std::string bound_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The count has no more digits than the whole length, so the marker
  // sized for that leaves room for the real one.
  const std::size_t room = marker(text.size()).size();
  if (max_bytes <= room) return std::string();
  const std::size_t keep = max_bytes - room;
  const std::size_t head = start_at_or_before(text, keep / 2);
  const std::size_t tail =
      start_at_or_after(text, text.size() - (keep - keep / 2));
  std::string out;
  out.reserve(max_bytes);
  out.append(text, 0, head);
  out += marker(tail - head);
  out.append(text, tail, std::string::npos);
  return out;
}

}  // namespace tovrin
