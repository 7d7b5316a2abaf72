// SPDX-License-Identifier: Apache-2.0
// Settings-store keys that belong to the system. The dashboard's generic
// key-value view hides every key under these prefixes; the list is kept in
// one place so that every client hides the same keys.
#pragma once

#include <array>
#include <string_view>

namespace tovrin {

inline constexpr std::array<std::string_view, 7> kReservedSettingPrefixes = {
    "auth:",           "contract:", "middleware:disabled:", "retention:",
    "tovrin.webhooks", "webhook:",  "webhooks:",
};

// The contract floor: processes speaking a lower level refuse to run.
inline constexpr std::string_view kContractFloorKey = "contract:min_sdk";
inline constexpr unsigned kContractLevel = 2;

}  // namespace tovrin
