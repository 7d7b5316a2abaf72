// SPDX-License-Identifier: Apache-2.0
#include "core/util/utf8.h"

#include <algorithm>

namespace tovrin {

std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(p - begin);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return Utf8Fault{at, 1};
    }
    // Check each following byte that is present; the sequence is bad at the
    // first wrong one, or cut off when the input ends first.
    for (std::size_t i = 1; i < len; ++i) {
      if (p + i >= end) return Utf8Fault{at, 0};
      const unsigned char b = p[i];
      const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return Utf8Fault{at, i};
    }
    p += len;
  }
  return std::nullopt;
}

std::string describe_utf8_fault(const Utf8Fault& fault) {
  if (fault.error_len == 0) {
    return "incomplete utf-8 byte sequence from index " +
           std::to_string(fault.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(fault.error_len) +
         " bytes from index " + std::to_string(fault.valid_up_to);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  while (auto fault = find_utf8_fault(s)) {
    out.append(s.substr(0, fault->valid_up_to));
    out.append("\xef\xbf\xbd");
    const std::size_t skip =
        fault->valid_up_to + std::max<std::size_t>(fault->error_len, 1);
    s.remove_prefix(std::min(skip, s.size()));
  }
  out.append(s);
  return out;
}

}  // namespace tovrin
