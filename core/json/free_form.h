// SPDX-License-Identifier: Apache-2.0
// Free-form JSON values (job metadata, publish metadata and notes) read with
// nlohmann-json under the project's nesting bound. nlohmann builds a tree
// whose dump, copy and comparison recurse once per level, so a value nested
// 100,000 levels deep would exhaust the stack; every free-form text passes a
// cheap, non-recursive bracket scan before nlohmann sees it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovrin::json {

// The deepest nesting a free-form value may have: 127 arrays or objects
// inside one another. A 128th level is refused, exactly as the record
// reader's recursion limit of 128 refuses it.
inline constexpr std::size_t kMaxNesting = 127;

// True when no point of `text` lies inside more than `max_depth` arrays and
// objects. Counts brackets outside JSON strings without validating
// anything else, so for every prefix nlohmann accepts it counts exactly the
// levels nlohmann has open. Linear, no recursion, no allocation; cannot
// fail.
bool nesting_within(std::string_view text, std::size_t max_depth = kMaxNesting);

// One JSON value parsed from `text`, or a discarded value (is_discarded())
// when the text is not exactly one JSON value or nests deeper than
// kMaxNesting. The result is at most kMaxNesting levels deep, so its
// recursive operations stay bounded. Never throws.
nlohmann::json parse_free_form(std::string_view text);

// The JSON object in `text`; an empty object when `text` is absent, not
// JSON, nested too deeply or another JSON type. Never throws.
nlohmann::json object_or_empty(const std::optional<std::string>& text);

// Compact text of `value` (object members in ascending key order). Bytes
// that are not UTF-8 in strings are written as U+FFFD instead of throwing.
// `value` must be no deeper than kMaxNesting + 1 levels, as every value
// built from parse_free_form plus members of its own is. Never throws.
std::string dump_free_form(const nlohmann::json& value);

// Refuses free-form text (any text, JSON or not) whose brackets nest
// deeper than kMaxNesting, with the config error "<what> nests arrays or
// objects more than 127 levels deep"; absent text passes. Stored text is
// read back by the functions above, which would otherwise have to drop it.
Status check_free_form_nesting(std::string_view what,
                               const std::optional<std::string>& text);

}  // namespace tovrin::json
