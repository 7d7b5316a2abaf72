// SPDX-License-Identifier: Apache-2.0
// Small records and enums used only by the JSON reader and writer tests:
// one field of every kind, a recursive record for depth limits, and enums
// with one, two and three variants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace tovrin::json_test {

// Gives the JSON tests plain value types and, through specialised traits, the text each one takes
// in a document. EnumNames lists the strings for an enum, while RecordTraits hands out one
// descriptor that ties each JSON key to a member pointer. The writer emits keys in the order of
// that field list, so the expected strings in the tests depend on it.
enum class Mood : std::uint8_t { kCalm, kAngry, kSad };
enum class StepKind : std::uint8_t { kRun, kSleep };
enum class Solo : std::uint8_t { kOnly };
enum class Outcome : std::uint8_t { kRetryable, kPermanent };

struct Inner {
  std::string name;
  std::int32_t n = 0;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string text;
  std::int32_t small = 0;
  std::int64_t big = 0;
  std::optional<std::int64_t> maybe;
  Bytes data;
  double ratio = 0;
  Mood mood = Mood::kCalm;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  bool flag = true;         // defaulted
  std::uint32_t level = 7;  // defaulted
  bool operator==(const Sample&) const = default;
};

// Each tree level is two nesting levels: the record and its list.
struct Tree {
  // A vector of the still incomplete Tree is allowed since C++17, which lets the record contain
  // itself; a leaf is simply an empty list.
  std::vector<Tree> kids;  // defaulted
};

}  // namespace tovrin::json_test

namespace tovrin::json {

template <>
struct EnumNames<json_test::Mood> {
  // Strings follow the order of the enumerators, so kAngry, with value 1, is written as "Angry";
  // reordering one side alone would change the JSON text.
  static constexpr std::string_view kNames[] = {"Calm", "Angry", "Sad"};
};
template <>
struct EnumNames<json_test::StepKind> {
  static constexpr std::string_view kNames[] = {"run", "sleep"};
};
template <>
struct EnumNames<json_test::Solo> {
  static constexpr std::string_view kNames[] = {"A"};
};
template <>
struct EnumNames<json_test::Outcome> {
  static constexpr std::string_view kNames[] = {"retryable", "permanent"};
  static constexpr bool kAcceptEmptyObject = true;
};

template <>
struct RecordTraits<json_test::Inner> {
  static const RecordDesc<json_test::Inner>& desc() {
    using json_test::Inner;
    // Built on the first call and shared by later ones; the language makes this initialisation
    // thread-safe.
    static const RecordDesc<Inner> d{
        "struct Inner",
        "struct Inner with 2 elements",
        {field<&Inner::name>("name"), field<&Inner::n>("n")}};
    return d;
  }
};

template <>
struct RecordTraits<json_test::Sample> {
  static const RecordDesc<json_test::Sample>& desc() {
    using json_test::Sample;
    // The count in the text is a literal, so adding or removing a field means editing it too: nine
    // plain fields plus two defaulted ones make 11.
    static const RecordDesc<Sample> d{
        "struct Sample",
        "struct Sample with 11 elements",
        {field<&Sample::text>("text"), field<&Sample::small>("small"),
         field<&Sample::big>("big"), field<&Sample::maybe>("maybe"),
         field<&Sample::data>("data"), field<&Sample::ratio>("ratio"),
         field<&Sample::mood>("mood"), field<&Sample::tags>("tags"),
         field<&Sample::note>("note"),
         field<&Sample::flag>("flag", Presence::kDefaulted),
         field<&Sample::level>("level", Presence::kDefaulted)}};
    return d;
  }
};

template <>
struct RecordTraits<json_test::Tree> {
  static const RecordDesc<json_test::Tree>& desc() {
    using json_test::Tree;
    static const RecordDesc<Tree> d{
        "struct Tree",
        "struct Tree with 1 elements",
        {field<&Tree::kids>("kids", Presence::kDefaulted)}};
    return d;
  }
};

}  // namespace tovrin::json
