// SPDX-License-Identifier: Apache-2.0
// Field builder for the side records whose presence rules the plain
// json::field<> cannot express: a member (optional or not) that may be
// missing from an object and from the end of the array form.
#pragma once

#include <string_view>

#include "core/json/json.h"

namespace tovrin::records {

// Missing from the object, or from the end of the array form, keeps the
// value the record was built with (absent for std::optional, else the
// member's initialiser). A present null still fails for non-optional kinds.
template <auto Member>
constexpr auto defaulted(std::string_view name) {
  auto f = json::field<Member>(name);
  f.presence = json::Presence::kDefaulted;
  return f;
}

}  // namespace tovrin::records
