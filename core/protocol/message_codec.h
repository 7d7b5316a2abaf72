// SPDX-License-Identifier: Apache-2.0
// Internal: the codec both message directions share. A message is a tagged
// union whose tag is the header key "type"; each variant is described once
// by a VariantDesc (its wire name and fields in declared order), and the
// encoder and the two-phase decoder walk that description.
//
// Design
//   Decoding runs in two phases, so that errors come in a fixed order and
//   carry a position only where the JSON text itself is at fault:
//   1. read_tagged() reads the whole value: object form ({"type":..., ...}
//      with the tag anywhere) or array form (["name", field, ...]). It
//      resolves the tag and holds every other entry as compact JSON text.
//      Syntax, tag and depth errors end in " at line L column C".
//   2. build_variant() reads the held entries into the variant's struct:
//      missing, duplicate and ill-typed fields and array lengths. Held text
//      is re-read without positions, so these errors carry none.
//   Only then does the caller check for trailing characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "core/result.h"
#include "core/storage/step_store.h"

namespace tovrin::protocol::internal {

// Field rules, combined with |.
enum FieldRule : unsigned {
  kRequired = 0,
  // Missing from an object: keeps the value the struct was built with (an
  // empty list, false); null is refused. std::optional members need no
  // rule: missing or null reads as absent.
  kDefault = 1,
  // The array form may end before this field.
  kMayEnd = 2,
  // The encoder leaves the key out when the optional member is absent
  // (otherwise an absent member is written as null).
  kOmitAbsent = 4,
};

template <class M>
struct MessageField {
  std::string_view name;
  unsigned rules;
  bool optional;  // std::optional member: missing or null is absent
  Status (*read)(json::Reader&, M&);
  void (*write)(json::Writer&, const M&);
  bool (*absent)(const M&);  // null unless `optional`
};

template <class M>
struct VariantDesc {
  std::string_view wire_name;
  // "struct variant ExecutorMessage::Heartbeat with 1 element"
  std::string length_name;
  std::vector<MessageField<M>> fields;
};

// "struct variant {enum_name}::{variant} with {k} element(s)".
std::string struct_variant_length_name(std::string_view enum_name,
                                       std::string_view variant,
                                       std::size_t field_count);

// The description of one variant of the message enum `Enum`: its wire name
// (Enum::kWireNames[index]) and its fields in order.
template <class Enum, class T>
VariantDesc<T> describe_variant(std::string_view enum_name, std::size_t index,
                                std::string_view variant,
                                std::vector<MessageField<T>> fields) {
  VariantDesc<T> d;
  d.wire_name = Enum::kWireNames[index];
  d.length_name = struct_variant_length_name(enum_name, variant, fields.size());
  d.fields = std::move(fields);
  return d;
}

// A variant name spelled as an enum's value, or an object with that one key
// whose value is null or {}: the rules of the step kind and the failure
// class. Reads from text held by read_tagged (no positions).
Result<std::size_t> read_named_variant(json::Reader& r,
                                       const std::string_view* names,
                                       std::size_t count);

// Value codecs of the wire: json::Codec, with the step kind and the failure
// class read by read_named_variant and written as their names.
template <class T>
struct WireCodec : json::Codec<T> {};

template <>
struct WireCodec<storage::StepKind> {
  static constexpr std::string_view kNames[] = {"run", "sleep"};
  static Status read(json::Reader& r, storage::StepKind& v);
  static void write(json::Writer& w, storage::StepKind v);
};

template <>
struct WireCodec<FailureKind> {
  static constexpr std::string_view kNames[] = {"retryable", "permanent",
                                                "superseded"};
  static Status read(json::Reader& r, FailureKind& v);
  static void write(json::Writer& w, FailureKind v);
};

template <class T>
struct WireCodec<std::optional<T>> {
  static Status read(json::Reader& r, std::optional<T>& v) {
    TOVRIN_ASSIGN_OR_RETURN(bool null, r.read_null_if_present());
    if (null) {
      v.reset();
      return ok_status();
    }
    T inner{};
    TOVRIN_TRY(WireCodec<T>::read(r, inner));
    v = std::move(inner);
    return ok_status();
  }
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) {
      WireCodec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// Byte counts: unsigned 64-bit, named "usize" in range errors.
struct ByteCountCodec {
  static Status read(json::Reader& r, std::uint64_t& v) {
    return r.read_usize(v);
  }
  static void write(json::Writer& w, std::uint64_t v) { w.uint64(v); }
};
struct OptionalByteCountCodec {
  static Status read(json::Reader& r, std::optional<std::uint64_t>& v) {
    TOVRIN_ASSIGN_OR_RETURN(bool null, r.read_null_if_present());
    if (null) {
      v.reset();
      return ok_status();
    }
    std::uint64_t n = 0;
    TOVRIN_TRY(r.read_usize(n));
    v = n;
    return ok_status();
  }
  static void write(json::Writer& w, const std::optional<std::uint64_t>& v) {
    if (v) {
      w.uint64(*v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};

template <auto Member, class Codec, class M, class T>
MessageField<M> field_of(T M::*, std::string_view name, unsigned rules) {
  constexpr bool kOptional = IsStdOptional<T>::value;
  bool (*absent)(const M&) = nullptr;
  if constexpr (kOptional) {
    absent = [](const M& m) { return !(m.*Member).has_value(); };
  }
  return MessageField<M>{
      name,
      rules,
      kOptional,
      [](json::Reader& r, M& m) -> Status { return Codec::read(r, m.*Member); },
      [](json::Writer& w, const M& m) { Codec::write(w, m.*Member); },
      absent,
  };
}

template <class T>
struct MemberType;
template <class M, class T>
struct MemberType<T M::*> {
  using type = T;
};

// field<&M::member>("name", rules): read and written by the member's
// WireCodec, or by `Codec` when given.
template <auto Member,
          class Codec = WireCodec<typename MemberType<decltype(Member)>::type>>
auto field(std::string_view name, unsigned rules = kRequired) {
  return field_of<Member, Codec>(Member, name, rules);
}

// What read_tagged holds of a header.
struct HeldMessage {
  std::size_t variant = 0;  // index of the tag among the wire names
  bool array_form = false;
  // Object form: the entries other than "type", key and compact value, in
  // document order.
  std::vector<std::pair<std::string, std::string>> entries;
  // Array form: the elements after the tag.
  std::vector<std::string> elements;
};

// Phase 1 (see the file comment). `expecting` names the union in the
// invalid-type error of a top-level value that is neither object nor
// array ("internally tagged enum ExecutorMessage").
Status read_tagged(json::Reader& r, std::string_view expecting,
                   const std::string_view* names, std::size_t count,
                   HeldMessage& out);

// Shared pieces of phase 2.
CoreError missing_field(std::string_view name);
CoreError duplicate_field(std::string_view name);
CoreError too_short(std::size_t index, std::string_view length_name);
CoreError too_long(std::size_t length, std::size_t field_count);
// Reads one held value with `read` (no positions in its errors).
template <class M>
Status read_held(const std::string& text, const MessageField<M>& f, M& out) {
  json::Reader r(text);
  r.omit_positions();
  return f.read(r, out);
}

// Phase 2: builds `out` (default-constructed) from the held entries.
template <class M>
Status build_variant(const HeldMessage& held, const VariantDesc<M>& desc,
                     M& out) {
  const auto& fields = desc.fields;
  if (held.array_form) {
    const auto& elements = held.elements;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= elements.size()) {
        if ((fields[i].rules & kMayEnd) != 0) continue;
        return too_short(i, desc.length_name);
      }
      TOVRIN_TRY(read_held(elements[i], fields[i], out));
    }
    if (elements.size() > fields.size()) {
      return too_long(elements.size(), fields.size());
    }
    return ok_status();
  }
  // Messages have at most 11 fields.
  std::uint64_t seen = 0;
  for (const auto& [key, value] : held.entries) {
    std::size_t idx = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == key) {
        idx = i;
        break;
      }
    }
    if (idx == fields.size()) continue;  // another variant's key, or none
    const std::uint64_t bit = std::uint64_t{1} << idx;
    if ((seen & bit) != 0) return duplicate_field(fields[idx].name);
    seen |= bit;
    TOVRIN_TRY(read_held(value, fields[idx], out));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if ((seen >> i) & 1u) continue;
    if (fields[i].optional || (fields[i].rules & kDefault) != 0) continue;
    return missing_field(fields[i].name);
  }
  return ok_status();
}

// The header text: {"type":"<wire name>", fields in declared order}.
// Cannot fail.
template <class M>
std::string encode_variant(const VariantDesc<M>& desc, const M& m) {
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string(desc.wire_name);
  for (const auto& f : desc.fields) {
    if ((f.rules & kOmitAbsent) != 0 && f.absent != nullptr && f.absent(m)) {
      continue;
    }
    w.key(f.name);
    f.write(w, m);
  }
  w.end_object();
  return w.take();
}

}  // namespace tovrin::protocol::internal
