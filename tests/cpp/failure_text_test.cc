// SPDX-License-Identifier: Apache-2.0
// The bound of a failure's error text: a text that fits is kept whole; a
// longer one keeps its beginning and its end around a marker that counts
// the bytes cut, never more than the bound, and never cuts a character.
#include "core/failure_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/util/utf8.h"

namespace tovrin {
namespace {

TEST(FailureText, TextsThatFitAreKeptWhole) {
  for (const std::string& text :
       {std::string(), std::string("ValueError: boom\n"),
        std::string(kMaxFailureTextBytes, 'x')}) {
    EXPECT_EQ(bound_failure_text(text), text);
  }
}

TEST(FailureText, LongerTextsKeepBothEndsAndCountWhatWasCut) {
  // Characters of 1 to 4 bytes, shifted against the cut points.
  const std::string units[] = {"a", "\xc3\xa9", "\xe2\x82\xac",
                               "\xf0\x9f\x98\x80", "a\xc3\xa9\xe2\x82\xac"};
  for (const std::string& unit : units) {
    for (std::size_t shift = 0; shift < 4; ++shift) {
      SCOPED_TRACE(unit + " shifted by " + std::to_string(shift));
      std::string body;
      while (body.size() < 1'200'000) body += unit;
      const std::string text = "Traceback (most recent call last):\n" +
                               std::string(shift, '>') + body +
                               "\nValueError: the end\n";
      const std::string cut = bound_failure_text(text);
      EXPECT_LE(cut.size(), kMaxFailureTextBytes);
      EXPECT_GT(cut.size(), kMaxFailureTextBytes - 64) << "keeps what fits";
      EXPECT_TRUE(valid_utf8(cut))
          << describe_utf8_fault(*find_utf8_fault(cut));
      const std::size_t open = cut.find("\n[... ");
      const std::size_t close = cut.find(" bytes cut ...]\n");
      ASSERT_NE(open, std::string::npos);
      ASSERT_NE(close, std::string::npos);
      const std::string head = cut.substr(0, open);
      const std::string tail = cut.substr(close + 16);
      EXPECT_EQ(text.substr(0, head.size()), head);
      EXPECT_TRUE(text.ends_with(tail));
      EXPECT_TRUE(tail.ends_with("\nValueError: the end\n"));
      EXPECT_EQ(std::stoull(cut.substr(open + 6, close - open - 6)),
                text.size() - head.size() - tail.size());
    }
  }
}

}  // namespace
}  // namespace tovrin
