// SPDX-License-Identifier: Apache-2.0
// The reader's value layer: typed reads of the field kinds, arrays and
// objects with their separator rules and depth count, unit enum variants,
// generic values re-encoded as compact text, and the iterative skipper
// that discards the values of unknown keys without recursion.
#include <cstdint>
#include <limits>
#include <string>

#include "core/json/json.h"

namespace tovrin::json {

namespace {

// A string as messages show it: in double quotes, with quote, backslash
// and control characters escaped.
std::string debug_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto unicode = [&out](unsigned cp) {
    out.append("\\u{");
    if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
    out.push_back(kHex[cp & 0xF]);
    out.push_back('}');
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The cases with a short escape continue the outer loop; the rest break out to the tests below
    // the switch.
    switch (c) {
      case '\0':
        out.append("\\0");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      unicode(c);
    } else if (c == 0xC2 && i + 1 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      // U+0080..U+009F, the C1 controls.
      unicode(static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The wording depends on the count: none gives "there are no variants", one gives "expected `a`",
// two give "expected `a` or `b`", and more give "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name,
                            const std::string_view* names, std::size_t count) {
  std::string m = "unknown variant `";
  m.append(name).append("`, ");
  if (count == 0) return m.append("there are no variants");
  m.append("expected ");
  if (count == 1) return m.append("`").append(names[0]).append("`");
  if (count == 2) {
    return m.append("`")
        .append(names[0])
        .append("` or `")
        .append(names[1])
        .append("`");
  }
  m.append("one of ");
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) m.append(", ");
    m.append("`").append(names[i]).append("`");
  }
  return m;
}

// Takes an int so that the -1 skip_ws returns at the end of the input can be passed in and is
// simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- Shared pieces ----

Status Reader::enter_level() {
  // Must run before the opening bracket is consumed, because peek_error reports the byte at pos_.
  // The last unit is never handed out: a remaining depth of 1 already refuses another container. A
  // successful call is paired with leave_level when the container closes.
  if (remaining_depth_ <= 1) return peek_error("recursion limit exceeded");
  --remaining_depth_;
  return ok_status();
}

// Builds the "found" half of the message from the actual value, as in "invalid type: integer `5`,
// expected a boolean". Scalars are parsed in full, so the position reported is behind them, and if
// the value itself is malformed that error is returned instead. Arrays and objects are named by
// their opening byte, which stays unconsumed.
CoreError Reader::invalid_type(std::string_view expected) {
  const int c = skip_ws();
  std::string found;
  switch (c) {
    case 'n': {
      ++pos_;
      Status s = parse_ident("ull");
      if (!s.ok()) return std::move(s).error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      ++pos_;
      Status s = parse_ident(c == 't' ? "rue" : "alse");
      if (!s.ok()) return std::move(s).error();
      found = c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_str();
      if (!s.ok()) return std::move(s).error();
      found = "string " + debug_quoted(s.value());
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_error("expected value");
      // Taken before the sign is stepped over, since parse_number wants the whole lexeme.
      const std::size_t start = pos_;
      if (c == '-') ++pos_;
      auto n = parse_number(c == '-', start);
      if (!n.ok()) return std::move(n).error();
      found = describe(n.value());
      break;
    }
  }
  std::string m = "invalid type: ";
  m.append(found).append(", expected ").append(expected);
  return error(m);
}

// Reports at pos_ as it stands, whereas duplicate_field first moves on to the next token.
CoreError Reader::missing_field(std::string_view name) {
  std::string m = "missing field `";
  m.append(name).append("`");
  return error(m);
}

CoreError Reader::duplicate_field(std::string_view name) {
  std::string m = "duplicate field `";
  m.append(name).append("`");
  return container_error(m);
}

CoreError Reader::invalid_length(std::size_t index,
                                 std::string_view length_name) {
  // The array ended; its closing bracket is consumed before reporting.
  end_seq().ignore_error();
  // The length message is returned even if closing the array failed; the failure then affects only
  // the position.
  std::string m = "invalid length ";
  m.append(std::to_string(index)).append(", expected ").append(length_name);
  return error(m);
}

// Returns the index of the first match, or count when there is none, so callers must compare with
// count before using the result as an index.
std::size_t Reader::find_field(std::string_view key,
                               const std::string_view* names,
                               std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == key) return i;
  }
  return count;
}

// To be called after the top-level value: only whitespace may be left, and any other byte is an
// error.
Status Reader::finish() {
  if (skip_ws() >= 0) return peek_error("trailing characters");
  return ok_status();
}

// ---- Scalars ----

Result<Reader::Number> Reader::read_number(std::string_view expected) {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  // Whitespace has been skipped by now, so the lexeme begins exactly at the sign or first digit.
  const std::size_t start = pos_;
  if (c == '-') {
    ++pos_;
    return parse_number(true, start);
  }
  if (is_digit(c)) return parse_number(false, start);
  return invalid_type(expected);
}

// One bound per kind is enough, because a kU64 is never negative and a kI64 never positive; this
// holds for any min up to zero. For a u8, 256 fails against max and -1 against min, both as
// "invalid value".
Result<Reader::Number> Reader::read_integer(std::string_view expected,
                                            std::int64_t min,
                                            std::uint64_t max) {
  TOVRIN_ASSIGN_OR_RETURN(Number n, read_number(expected));
  bool in_range = false;
  switch (n.kind) {
    // The form decides, not the value: 1.0 and 1e2 are refused although they are whole. Integers
    // beyond the 64-bit ranges also arrive as kF64 and so are reported as a wrong type.
    case Number::Kind::kF64: {
      std::string m = "invalid type: ";
      m.append(describe(n)).append(", expected ").append(expected);
      return error(m);
    }
    case Number::Kind::kU64:
      in_range = n.u <= max;
      break;
    case Number::Kind::kI64:
      in_range = n.i >= min;
      break;
  }
  if (!in_range) {
    std::string m = "invalid value: ";
    m.append(describe(n)).append(", expected ").append(expected);
    return error(m);
  }
  return n;
}

Status Reader::read_i32(std::int32_t& out) {
  TOVRIN_ASSIGN_OR_RETURN(
      Number n, read_integer("i32", std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max()));
  // The range check has already run, so neither cast can lose bits.
  out = n.kind == Number::Kind::kU64 ? static_cast<std::int32_t>(n.u)
                                     : static_cast<std::int32_t>(n.i);
  return ok_status();
}

Status Reader::read_i64(std::int64_t& out) {
  TOVRIN_ASSIGN_OR_RETURN(
      Number n, read_integer("i64", std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max()));
  out = n.kind == Number::Kind::kU64 ? static_cast<std::int64_t>(n.u) : n.i;
  return ok_status();
}

Status Reader::read_u32(std::uint32_t& out) {
  TOVRIN_ASSIGN_OR_RETURN(
      Number n,
      read_integer("u32", 0, std::numeric_limits<std::uint32_t>::max()));
  // With a minimum of 0, the one kI64 that gets through is -0, hence the constant. The other
  // unsigned reads rely on the same fact.
  out = n.kind == Number::Kind::kU64 ? static_cast<std::uint32_t>(n.u) : 0;
  return ok_status();
}

Status Reader::read_u64(std::uint64_t& out) {
  TOVRIN_ASSIGN_OR_RETURN(
      Number n,
      read_integer("u64", 0, std::numeric_limits<std::uint64_t>::max()));
  out = n.kind == Number::Kind::kU64 ? n.u : 0;
  return ok_status();
}

// Uses the full 64-bit range on every platform and differs from read_u64 only in the type name
// shown in messages.
Status Reader::read_usize(std::uint64_t& out) {
  TOVRIN_ASSIGN_OR_RETURN(
      Number n,
      read_integer("usize", 0, std::numeric_limits<std::uint64_t>::max()));
  out = n.kind == Number::Kind::kU64 ? n.u : 0;
  return ok_status();
}

Status Reader::read_u8(std::uint8_t& out) {
  TOVRIN_ASSIGN_OR_RETURN(
      Number n,
      read_integer("u8", 0, std::numeric_limits<std::uint8_t>::max()));
  out = n.kind == Number::Kind::kU64 ? static_cast<std::uint8_t>(n.u) : 0;
  return ok_status();
}

// Accepts every number form. Integers above 2^53 may be rounded: 9007199254740993 has no exact
// double.
Status Reader::read_f64(double& out) {
  TOVRIN_ASSIGN_OR_RETURN(Number n, read_number("f64"));
  switch (n.kind) {
    case Number::Kind::kU64:
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::kI64:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::kF64:
      out = n.f;
      break;
  }
  return ok_status();
}

Status Reader::read_bool(bool& out) {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c == 't' || c == 'f') {
    ++pos_;
    TOVRIN_TRY(parse_ident(c == 't' ? "rue" : "alse"));
    // Set only once the whole word has matched, so a failed read leaves out as it was.
    out = c == 't';
    return ok_status();
  }
  return invalid_type("a boolean");
}

Status Reader::read_string(std::string& out, std::string_view expected) {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '"') return invalid_type(expected);
  ++pos_;
  TOVRIN_ASSIGN_OR_RETURN(std::string_view s, parse_str());
  // Copied at once, since the view may lie in scratch_, which a later string can overwrite.
  out.assign(s.data(), s.size());
  return ok_status();
}

Status Reader::read_bytes(Bytes& out) {
  // If a later step fails, out keeps the bytes taken up to that point.
  out.clear();
  TOVRIN_TRY(begin_seq("a sequence"));
  // A payload of many megabytes is read here: the array as this writer
  // puts it (values 0..255 in plain digits, a comma and nothing else
  // between them) takes a short loop; anything else (whitespace, another
  // number form, an error) goes the general way from where it stands.
  // pos_ moves only past a value taken, onto the comma or bracket after it.
  const std::size_t end = in_.size();
  for (std::size_t p = pos_;;) {
    std::size_t q = p;
    unsigned value = 0;
    // Reading stops after four digits, enough to tell that a number is too long and few enough
    // that value can't overflow.
    while (q < end && q - p < 4 && in_[q] >= '0' && in_[q] <= '9') {
      value = value * 10 + static_cast<unsigned>(in_[q] - '0');
      ++q;
    }
    const std::size_t digits = q - p;
    // Whatever is refused here is left unconsumed, so the loop below reports the error or accepts
    // the other form. A leading zero such as 07 is one such case, as is an empty array, which
    // shows no digits.
    if (digits == 0 || digits > 3 || value > 255 ||
        (digits > 1 && in_[p] == '0') || q >= end ||
        (in_[q] != ',' && in_[q] != ']')) {
      break;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    // In "[1, 2]" the 1 is taken and pos_ rests on the comma; the space then ends this loop. Next,
    // next_element finds a digit before pos_, so it knows that a comma is due, consumes it, and
    // read_u8 reads the 2.
    pos_ = q;
    if (in_[q] == ']') break;
    p = q + 1;
  }
  while (true) {
    TOVRIN_ASSIGN_OR_RETURN(bool more, next_element());
    if (!more) break;
    std::uint8_t b = 0;
    TOVRIN_TRY(read_u8(b));
    out.push_back(b);
  }
  return end_seq();
}

// On false only whitespace has been consumed, so the caller can go on to read the value. The end
// of the input also gives false and is left for that read to report.
Result<bool> Reader::read_null_if_present() {
  if (skip_ws() != 'n') return false;
  ++pos_;
  TOVRIN_TRY(parse_ident("ull"));
  return true;
}

// ---- Arrays ----
// Whether an element or key is the first of its container follows from
// the byte just read: only the opening bracket or brace ends in '[' / '{',
// since no complete value does.

Status Reader::begin_seq(std::string_view expected) {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '[') return invalid_type(expected);
  TOVRIN_TRY(enter_level());
  // pos_ must stay directly behind the bracket until next_element is called. If whitespace were
  // skipped in between, the first element would be taken for a later one and a comma demanded.
  ++pos_;
  return ok_status();
}

Result<bool> Reader::next_element() {
  // Must be worked out before skip_ws moves pos_ away from the bracket.
  const bool first = pos_ > 0 && in_[pos_ - 1] == '[';
  int c = skip_ws();
  // The closing bracket is left for end_seq, which also gives back the depth level.
  if (c == ']') return false;
  if (c < 0) return peek_error("EOF while parsing a list");
  if (!first) {
    if (c != ',') return peek_error("expected `,` or `]`");
    ++pos_;
    c = skip_ws();
  }
  // Only reachable after a comma, as in "[1,]", because a bracket without one has already returned
  // above.
  if (c == ']') return peek_error("trailing comma");
  if (c < 0) return peek_error("EOF while parsing a value");
  return true;
}

// Also serves callers that stop before the array is exhausted: a comma still waiting here means
// extra elements, or a trailing comma if the bracket follows it.
Status Reader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    ++pos_;
    leave_level();
    return ok_status();
  }
  if (c < 0) return peek_error("EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    c = skip_ws();
    return peek_error(c == ']' ? "trailing comma" : "trailing characters");
  }
  return peek_error("trailing characters");
}

// ---- Objects ----

Status Reader::begin_object(std::string_view expected) {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '{') return invalid_type(expected);
  TOVRIN_TRY(enter_level());
  ++pos_;
  return ok_status();
}

// On true, pos_ is behind the key's closing quote and the caller must call read_colon before
// reading the value. The key has the lifetime of a parse_str result, so it should be matched or
// copied before another string is read.
Result<bool> Reader::next_key(std::string_view& key) {
  const bool first = pos_ > 0 && in_[pos_ - 1] == '{';
  int c = skip_ws();
  if (c == '}') return false;
  if (c < 0) return peek_error("EOF while parsing an object");
  if (!first) {
    if (c != ',') return peek_error("expected `,` or `}`");
    ++pos_;
    c = skip_ws();
  }
  if (c == '"') {
    ++pos_;
    TOVRIN_ASSIGN_OR_RETURN(key, parse_str());
    return true;
  }
  // A brace gets this far only after a comma, as in {"a":1,}.
  if (c == '}') return peek_error("trailing comma");
  if (c < 0) return peek_error("EOF while parsing a value");
  return peek_error("key must be a string");
}

Status Reader::read_colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return ok_status();
  }
  if (c < 0) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

Status Reader::end_object() {
  const int c = skip_ws();
  if (c == '}') {
    ++pos_;
    leave_level();
    return ok_status();
  }
  if (c < 0) return peek_error("EOF while parsing an object");
  // Unlike end_seq, this doesn't look behind the comma, so a further key is reported as a trailing
  // comma too.
  if (c == ',') return peek_error("trailing comma");
  return peek_error("trailing characters");
}

// ---- Unit enums ----

Status Reader::read_unit_value(bool accept_empty_object) {
  const int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c == 'n') {
    ++pos_;
    return parse_ident("ull");
  }
  if (c == '{' && accept_empty_object) {
    // Remembered so that a non-empty object can be rewound to its brace. The level is given back
    // as well, and invalid_type then sees the brace and reports a map.
    const std::size_t at = pos_;
    TOVRIN_TRY(enter_level());
    ++pos_;
    if (skip_ws() == '}') {
      ++pos_;
      leave_level();
      return ok_status();
    }
    leave_level();
    pos_ = at;
  }
  return invalid_type("unit");
}

// Accepts either "name" or an object with that single key and a unit value, such as {"name":null}.
// The result is an index into names, so the order of that table matters to the caller.
Result<std::size_t> Reader::read_unit_variant(const std::string_view* names,
                                              std::size_t count,
                                              bool accept_empty_object) {
  int c = skip_ws();
  if (c == '"') {
    ++pos_;
    TOVRIN_ASSIGN_OR_RETURN(std::string_view name, parse_str());
    std::size_t idx = find_field(name, names, count);
    if (idx == count) return error(unknown_variant(name, names, count));
    return idx;
  }
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '{') return peek_error("expected value");
  TOVRIN_TRY(enter_level());
  ++pos_;
  c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing a value");
  if (c != '"') return invalid_type("variant identifier");
  ++pos_;
  TOVRIN_ASSIGN_OR_RETURN(std::string_view name, parse_str());
  const std::size_t idx = find_field(name, names, count);
  // Checked before the colon and value are read, so an unknown name is reported ahead of any fault
  // behind it.
  if (idx == count) return error(unknown_variant(name, names, count));
  TOVRIN_TRY(read_colon());
  TOVRIN_TRY(read_unit_value(accept_empty_object));
  // Exactly one entry is allowed: a comma here is an error, even if a valid entry follows.
  c = skip_ws();
  if (c == '}') {
    ++pos_;
    leave_level();
    return idx;
  }
  if (c < 0) return error("EOF while parsing an object");
  return error("expected value");
}

// ---- Generic values ----

Status Reader::read_raw_value(std::string& out_json) {
  // Cleared here and not in read_any, which calls itself and must append to what is already there.
  out_json.clear();
  return read_any(out_json);
}

// Whitespace between tokens is dropped, and duplicate keys are kept in order: { "a" : [1, 2.50] }
// becomes {"a":[1,2.50]}. It recurses once per level, bounded by the depth count that begin_seq
// and begin_object keep. On failure out is left with partial text.
Status Reader::read_any(std::string& out) {
  const int c = skip_ws();
  switch (c) {
    case -1:
      return peek_error("EOF while parsing a value");
    case 'n':
      ++pos_;
      TOVRIN_TRY(parse_ident("ull"));
      out.append("null");
      return ok_status();
    case 't':
      ++pos_;
      TOVRIN_TRY(parse_ident("rue"));
      out.append("true");
      return ok_status();
    case 'f':
      ++pos_;
      TOVRIN_TRY(parse_ident("alse"));
      out.append("false");
      return ok_status();
    case '"': {
      ++pos_;
      TOVRIN_ASSIGN_OR_RETURN(std::string_view s, parse_str());
      append_quoted(out, s);
      return ok_status();
    }
    case '[': {
      TOVRIN_TRY(begin_seq("any value"));
      out.push_back('[');
      bool first = true;
      while (true) {
        TOVRIN_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) break;
        if (!first) out.push_back(',');
        first = false;
        TOVRIN_TRY(read_any(out));
      }
      TOVRIN_TRY(end_seq());
      out.push_back(']');
      return ok_status();
    }
    case '{': {
      TOVRIN_TRY(begin_object("any value"));
      out.push_back('{');
      bool first = true;
      while (true) {
        std::string_view key;
        TOVRIN_ASSIGN_OR_RETURN(bool more, next_key(key));
        if (!more) break;
        if (!first) out.push_back(',');
        first = false;
        // The key must be written before read_any runs, because strings inside the value may reuse
        // the scratch_ it can point into.
        append_quoted(out, key);
        out.push_back(':');
        TOVRIN_TRY(read_colon());
        TOVRIN_TRY(read_any(out));
      }
      TOVRIN_TRY(end_object());
      out.push_back('}');
      return ok_status();
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) return peek_error("expected value");
  // Numbers are checked, then kept exactly as written.
  const std::size_t start = pos_;
  if (c == '-') ++pos_;
  // Parsed only for its checks, so a number too large for a double fails here too. Copying the
  // lexeme keeps 2.50 and very long integers from being changed by a round trip.
  TOVRIN_ASSIGN_OR_RETURN(Number n, parse_number(c == '-', start));
  (void)n;
  out.append(in_.substr(start, pos_ - start));
  return ok_status();
}

// ---- Skipping ----

Status Reader::skip_key() {
  // Consumes the key and its colon together, so that skip_value is always at the start of a value
  // when its loop comes round.
  int c = skip_ws();
  if (c < 0) return peek_error("EOF while parsing an object");
  if (c != '"') return peek_error("key must be a string");
  ++pos_;
  TOVRIN_TRY(skip_str());
  c = skip_ws();
  if (c == ':') {
    ++pos_;
    return ok_status();
  }
  if (c < 0) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

// Each round reads one scalar, empty container or opening bracket, then closes whatever ended with
// it. In [1,{"a":2}] the 1 is followed by a comma, the brace is pushed and its key skipped, and
// after the 2 both containers are popped in one go. The depth count is not touched, so the
// recursion limit doesn't apply here.
Status Reader::skip_value() {
  // Open containers, innermost last: the only state, so depth costs heap
  // bytes rather than stack frames.
  std::string open;
  while (true) {
    const int c = skip_ws();
    bool complete = true;
    switch (c) {
      case -1:
        return peek_error("EOF while parsing a value");
      case 'n':
        ++pos_;
        TOVRIN_TRY(parse_ident("ull"));
        break;
      case 't':
        ++pos_;
        TOVRIN_TRY(parse_ident("rue"));
        break;
      case 'f':
        ++pos_;
        TOVRIN_TRY(parse_ident("alse"));
        break;
      case '"':
        ++pos_;
        TOVRIN_TRY(skip_str());
        break;
      case '[':
      case '{': {
        ++pos_;
        const int d = skip_ws();
        if (d < 0) {
          return peek_error(c == '[' ? "EOF while parsing a list"
                                     : "EOF while parsing an object");
        }
        // An empty container is complete at once and is never pushed, so open holds only
        // containers with at least one entry begun.
        if (d == (c == '[' ? ']' : '}')) {
          ++pos_;
          break;
        }
        open.push_back(static_cast<char>(c));
        if (c == '{') TOVRIN_TRY(skip_key());
        // The container's first value comes next, so the closing step below must be passed over.
        complete = false;
        break;
      }
      default:
        if (c != '-' && !is_digit(c)) return peek_error("expected value");
        if (c == '-') ++pos_;
        TOVRIN_TRY(skip_number());
        break;
    }
    if (!complete) continue;
    // A value ended: close containers until one goes on with a comma.
    bool more = false;
    while (!open.empty() && !more) {
      const bool list = open.back() == '[';
      const int d = skip_ws();
      if (d < 0) {
        return peek_error(list ? "EOF while parsing a list"
                               : "EOF while parsing an object");
      }
      // A bracket right after the comma isn't caught here: for a list the next round reports
      // "expected value", for an object skip_key reports that the key must be a string.
      if (d == ',') {
        ++pos_;
        if (!list) TOVRIN_TRY(skip_key());
        more = true;
      } else if (d == (list ? ']' : '}')) {
        ++pos_;
        // The container just closed is itself a finished value, so the loop goes on to look at
        // what follows it in its parent.
        open.pop_back();
      } else {
        return peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
      }
    }
    // No container is left open, so the whole value is done and pos_ stands directly behind it.
    if (!more) return ok_status();
  }
}

}  // namespace tovrin::json
