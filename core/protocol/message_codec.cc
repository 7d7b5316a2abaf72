// SPDX-License-Identifier: Apache-2.0
#include "core/protocol/message_codec.h"

#include <iterator>

namespace tovrin::protocol::internal {

namespace {

// Reads tagged messages and name-valued enums from JSON and builds the texts of their errors.
// read_tagged makes the first pass over a header: it turns the tag into an index and keeps the
// other values as text in a HeldMessage, which build_variant later matches to fields, using the
// error builders at the end. Step and failure kinds go through read_named_variant, which turns a
// name into its index in a table. Those indexes are cast straight to the enums, so the order of a
// name table is part of its meaning.
std::string unknown_variant(std::string_view name,
                            const std::string_view* names, std::size_t count) {
  std::string m = "unknown variant `";
  m.append(name).append("`, expected ");
  // Two names are joined by "or": `nap` read as a step kind gives "unknown variant `nap`, expected
  // `run` or `sleep`". Other counts use the "one of" list.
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

// Returns count when nothing matches, so callers must test for that before using the result as an
// index.
std::size_t find_name(std::string_view name, const std::string_view* names,
                      std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  return count;
}

Result<std::size_t> read_tag(json::Reader& r, const std::string_view* names,
                             std::size_t count) {
  // Only peeks, so the string is still unread when read_unit_variant takes over.
  const int c = r.peek_token();
  // A string names the variant (an unknown name fails with the list of
  // names); the end of input fails as a missing value.
  if (c == '"' || c < 0) return r.read_unit_variant(names, count);
  return r.invalid_type("variant identifier");
}

}  // namespace

std::string struct_variant_length_name(std::string_view enum_name,
                                       std::string_view variant,
                                       std::size_t field_count) {
  std::string s = "struct variant ";
  s.append(enum_name).append("::").append(variant).append(" with ");
  s.append(std::to_string(field_count));
  s.append(field_count == 1 ? " element" : " elements");
  return s;
}

// Accepts "run" and {"run":null} alike and returns the same index for both. The caller's names
// must outlive only this call, as just the index is returned.
Result<std::size_t> read_named_variant(json::Reader& r,
                                       const std::string_view* names,
                                       std::size_t count) {
  const int c = r.peek_token();
  if (c == '"') {
    std::string name;
    TOVRIN_TRY(r.read_string(name));
    const std::size_t idx = find_name(name, names, count);
    if (idx == count) return r.error(unknown_variant(name, names, count));
    return idx;
  }
  if (c != '{') return r.invalid_type("string or map");
  constexpr std::string_view kSingleKey =
      "invalid value: map, expected map with a single key";
  TOVRIN_TRY(r.begin_object("string or map"));
  std::string_view key;
  TOVRIN_ASSIGN_OR_RETURN(bool any, r.next_key(key));
  if (!any) return r.error(kSingleKey);
  // Copied because key is filled again by the next next_key call, while the name is needed after
  // the object has closed.
  std::string name(key);
  TOVRIN_TRY(r.read_colon());
  std::string value;
  TOVRIN_TRY(r.read_raw_value(value));
  TOVRIN_ASSIGN_OR_RETURN(bool more, r.next_key(key));
  if (more) return r.error(kSingleKey);
  TOVRIN_TRY(r.end_object());
  // Looked up only once the object has been read, so {"x":null,"y":null} fails for its second key
  // and not for the unknown name. An unknown name in turn is reported before a wrong value.
  const std::size_t idx = find_name(name, names, count);
  if (idx == count) return r.error(unknown_variant(name, names, count));
  // The unit value: null, or an empty object (compact text "{}").
  if (value != "null" && value != "{}") {
    // A second reader over the held value lets the error describe what was found there. Its
    // positions are left out because they would count from the start of this fragment, not of the
    // header.
    json::Reader unit(value);
    unit.omit_positions();
    return unit.invalid_type("unit");
  }
  return idx;
}

Status WireCodec<storage::StepKind>::read(json::Reader& r,
                                          storage::StepKind& v) {
  TOVRIN_ASSIGN_OR_RETURN(std::size_t idx,
                          read_named_variant(r, kNames, std::size(kNames)));
  // "run" is index 0 and "sleep" index 1, so kNames has to follow the enumerators' values;
  // reordering either one would swap the kinds without any error.
  v = static_cast<storage::StepKind>(idx);
  return ok_status();
}

void WireCodec<storage::StepKind>::write(json::Writer& w,
                                         storage::StepKind v) {
  // The reverse of the cast in read: a value beyond the table would index past its end.
  w.string(kNames[static_cast<std::size_t>(v)]);
}

Status WireCodec<FailureKind>::read(json::Reader& r, FailureKind& v) {
  TOVRIN_ASSIGN_OR_RETURN(std::size_t idx,
                          read_named_variant(r, kNames, std::size(kNames)));
  v = static_cast<FailureKind>(idx);
  return ok_status();
}

void WireCodec<FailureKind>::write(json::Writer& w, FailureKind v) {
  // Written through failure_kind_name but read through kNames, so both must spell each kind alike
  // for a value to survive the round trip.
  w.string(failure_kind_name(v));
}

// Expects a fresh `out`, since entries and elements are appended and array_form is only ever set.
// The object {"free_slots":3,"type":"heartbeat"} gives variant 1 and the entry free_slots with
// text 3; the array ["heartbeat",3] gives variant 1 and the single element 3. After a failure
// `out` may be partly filled.
Status read_tagged(json::Reader& r, std::string_view expecting,
                   const std::string_view* names, std::size_t count,
                   HeldMessage& out) {
  const int c = r.peek_token();
  if (c < 0) return r.peek_error("EOF while parsing a value");
  if (c == '{') {
    TOVRIN_TRY(r.begin_object(expecting));
    bool have_tag = false;
    while (true) {
      std::string_view key;
      TOVRIN_ASSIGN_OR_RETURN(bool more, r.next_key(key));
      if (!more) break;
      if (key == "type") {
        // Only a repeated tag is caught here. Other repeated keys are all held, and build_variant
        // reports them if the variant has such a field.
        if (have_tag) return r.error("duplicate field `type`");
        TOVRIN_TRY(r.read_colon());
        TOVRIN_ASSIGN_OR_RETURN(out.variant, read_tag(r, names, count));
        have_tag = true;
        continue;
      }
      std::string held_key(key);
      TOVRIN_TRY(r.read_colon());
      std::string value;
      // Values are read whole (not skimmed) so that their nesting counts
      // toward the depth limit and their strings are checked.
      TOVRIN_TRY(r.read_raw_value(value));
      out.entries.emplace_back(std::move(held_key), std::move(value));
    }
    if (!have_tag) return r.error("missing field `type`");
    return r.end_object();
  }
  if (c == '[') {
    out.array_form = true;
    TOVRIN_TRY(r.begin_seq(expecting));
    TOVRIN_ASSIGN_OR_RETURN(bool any, r.next_element());
    if (!any) return r.error("missing field `type`");
    // The tag must come first in an array, because the later elements are matched to fields by
    // position alone.
    TOVRIN_ASSIGN_OR_RETURN(out.variant, read_tag(r, names, count));
    while (true) {
      TOVRIN_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      std::string value;
      TOVRIN_TRY(r.read_raw_value(value));
      out.elements.push_back(std::move(value));
    }
    return r.end_seq();
  }
  return r.invalid_type(expecting);
}

// Built without a reader, so the text carries no line or column, like the other errors of the
// second phase.
CoreError missing_field(std::string_view name) {
  return CoreError::json("missing field `" + std::string(name) + "`");
}

CoreError duplicate_field(std::string_view name) {
  return CoreError::json("duplicate field `" + std::string(name) + "`");
}

// The index is the position of the first field that may not be left out, with the tag not counted.
// It can exceed the number of elements given when fields marked kMayEnd were passed over before
// it.
CoreError too_short(std::size_t index, std::string_view length_name) {
  return CoreError::json("invalid length " + std::to_string(index) +
                         ", expected " + std::string(length_name));
}

// The length leaves out the tag: ["heartbeat",3,4] gives "invalid length 2, expected 1 element in
// sequence". build_variant reads the declared fields first, so an ill-typed element is reported
// before the surplus.
CoreError too_long(std::size_t length, std::size_t field_count) {
  return CoreError::json("invalid length " + std::to_string(length) +
                         ", expected " + std::to_string(field_count) +
                         (field_count == 1 ? " element in sequence"
                                           : " elements in sequence"));
}

}  // namespace tovrin::protocol::internal
