// SPDX-License-Identifier: Apache-2.0
#include "core/util/utf8.h"

#include <gtest/gtest.h>

namespace tovrin {
namespace {

TEST(Utf8, FaultPositionAndLength) {
  struct Case {
    std::string bytes;
    std::string text;  // "" when valid
  };
  // The length counts the bytes that still formed a possible sequence: e2 82 before "x" gives 2,
  // but e0 80, ed a0 and f4 90 fail at the second byte, so just the lead counts. Text that ends
  // mid-sequence is incomplete instead. A hex digit typed right after an escape would become part
  // of it; "x" does not.
  const Case cases[] = {
      {"plain", ""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto fault = find_utf8_fault(c.bytes);
    EXPECT_EQ(fault ? describe_utf8_fault(*fault) : "", c.text);
  }
}

}  // namespace
}  // namespace tovrin
