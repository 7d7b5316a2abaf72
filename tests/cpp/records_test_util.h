// SPDX-License-Identifier: Apache-2.0
// Checks shared by the side-record tests: a decode that must fail with one
// reader message (followed by the reader's " at line L column C" suffix),
// and an encode/decode round trip.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace tovrin::testing_util {

// True when `message` is "json error: <reader_message> at line N column M".
inline ::testing::AssertionResult is_reader_error(const std::string& message,
                                                  std::string_view reader_message) {
  std::string head = "json error: " + std::string(reader_message) + " at line ";
  if (message.rfind(head, 0) != 0) {
    return ::testing::AssertionFailure() << "got: " << message;
  }
  std::string_view rest(message);
  rest.remove_prefix(head.size());
  auto digits = [&rest]() {
    std::size_t n = 0;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || !rest.starts_with(" column ")) {
    return ::testing::AssertionFailure() << "bad suffix: " << message;
  }
  rest.remove_prefix(8);
  if (!digits() || !rest.empty()) {
    return ::testing::AssertionFailure() << "bad suffix: " << message;
  }
  return ::testing::AssertionSuccess();
}

// Decodes `text` as T, expecting the failure `reader_message`.
template <class T>
::testing::AssertionResult decode_fails(std::string_view text,
                                        std::string_view reader_message) {
  auto r = json::decode<T>(text);
  if (r.ok()) return ::testing::AssertionFailure() << "decoded: " << text;
  return is_reader_error(r.error().message(), reader_message);
}

// Decodes `text` as T; fails the test (returning T{}) when it does not read.
template <class T>
T decode_ok(std::string_view text) {
  auto r = json::decode<T>(text);
  if (!r.ok()) {
    ADD_FAILURE() << text << " -> " << r.error().message();
    return T{};
  }
  return std::move(r).value();
}

}  // namespace tovrin::testing_util
