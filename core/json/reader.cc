// SPDX-License-Identifier: Apache-2.0
// The reader's lexical layer: positions and error texts, whitespace,
// literals, numbers and strings. Containers, typed reads and the value
// skipper build on these in reader_values.cc.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "core/json/json.h"
#include "core/util/utf8.h"

namespace tovrin::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of cp picks the byte count, and each byte after the first carries six bits under the
// 0x80 marker: U+20AC takes the three-byte branch and becomes E2 82 AC. Surrogates aren't checked
// here; parse_escape rejects or combines them before calling.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}


// Decimal magnitude of a float lexeme whose parse went out of range:
// positive means it overflowed, otherwise it underflowed to zero.
bool lexeme_overflows(std::string_view lex) {
  // The value is seen as 0.d... times ten to the power mag + exp, so the sign of that sum decides.
  // For 123.4e400 mag is 3 and the sum 403, an overflow; for 0.001e-400 mag is -2 and the sum
  // -402, an underflow.
  std::size_t i = 0;
  if (i < lex.size() && lex[i] == '-') ++i;
  long long mag = 0;
  bool nonzero = false;
  for (; i < lex.size() && is_digit(lex[i]); ++i) {
    if (lex[i] != '0') nonzero = true;
    if (nonzero) ++mag;
  }
  if (i < lex.size() && lex[i] == '.') {
    ++i;
    for (; i < lex.size() && is_digit(lex[i]); ++i) {
      // After the first nonzero digit, further fraction digits can't change the magnitude. Before
      // it, every zero behind the point lowers mag by one.
      if (nonzero) continue;
      if (lex[i] != '0') {
        nonzero = true;
      } else {
        --mag;
      }
    }
  }
  long long exp = 0;
  if (i < lex.size() && (lex[i] == 'e' || lex[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lex.size() && (lex[i] == '+' || lex[i] == '-')) {
      neg = lex[i] == '-';
      ++i;
    }
    for (; i < lex.size() && is_digit(lex[i]); ++i) {
      // Growth stops once exp reaches 1000000000, so a very long exponent can't overflow the long
      // long, yet its digits are still stepped over.
      if (exp < 1000000000) exp = exp * 10 + (lex[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return mag + exp > 0;
}

}  // namespace

Reader::Reader(std::string_view input) : in_(input) {}

// ---- Positions and errors ----

CoreError Reader::error_at(std::size_t index, std::string_view message) const {
  // With positions_ off the message goes out bare and the scan for line breaks is saved.
  if (!positions_) return CoreError::json(std::string(message));
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string text(message);
  text.append(" at line ")
      .append(std::to_string(line))
      .append(" column ")
      .append(std::to_string(index - line_start));
  return CoreError::json(std::move(text));
}

// For use once the offending byte has been consumed: pos_ is then one past it, which makes the
// column one-based.
CoreError Reader::error(std::string_view message) const {
  return error_at(pos_, message);
}

// For a byte that was looked at but not consumed. Adding one gives the column that error() would
// report after consuming it; at the end of the input there is no such byte, so the index stays at
// the size.
CoreError Reader::peek_error(std::string_view message) const {
  return error_at(pos_ < in_.size() ? pos_ + 1 : in_.size(), message);
}

// Moves pos_ over whitespace first, so the position reported is that of the next token rather than
// the end of the last one.
CoreError Reader::container_error(std::string_view message) {
  skip_ws();
  return error(message);
}

// ---- Whitespace and literals ----

int Reader::skip_ws() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      // Without the unsigned cast a 0xFF byte could come back as -1, which callers take for the
      // end of the input. The byte itself is not consumed.
      return static_cast<unsigned char>(c);
    }
    ++pos_;
  }
  return -1;
}

int Reader::peek_token() { return skip_ws(); }

// The caller has consumed the first letter, so "null" is checked with "ull". What follows the word
// is not looked at here: in "nullx" the x is left for whatever reads the next token.
Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return error("EOF while parsing a value");
    if (in_[pos_++] != expected) return error("expected ident");
  }
  return ok_status();
}

// ---- Numbers ----

Status Reader::lex_number(bool skipping, bool& is_float, bool& overflow,
                          std::uint64_t& significand) {
  // Any minus sign must already be consumed. With skipping set, input that ends too early is
  // reported as "invalid number" instead of as EOF. The significand has meaning only when neither
  // is_float nor overflow is set on return.
  const std::size_t len = in_.size();
  is_float = false;
  overflow = false;
  significand = 0;
  if (pos_ >= len) {
    return error(skipping ? "invalid number" : "EOF while parsing a value");
  }
  const char first = in_[pos_++];
  if (first == '0') {
    // A leading zero must stand alone, so 01 is refused at its second digit.
    if (pos_ < len && is_digit(in_[pos_])) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < len && is_digit(in_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
      if (!overflow) {
        // Tests whether significand * 10 + digit would pass kMax without computing it. At
        // 1844674407370955161 a digit 5 still fits and gives exactly kMax, while a 6 sets
        // overflow. The remaining digits are then consumed without being added.
        if (significand > (kMax - digit) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++pos_;
    }
  } else {
    return error("invalid number");
  }
  if (pos_ < len && in_[pos_] == '.') {
    is_float = true;
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < len && is_digit(in_[pos_])) ++pos_;
    // At least one digit must follow the point, so "1." and "1.e5" both fail here.
    if (pos_ == digits) {
      return peek_error(pos_ < len || skipping ? "invalid number"
                                               : "EOF while parsing a value");
    }
  }
  if (pos_ < len && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < len && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= len) {
      return error(skipping ? "invalid number" : "EOF while parsing a value");
    }
    if (!is_digit(in_[pos_++])) return error("invalid number");
    while (pos_ < len && is_digit(in_[pos_])) ++pos_;
  }
  return ok_status();
}

// Start is the index of the lexeme's first byte, the minus sign included, although pos_ is already
// past the sign. The double conversion below needs the whole lexeme.
Result<Reader::Number> Reader::parse_number(bool negative, std::size_t start) {
  bool is_float = false;
  bool overflow = false;
  std::uint64_t significand = 0;
  TOVRIN_TRY(lex_number(false, is_float, overflow, significand));
  Number n;
  if (!is_float && !overflow) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      n.kind = Number::Kind::kU64;
      n.u = significand;
      return n;
    }
    // The negative range reaches one further than the positive: -9223372036854775808 stays an
    // integer, and one less falls through to the double. The magnitude 2^63 has no positive int64
    // form to negate, hence the separate case for the minimum.
    if (significand <= kMinMagnitude) {
      n.kind = Number::Kind::kI64;
      n.i = significand == kMinMagnitude
                ? std::numeric_limits<std::int64_t>::min()
                : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  // A fraction, an exponent, or an integer beyond the 64-bit ranges.
  const std::string_view lex = in_.substr(start, pos_ - start);
  double value = 0;
  auto res = std::from_chars(lex.data(), lex.data() + lex.size(), value);
  // from_chars gives the same code for too large and too small and leaves value unset, so the
  // lexeme itself has to tell them apart. 1e400 is an error, while -1e-400 becomes -0.0 with its
  // sign kept.
  if (res.ec == std::errc::result_out_of_range) {
    if (lexeme_overflows(lex)) return error("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || res.ptr != lex.data() + lex.size()) {
    return error("invalid number");
  }
  n.kind = Number::Kind::kF64;
  n.f = value;
  return n;
}

// Only the grammar is checked, not the range: 1e400 passes here but fails in parse_number.
Status Reader::skip_number() {
  bool is_float = false;
  bool overflow = false;
  std::uint64_t significand = 0;
  return lex_number(true, is_float, overflow, significand);
}

std::string Reader::describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kU64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::kI64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::kF64:
      break;
  }
  return "floating point `" + format_float(n.f) + "`";
}

// ---- Strings ----

Result<std::uint16_t> Reader::decode_hex_escape() {
  if (in_.size() - pos_ < 4) {
    // Moving to the end makes the error point at the end of the input rather than at the start of
    // the short escape.
    pos_ = in_.size();
    return error("EOF while parsing a string");
  }
  int value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(in_[pos_ + static_cast<std::size_t>(i)]);
    if (h < 0) ok = false;
    // A bad digit gives -1, and the mask keeps the shifted value non-negative. The result is
    // dropped below, after all four bytes are consumed, so the error position is the same
    // whichever digit was bad.
    value = (value << 4) | (h & 0xF);
  }
  pos_ += 4;
  if (!ok) return error("invalid escape");
  return static_cast<std::uint16_t>(value);
}

// After a backslash: appends the decoded character to scratch_.
Status Reader::parse_escape() {
  if (pos_ >= in_.size()) return error("EOF while parsing a string");
  switch (in_[pos_++]) {
    case '"':
      scratch_.push_back('"');
      return ok_status();
    case '\\':
      scratch_.push_back('\\');
      return ok_status();
    case '/':
      scratch_.push_back('/');
      return ok_status();
    case 'b':
      scratch_.push_back('\b');
      return ok_status();
    case 'f':
      scratch_.push_back('\f');
      return ok_status();
    case 'n':
      scratch_.push_back('\n');
      return ok_status();
    case 'r':
      scratch_.push_back('\r');
      return ok_status();
    case 't':
      scratch_.push_back('\t');
      return ok_status();
    case 'u':
      break;
    default:
      return error("invalid escape");
  }
  TOVRIN_ASSIGN_OR_RETURN(std::uint16_t n1, decode_hex_escape());
  // A trailing surrogate can't come first. Values outside the surrogate range are complete code
  // points and are appended at once; a leading one needs the second escape read below.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    return error("invalid unicode code point");
  }
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(scratch_, n1);
    return ok_status();
  }
  // A leading surrogate must be followed by \u and a trailing one.
  if (pos_ < in_.size() && in_[pos_] != '\\') {
    return error("lone leading surrogate in hex escape");
  }
  // Here pos_ is either at the end or on a backslash, and a backslash as the last byte is also a
  // truncated string, not a lone surrogate.
  if (pos_ + 1 >= in_.size()) {
    pos_ = in_.size();
    return error("EOF while parsing a string");
  }
  if (in_[pos_ + 1] != 'u') {
    return error("lone leading surrogate in hex escape");
  }
  pos_ += 2;
  TOVRIN_ASSIGN_OR_RETURN(std::uint16_t n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return error("lone leading surrogate in hex escape");
  }
  // Each half supplies ten bits. For D83D and DE00 these are 0x3D and 0x200, joined to 0xF600, and
  // adding 0x10000 gives U+1F600.
  const std::uint32_t cp = (((static_cast<std::uint32_t>(n1) - 0xD800) << 10) |
                            (static_cast<std::uint32_t>(n2) - 0xDC00)) +
                           0x10000;
  push_utf8(scratch_, cp);
  return ok_status();
}

// The opening quote must already be consumed. Without escapes the result points straight into the
// input; with one it points into scratch_, which the next string with an escape overwrites, so
// callers must use or copy it before then.
Result<std::string_view> Reader::parse_str() {
  const std::size_t len = in_.size();
  std::size_t start = pos_;
  bool copied = false;
  while (true) {
    while (pos_ < len) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == len) return error("EOF while parsing a string");
    const char c = in_[pos_];
    if (c == '"') {
      std::string_view text;
      if (copied) {
        scratch_.append(in_.data() + start, pos_ - start);
        text = scratch_;
      } else {
        text = in_.substr(start, pos_ - start);
      }
      ++pos_;
      if (!valid_utf8(text)) return error("invalid unicode code point");
      return text;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      // Copies the plain run before the backslash, then lets parse_escape append the decoded
      // character. Start is then moved behind the escape, so the next run begins there and no byte
      // is copied twice.
      scratch_.append(in_.data() + start, pos_ - start);
      ++pos_;
      TOVRIN_TRY(parse_escape());
      start = pos_;
      continue;
    }
    // The control byte is consumed first, so that error() reports its own column.
    ++pos_;
    return error(
        "control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Like parse_str, but only checks the syntax: escapes must be well-formed,
// the text itself is not decoded or validated.
Status Reader::skip_str() {
  // Leaves scratch_ alone, so a view returned earlier by parse_str stays usable.
  const std::size_t len = in_.size();
  while (true) {
    while (pos_ < len) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == len) return error("EOF while parsing a string");
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return ok_status();
    }
    if (c != '\\') {
      return error(
          "control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
    if (pos_ >= len) return error("EOF while parsing a string");
    switch (in_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        auto hex = decode_hex_escape();
        if (!hex.ok()) return std::move(hex).error();
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

}  // namespace tovrin::json
