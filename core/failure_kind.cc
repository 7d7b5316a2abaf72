// SPDX-License-Identifier: Apache-2.0
#include "core/failure_kind.h"

namespace tovrin {

Result<FailureKind> failure_kind_from_name(std::string_view name) {
  // The index of the match becomes the enum value, so kNames must keep the order of FailureKind's
  // enumerators: "permanent" at index 1 yields the value 1.
  for (std::size_t i = 0; i < std::size(json::EnumNames<FailureKind>::kNames);
       ++i) {
    if (json::EnumNames<FailureKind>::kNames[i] == name) {
      return static_cast<FailureKind>(i);
    }
  }
  return CoreError::json("unknown variant `" + std::string(name) +
                         "`, expected one of `retryable`, `permanent`, "
                         "`superseded`");
}

}  // namespace tovrin
