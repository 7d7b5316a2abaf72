// SPDX-License-Identifier: Apache-2.0
// The contract floor: the settings key "contract:min_sdk" names the lowest
// contract level a process must speak to use this store. Checked after every
// migration run; a store that demands more than this build speaks, or holds
// a floor that is no whole number, is refused with a fixed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovrin::storage {

inline constexpr std::string_view kContractFloorKey = "contract:min_sdk";
inline constexpr std::uint32_t kContractLevel = 2;

// Unicode white space trimmed from both ends, then an optional "+" and one or
// more ASCII digits, at most 4294967295. Nothing on any other text.
std::optional<std::uint32_t> parse_contract_level(std::string_view text);

// The stored value in double quotes with the escapes of a quoted string
// (backslash, quote, \t \r \n \0 and \u{..} for other control characters).
std::string quote_debug(std::string_view text);

// Judges the stored floor: absent or at most kContractLevel passes; a higher
// level is the contract-too-old error; anything unparsable the config error.
Status check_contract_floor(const std::optional<std::string>& stored);

}  // namespace tovrin::storage
