// SPDX-License-Identifier: Apache-2.0
// The queue's PostgreSQL schema name: checked before anything connects and
// always written into SQL as a quoted identifier, never spliced bare.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tovrin::storage::postgres {

// PostgreSQL keeps at most this many bytes of an identifier and silently
// cuts longer ones, which would let two long names share one schema.
inline constexpr std::size_t kMaxSchemaNameBytes = 63;

// Config error unless `schema` is 1 to 63 characters of [A-Za-z0-9_].
Status validate_schema_name(std::string_view schema);

// A double quote, the name with each double quote doubled, a double quote.
std::string quote_identifier(std::string_view name);

}  // namespace tovrin::storage::postgres
