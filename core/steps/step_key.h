// SPDX-License-Identifier: Apache-2.0
// Step keys: the identity under which a durable step's result or sleep is
// recorded, replayed and compared. A key is derived from the name task code
// gives a step and either an explicit key ("charge:order-17") or the count
// of earlier unkeyed steps of that name in the attempt ("fetch#0"). Names
// never hold '#' or ':', so a step key splits unambiguously at its first
// separator and a keyed key never equals a numbered one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovrin::steps::step_key {

inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxKeyBytes = 256;
// Characters of a name, key or step key quoted whole inside a message.
inline constexpr std::size_t kQuotedChars = 48;

// OK when `name` is 1 to 128 bytes and holds neither '#' nor ':'; else a
// config error naming the first rule broken ('#' is reported before ':'
// wherever each stands). Cannot fail otherwise; changes nothing.
Status validate_name(std::string_view name);

// The keyed step key "name:key" after the name rules and then the key rules
// (1 to 256 bytes, any characters). An empty key is present, not absent:
// it is refused, never renumbered.
Result<std::string> validate_key(std::string_view name, std::string_view key);

// "name#occurrence" with the occurrence in decimal. The caller has already
// passed the name through validate_name. Cannot fail.
std::string numbered(std::string_view name, std::uint32_t occurrence);

// The step key of a step named `name`: validate_key when a key is given,
// else validate_name and the numbered form.
Result<std::string> derive(std::string_view name,
                           const std::optional<std::string>& key,
                           std::uint32_t occurrence);

// The form of a text used inside messages: whole when it has at most 48
// characters, else its first 48 characters and "…". Cuts only between
// characters (a byte that is not a UTF-8 continuation byte starts one), so
// even invalid UTF-8 is never split inside a valid sequence. Cannot fail.
std::string truncate(std::string_view text);

}  // namespace tovrin::steps::step_key
