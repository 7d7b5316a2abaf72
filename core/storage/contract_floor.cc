// SPDX-License-Identifier: Apache-2.0
// Parsing and judging the stored contract floor: Unicode trimming, the
// unsigned 32-bit decimal rule, and the exact refusal texts.
#include "core/storage/contract_floor.h"

#include <cstdio>

namespace tovrin::storage {

namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its code point and length,
// or (-1, 1) for a byte that does not start a valid sequence.
std::pair<std::int32_t, std::size_t> decode_at(std::string_view s,
                                               std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length; a continuation byte (0x80 to 0xBF) cannot start a sequence and
  // gets length 0, which the next line turns into the invalid result.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // The bound check also rejects a sequence cut off by the end of the text, so the loop below
  // never reads past it.
  if (len == 0 || i + len > s.size()) return {-1, 1};
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // E2 80 89 starts with 2, becomes 0x80, then 0x2009, a thin space.
  std::int32_t cp = b0 & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

// The White_Space property of Unicode.
bool is_unicode_space(std::int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading: decode forwards.
  std::size_t start = 0;
  while (start < s.size()) {
    auto [cp, len] = decode_at(s, start);
    // An invalid byte decodes to -1, which is no white space, so trimming stops there and the byte
    // stays in the text.
    if (!is_unicode_space(cp)) break;
    start += len;
  }
  // Trailing: step back to the start of each sequence.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t i = end - 1;
    // Steps over at most three continuation bytes, the most a sequence can have, and never into
    // the part already trimmed in front.
    while (i > start && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 &&
           end - i < 4) {
      --i;
    }
    auto [cp, len] = decode_at(s, i);
    // The sequence must finish exactly at `end`. In "5 " followed by a stray 0x80 the step back
    // lands on the space, whose length 1 falls short of `end`, so nothing is cut.
    if (i + len != end || !is_unicode_space(cp)) break;
    end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::optional<std::uint32_t> parse_contract_level(std::string_view text) {
  std::string_view s = trim_unicode(text);
  // Only one sign is dropped, and after trimming: "+7" gives 7, while "++7" and "+ 7" fail at the
  // digit test and a lone "+" at the empty test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps `value` below 2^36, so the 64-bit sum cannot wrap however
    // long the text is. 4294967296 is refused at its last digit; leading zeros do no harm.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    const char c = text[i];
    switch (cp) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      default:
        if ((cp >= 0 && cp < 0x20) || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else if (cp < 0) {
          // decode_at reports length 1 here, so each bad byte is escaped alone and decoding
          // resumes at the next one.
          char buf[16];  // a byte that is not UTF-8
          std::snprintf(buf, sizeof buf, "\\x%02x",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

Status check_contract_floor(const std::optional<std::string>& stored) {
  if (!stored.has_value()) return ok_status();
  const auto level = parse_contract_level(*stored);
  if (!level.has_value()) {
    std::string text(kContractFloorKey);
    text.append(" holds ")
        .append(quote_debug(*stored))
        .append(
            ", which is not a contract level;              set it to a whole "
            "number to repair the floor");
    return CoreError::config(text);
  }
  // An equal level passes: with kContractLevel at 2, a stored "2" is accepted and "3" refused.
  if (*level > kContractLevel) {
    return CoreError::contract_too_old(*level, kContractLevel);
  }
  return ok_status();
}

}  // namespace tovrin::storage
