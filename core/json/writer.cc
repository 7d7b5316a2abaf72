// SPDX-License-Identifier: Apache-2.0
// The compact JSON writer: no whitespace, fields in the order they are
// written, strings escaped only where JSON requires it (quote, backslash,
// control characters); every other byte, non-ASCII included, is copied.
#include <charconv>
#include <cmath>

#include "core/json/float_format.h"
#include "core/json/json.h"

namespace tovrin::json {

namespace {

// Appends JSON text to out_ piece by piece. A comma goes before a key or array element, never
// after a value: key() and element() write one unless first_ is still set, then clear it. The
// value methods add no separator, so a caller must call key() or element() before each value
// inside a container.
constexpr char kHex[] = "0123456789abcdef";

// 0 = copy, otherwise the short escape letter, or 'u' for \u00XX.
constexpr char escape_of(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return c < 0x20 ? 'u' : 0;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char esc = escape_of(c);
    if (esc == 0) continue;
    // Clean bytes are copied in runs: for a, newline, b this appends "a", moves run to 2 and
    // writes \n; the final append adds "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  append_quoted(out_, name);
  out_.push_back(':');
}

void Writer::element() {
  if (!first_) out_.push_back(',');
  first_ = false;
}

void Writer::string(std::string_view s) { append_quoted(out_, s); }

void Writer::int64(std::int64_t v) {
  // The longest int64 takes 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uint64(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::float64(double v) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  char buf[kFloatBufferSize];
  out_.append(buf, format_float_to(v, buf));
}

void Writer::boolean(bool v) { out_.append(v ? "true" : "false"); }

void Writer::null() { out_.append("null"); }

void Writer::raw(std::string_view json_text) { out_.append(json_text); }

void Writer::byte_array(const std::vector<std::uint8_t>& v) {
  // Counting first allows one resize: 7, 42, 255 need 2 commas and 1 + 2 + 3 digits, 8 bytes. The
  // empty test stops size() - 1 from wrapping.
  std::size_t length = v.empty() ? 0 : v.size() - 1;  // the commas
  for (std::uint8_t b : v) length += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  out_.push_back('[');
  const std::size_t start = out_.size();
  out_.resize(start + length);
  char* o = out_.data() + start;
  bool first = true;
  for (std::uint8_t b : v) {
    if (!first) *o++ = ',';
    first = false;
    if (b >= 100) *o++ = static_cast<char>('0' + b / 100);
    // Tests b, not the digit, so 105 keeps its middle 0.
    if (b >= 10) *o++ = static_cast<char>('0' + b / 10 % 10);
    *o++ = static_cast<char>('0' + b % 10);
  }
  out_.push_back(']');
  first_ = false;
}

void Codec<Bytes>::write(Writer& w, const Bytes& v) { w.byte_array(v); }

}  // namespace tovrin::json
