// SPDX-License-Identifier: Apache-2.0
// The one text form of a 64-bit float, shared by the writer and by the
// "floating point `...`" part of decode errors: the shortest digits that
// read back to the same value, laid out plainly for magnitudes from 1e-5
// to below 1e16 and in exponent form outside that range.
#include "core/json/float_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/json/json.h"

namespace tovrin::json {

std::size_t format_float_to(double v, char* buf) {
  if (std::isnan(v)) {
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    if (v < 0) {
      std::memcpy(buf, "-inf", 4);
      return 4;
    }
    std::memcpy(buf, "inf", 3);
    return 3;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char sci[40];
  auto res =
      std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  char* out = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[20];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  // value = 0.d1..dn x 10^kk
  const int kk = exp + 1;
  auto put = [&out](const char* s, int len) {
    std::memcpy(out, s, static_cast<std::size_t>(len));
    out += len;
  };
  auto put_exponent = [&out](int e) {
    *out++ = 'e';
    auto r = std::to_chars(out, out + 8, e);
    out = r.ptr;
  };
  if (kk - n >= 0 && kk <= 16) {
    put(digits, n);
    for (int i = n; i < kk; ++i) *out++ = '0';
    *out++ = '.';
    *out++ = '0';
  } else if (kk > 0 && kk <= 16) {
    put(digits, kk);
    *out++ = '.';
    put(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = kk; i < 0; ++i) *out++ = '0';
    put(digits, n);
  } else if (n == 1) {
    *out++ = digits[0];
    put_exponent(kk - 1);
  } else {
    *out++ = digits[0];
    *out++ = '.';
    put(digits + 1, n - 1);
    put_exponent(kk - 1);
  }
  return static_cast<std::size_t>(out - buf);
}

std::string format_float(double v) {
  char buf[kFloatBufferSize];
  return std::string(buf, format_float_to(v, buf));
}

}  // namespace tovrin::json
