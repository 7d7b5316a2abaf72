// SPDX-License-Identifier: Apache-2.0
// The strict JSON reader and compact writer behind every record form and
// protocol header. Records are described once, by a RecordDesc listing their
// fields in declared order; encode() and decode() walk that description.
//
// Design
//   The reader is a streaming, single-pass parser over a byte buffer, so an
//   error is reported where it is met, with " at line L column C" appended.
//   Entering a 128th nested array or object fails with "recursion limit
//   exceeded"; values of skipped keys are skimmed without recursion, so no
//   input can exhaust the stack. The writer emits compact JSON with fields in
//   declared order and no field ever left out.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tovrin {

using Bytes = std::vector<std::uint8_t>;

namespace json {

class Reader;
class Writer;

// Per-type codec. Specialisations exist for std::string, std::int32_t,
// std::int64_t, std::uint32_t, std::uint64_t, double, bool, Bytes,
// std::optional<T>, std::vector<T> (a JSON array of T), every unit enum that
// specialises EnumNames, and every record that specialises RecordTraits.
// read() leaves `out` unspecified on error; callers discard it.
template <class T, class Enable = void>
struct Codec;

// Unit enumerations: specialise with the variant names in declaration
// order; the enum's underlying values must be 0..N-1 in that order.
//   template <> struct EnumNames<JobStatus> {
//     static constexpr std::string_view kNames[] = {"Pending", ...};
//   };
template <class E>
struct EnumNames;

enum class Presence : std::uint8_t {
  kRequired,   // missing -> "missing field `{}`"
  kOptional,   // missing -> absent (member is std::optional)
  kDefaulted,  // missing -> keeps the value the record was built with
};

template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  Status (*read)(Reader&, R&);
  void (*write)(Writer&, const R&);
  // Makes the member absent (kOptional fields missing from an object);
  // null for members that are not std::optional.
  void (*reset)(R&) = nullptr;
};

template <class R>
struct RecordDesc {
  std::string_view name;         // "struct Job"
  std::string_view length_name;  // "struct Job with 25 elements"
  std::vector<Field<R>> fields;  // declared order
};

// Records: specialise with a function returning the (static) description.
//   template <> struct RecordTraits<Job> {
//     static const RecordDesc<Job>& desc();
//   };
template <class R>
struct RecordTraits;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Unit enums whose object form also takes an empty object as the unit
// value ({"permanent":{}}) opt in with
//   static constexpr bool kAcceptEmptyObject = true;
template <class E, class = void>
struct AcceptsEmptyObject : std::false_type {};
template <class E>
struct AcceptsEmptyObject<
    E, std::void_t<decltype(EnumNames<E>::kAcceptEmptyObject)>>
    : std::bool_constant<EnumNames<E>::kAcceptEmptyObject> {};

template <class T>
struct ResetFor {
  template <auto Member, class R>
  static constexpr void (*fn())(R&) {
    return nullptr;
  }
};
template <class T>
struct ResetFor<std::optional<T>> {
  template <auto Member, class R>
  static constexpr void (*fn())(R&) {
    return [](R& rec) { (rec.*Member).reset(); };
  }
};

// field<&R::member>("name"): a field whose kind follows the member's type.
// std::optional members are kOptional; others kRequired unless `presence`
// says kDefaulted.
template <auto Member, class R, class T>
constexpr Field<R> field_impl(T R::*, std::string_view name,
                              Presence presence) {
  return Field<R>{
      name,
      IsOptional<T>::value ? Presence::kOptional : presence,
      [](Reader& r, R& rec) -> Status {
        return Codec<T>::read(r, rec.*Member);
      },
      [](Writer& w, const R& rec) { Codec<T>::write(w, rec.*Member); },
      ResetFor<T>::template fn<Member, R>(),
  };
}

template <auto Member>
constexpr auto field(std::string_view name,
                     Presence presence = Presence::kRequired) {
  return field_impl<Member>(Member, name, presence);
}

// Compact writer into an owned string. Cannot fail.
class Writer {
 public:
  void begin_object() {
    out_.push_back('{');
    first_ = true;
  }
  void end_object() {
    out_.push_back('}');
    first_ = false;
  }
  void begin_array() {
    out_.push_back('[');
    first_ = true;
  }
  void end_array() {
    out_.push_back(']');
    first_ = false;
  }
  // Writes the separating comma when needed, then "name":.
  void key(std::string_view name);
  // Writes the separating comma before an array element.
  void element();
  void string(std::string_view s);
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void float64(double v);  // shortest round-trip form; non-finite as null
  void boolean(bool v);
  void null();
  // Appends already-encoded JSON text as one value.
  void raw(std::string_view json_text);
  // The array of the byte values 0..255 of `v`, sized once (a payload can
  // be hundreds of megabytes).
  void byte_array(const std::vector<std::uint8_t>& v);

  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
  bool first_ = true;
};

// Formats a double the way both the writer and the error texts show it:
// shortest round-trip digits, "1.0" for integral values, exponent form
// ("1e300", "1.5e-7") outside the plain range.
std::string format_float(double v);

// Writes `s` as a JSON string with the project's escaping rules.
void append_quoted(std::string& out, std::string_view s);

// Streaming reader over one document. Positions count lines from 1 and
// columns in bytes from the start of the line.
//
// Errors carry the position the reader had reached: syntax errors found
// while looking at a byte name that byte (peek_error), semantic errors
// (invalid type or value, unknown variant, missing or duplicate field) name
// the position right after the offending value or key (error). After any
// error the reader is spent and must be discarded.
class Reader {
 public:
  explicit Reader(std::string_view input);

  // ---- Typed reads (each skips leading whitespace) ----
  Status read_string(std::string& out, std::string_view expected = "a string");
  Status read_i32(std::int32_t& out);
  Status read_i64(std::int64_t& out);
  Status read_u32(std::uint32_t& out);
  Status read_u64(std::uint64_t& out);
  // A byte count: read_u64 with "usize" as the expected type in its errors.
  Status read_usize(std::uint64_t& out);
  Status read_u8(std::uint8_t& out);
  Status read_f64(double& out);
  Status read_bool(bool& out);
  Status read_bytes(Bytes& out);
  // True when the next value is the literal null (which is consumed).
  Result<bool> read_null_if_present();
  // Reads a unit enum variant by name; `names` in declaration order. The
  // object form {"Name":null} counts one nesting level; with
  // `accept_empty_object` its value may also be {}.
  Result<std::size_t> read_unit_variant(const std::string_view* names,
                                        std::size_t count,
                                        bool accept_empty_object = false);
  // Reads any JSON value and returns it re-encoded in compact form
  // (object key order and repeated keys kept, numbers as written, strings
  // re-escaped). Nesting counts toward the depth limit.
  Status read_raw_value(std::string& out_json);
  // Reads and discards one value (no depth limit, no recursion). The value
  // must still be well-formed; strings are not checked for UTF-8.
  Status skip_value();

  // ---- Arrays ----
  // begin_seq consumes '[' (counting one nesting level) or fails with
  // invalid type, expecting `expected`; next_element reports whether
  // another element follows (consuming the comma); end_seq consumes ']'.
  // next_element must be called right after begin_seq or right after the
  // previous element was read.
  Status begin_seq(std::string_view expected);
  Result<bool> next_element();
  Status end_seq();

  // ---- Objects ----
  // Same pattern: begin_object consumes '{'; next_key reads the next key
  // (false at the closing brace, which stays unread) into `key`, a view
  // valid until the next read; read_colon consumes ':' before the value;
  // end_object consumes '}'.
  Status begin_object(std::string_view expected);
  Result<bool> next_key(std::string_view& key);
  Status read_colon();
  Status end_object();

  // ---- Records ----
  template <class R>
  Status read_record(R& out, const RecordDesc<R>& desc);

  // Fails unless only whitespace remains ("trailing characters").
  Status finish();

  // Next byte after skipping whitespace (not consumed), or -1 at the end.
  int peek_token();
  std::size_t position() const { return pos_; }

  // Errors leave out " at line L column C". For values re-read from text
  // that read_raw_value stored: the caller reports the bare message at its
  // own reader's position, e.g. outer.error(inner_error.detail()).
  void omit_positions() { positions_ = false; }

  // ---- Errors ----
  // An error at the reader's current position.
  CoreError error(std::string_view message) const;
  // An error at the position of the next (peeked) byte.
  CoreError peek_error(std::string_view message) const;
  // An error found by a container's reader after a key or at its end:
  // skips whitespace, then reports at the current position.
  CoreError container_error(std::string_view message);
  // "invalid type: <found>, expected <expected>" for the value that starts
  // at the next byte; consumes that value to describe it (arrays and
  // objects are not consumed).
  CoreError invalid_type(std::string_view expected);

 private:
  struct Number {
    enum class Kind : std::uint8_t { kU64, kI64, kF64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  int skip_ws();
  Status parse_ident(std::string_view rest);
  // Reads a number whose sign (if any) was consumed; `start` is the index
  // of its first byte. In skip mode only the syntax is checked.
  Result<Number> parse_number(bool negative, std::size_t start);
  Status skip_number();
  Status lex_number(bool skipping, bool& is_float, bool& overflow,
                    std::uint64_t& significand);
  Result<Number> read_number(std::string_view expected);
  // A JSON integer within [min, max]; floats fail as invalid types and
  // integers outside the range as invalid values, expecting `expected`.
  Result<Number> read_integer(std::string_view expected, std::int64_t min,
                              std::uint64_t max);
  static std::string describe(const Number& n);
  // After the opening quote: the decoded text, valid until the next read.
  Result<std::string_view> parse_str();
  Status skip_str();
  Status skip_key();
  Status parse_escape();
  Result<std::uint16_t> decode_hex_escape();
  Status enter_level();
  void leave_level() { ++remaining_depth_; }
  Status read_any(std::string& out);
  Status read_unit_value(bool accept_empty_object);
  CoreError error_at(std::size_t index, std::string_view message) const;
  CoreError missing_field(std::string_view name);
  CoreError duplicate_field(std::string_view name);
  CoreError invalid_length(std::size_t index, std::string_view length_name);
  static std::size_t find_field(std::string_view key,
                                const std::string_view* names,
                                std::size_t count);

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool positions_ = true;
  std::string scratch_;
};

template <class R>
Status Reader::read_record(R& out, const RecordDesc<R>& desc) {
  const auto& fields = desc.fields;
  int c = peek_token();
  if (c == '[') {
    TOVRIN_TRY(begin_seq(desc.name));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      TOVRIN_ASSIGN_OR_RETURN(bool more, next_element());
      if (!more) {
        if (fields[i].presence == Presence::kDefaulted) continue;
        return invalid_length(i, desc.length_name);
      }
      TOVRIN_TRY(fields[i].read(*this, out));
    }
    return end_seq();
  }
  if (c != '{') {
    if (c < 0) return peek_error("EOF while parsing a value");
    return invalid_type(desc.name);
  }
  TOVRIN_TRY(begin_object(desc.name));
  // Records stay well under 64 fields; larger ones use the vector.
  std::uint64_t seen_bits = 0;
  std::vector<bool> seen_big;
  const bool big = fields.size() > 64;
  if (big) seen_big.assign(fields.size(), false);
  while (true) {
    std::string_view key;
    TOVRIN_ASSIGN_OR_RETURN(bool more, next_key(key));
    if (!more) break;
    std::size_t idx = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) {
        idx = i;
        break;
      }
    }
    if (idx == fields.size()) {
      TOVRIN_TRY(read_colon());
      TOVRIN_TRY(skip_value());
      continue;
    }
    bool was_seen = big ? bool(seen_big[idx]) : ((seen_bits >> idx) & 1u) != 0;
    if (was_seen) return duplicate_field(fields[idx].name);
    if (big) {
      seen_big[idx] = true;
    } else {
      seen_bits |= std::uint64_t{1} << idx;
    }
    TOVRIN_TRY(read_colon());
    TOVRIN_TRY(fields[idx].read(*this, out));
  }
  TOVRIN_TRY(end_object());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool was_seen = big ? bool(seen_big[i]) : ((seen_bits >> i) & 1u) != 0;
    if (was_seen) continue;
    switch (fields[i].presence) {
      case Presence::kOptional:
        if (fields[i].reset != nullptr) fields[i].reset(out);
        break;
      case Presence::kDefaulted:
        break;
      case Presence::kRequired:
        return missing_field(fields[i].name);
    }
  }
  return ok_status();
}

// ---- Codecs of the value kinds ----

template <>
struct Codec<std::string> {
  static Status read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};
template <>
struct Codec<std::int32_t> {
  static Status read(Reader& r, std::int32_t& v) { return r.read_i32(v); }
  static void write(Writer& w, std::int32_t v) { w.int64(v); }
};
template <>
struct Codec<std::int64_t> {
  static Status read(Reader& r, std::int64_t& v) { return r.read_i64(v); }
  static void write(Writer& w, std::int64_t v) { w.int64(v); }
};
template <>
struct Codec<std::uint32_t> {
  static Status read(Reader& r, std::uint32_t& v) { return r.read_u32(v); }
  static void write(Writer& w, std::uint32_t v) { w.uint64(v); }
};
template <>
struct Codec<std::uint64_t> {
  static Status read(Reader& r, std::uint64_t& v) { return r.read_u64(v); }
  static void write(Writer& w, std::uint64_t v) { w.uint64(v); }
};
template <>
struct Codec<double> {
  static Status read(Reader& r, double& v) { return r.read_f64(v); }
  static void write(Writer& w, double v) { w.float64(v); }
};
template <>
struct Codec<bool> {
  static Status read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};
template <>
struct Codec<Bytes> {
  static Status read(Reader& r, Bytes& v) { return r.read_bytes(v); }
  static void write(Writer& w, const Bytes& v);
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Reader& r, std::optional<T>& v) {
    auto null = r.read_null_if_present();
    if (!null.ok()) return std::move(null).error();
    if (null.value()) {
      v.reset();
      return ok_status();
    }
    T inner{};
    TOVRIN_TRY(Codec<T>::read(r, inner));
    v = std::move(inner);
    return ok_status();
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>,
             std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static Status read(Reader& r, std::vector<T>& v) {
    v.clear();
    TOVRIN_TRY(r.begin_seq("a sequence"));
    while (true) {
      auto more = r.next_element();
      if (!more.ok()) return std::move(more).error();
      if (!more.value()) break;
      T item{};
      TOVRIN_TRY(Codec<T>::read(r, item));
      v.push_back(std::move(item));
    }
    return r.end_seq();
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) {
      w.element();
      Codec<T>::write(w, item);
    }
    w.end_array();
  }
};

// Selected by constraints rather than std::void_t: clang takes two partial
// specialisations that differ only inside std::void_t for redefinitions of
// one another.
template <class E>
  requires requires { EnumNames<E>::kNames; }
struct Codec<E> {
  static constexpr std::size_t kCount = std::size(EnumNames<E>::kNames);
  static Status read(Reader& r, E& v) {
    auto idx = r.read_unit_variant(EnumNames<E>::kNames, kCount,
                                   AcceptsEmptyObject<E>::value);
    if (!idx.ok()) return std::move(idx).error();
    v = static_cast<E>(idx.value());
    return ok_status();
  }
  static void write(Writer& w, E v) {
    w.string(EnumNames<E>::kNames[static_cast<std::size_t>(v)]);
  }
};

template <class R>
  requires requires { RecordTraits<R>::desc(); }
struct Codec<R> {
  static Status read(Reader& r, R& v) {
    return r.read_record(v, RecordTraits<R>::desc());
  }
  static void write(Writer& w, const R& v) {
    const auto& desc = RecordTraits<R>::desc();
    w.begin_object();
    for (const auto& f : desc.fields) {
      w.key(f.name);
      f.write(w, v);
    }
    w.end_object();
  }
};

// ---- Whole documents ----

template <class T>
std::string encode(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

// Decodes one document; whitespace may surround it, nothing else may follow.
// On error returns the json CoreError ("json error: <message> at line L
// column C"); no partial value survives.
template <class T>
Result<T> decode(std::string_view text) {
  Reader r(text);
  T value{};
  Status s = Codec<T>::read(r, value);
  if (!s.ok()) return std::move(s).error();
  Status end = r.finish();
  if (!end.ok()) return std::move(end).error();
  return value;
}

}  // namespace json
}  // namespace tovrin
