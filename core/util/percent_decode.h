// SPDX-License-Identifier: Apache-2.0
// Percent-decoding of URL and URI parts, as SQLite and libpq decode them.
#pragma once

#include <string>
#include <string_view>

namespace tovrin {

// `text` with every well-formed %HH escape decoded; a '%' not followed by
// two hex digits stays as it is. Cannot fail.
std::string percent_decoded(std::string_view text);

}  // namespace tovrin
