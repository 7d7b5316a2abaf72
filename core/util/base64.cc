// SPDX-License-Identifier: Apache-2.0
// The strict base64 codec. Decoding classifies faults in a fixed order
// (symbols, then length, then padding, then the last symbol's spare bits)
// so one input always names the same fault.

#include "core/util/base64.h"

#include <array>

namespace tovrin {

namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_index() {
  std::array<std::int8_t, 256> index{};
  for (auto& v : index) v = -1;
  for (int i = 0; i < 64; ++i) {
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return index;
}

constexpr std::array<std::int8_t, 256> kIndex = make_index();

std::string symbol_fault(const char* what, unsigned char byte,
                         std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) |
                      (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

bool base64_decode(std::string_view text, std::vector<std::uint8_t>& out,
                   std::string& fault) {
  // Data symbols end where the trailing run of "=" begins; an "=" anywhere
  // before that run is an invalid symbol like any other foreign byte.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  for (std::size_t i = 0; i < data_len; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (kIndex[byte] < 0) {
      fault = symbol_fault("Invalid symbol", byte, i);
      return false;
    }
  }
  // One symbol left over carries only six bits: not even one byte.
  if (data_len % 4 == 1) {
    fault = "Invalid input length.";
    return false;
  }
  std::size_t padding = text.size() - data_len;
  std::size_t want_padding = (4 - data_len % 4) % 4;
  if (padding != want_padding) {
    fault = "Invalid padding";
    return false;
  }

  out.clear();
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(
                           kIndex[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Canonical form: the bits of the last symbol beyond the data are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    fault = symbol_fault("Invalid last symbol",
                         static_cast<unsigned char>(text[data_len - 1]),
                         data_len - 1);
    return false;
  }
  return true;
}

}  // namespace tovrin
