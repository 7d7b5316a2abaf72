// SPDX-License-Identifier: Apache-2.0
// JSON form of FailureKind as the worker protocol carries it: the lower-case
// name, or an object with that one key whose value is null or {}.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json/json.h"

namespace tovrin {

// "retryable", "permanent" or "superseded"; anything else fails with the
// unknown-variant json error.
Result<FailureKind> failure_kind_from_name(std::string_view name);

namespace json {
template <>
struct EnumNames<FailureKind> {
  static constexpr std::string_view kNames[] = {"retryable", "permanent",
                                                "superseded"};
  static constexpr bool kAcceptEmptyObject = true;
};
}  // namespace json

}  // namespace tovrin
