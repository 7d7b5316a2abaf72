// SPDX-License-Identifier: Apache-2.0
#include "core/worker/registry_fingerprint.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace tovrin::worker {

namespace {

// Reduces a list of names to one 64-bit hash printed as hex. The list is sorted and stripped of
// repeats first, then feed folds each name into the running value.
constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;

void feed(std::uint64_t& hash, unsigned char byte) {
  hash = (hash ^ byte) * kPrime;
}

}  // namespace

std::optional<std::string> registry_fingerprint(std::vector<std::string> names) {
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is
  // the order of the names' UTF-8 bytes.
  std::sort(names.begin(), names.end());
  // std::unique drops only adjacent repeats, so this relies on the sort above.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return std::nullopt;
  std::uint64_t hash = kOffsetBasis;
  for (const std::string& name : names) {
    const auto length = static_cast<std::uint64_t>(name.size());
    // The length prefix marks where each name ends: without it {"ab", "c"} and {"a", "bc"} would
    // feed the same bytes.
    for (int shift = 56; shift >= 0; shift -= 8) {
      feed(hash, static_cast<unsigned char>(length >> shift));
    }
    for (char c : name) feed(hash, static_cast<unsigned char>(c));
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(hash));
  return std::string(text);
}

}  // namespace tovrin::worker
