// SPDX-License-Identifier: Apache-2.0
// Whether the unique keys of a set of job requests are all held by live
// jobs already. An idempotent publish asks this before it appends to the
// topic log, so a publish retried after it went through does not append its
// message a second time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/storage/storage.h"

namespace tovrin::storage {

// True when `keys` is not empty and each key is held by a live (Pending or
// Running) job of namespace `ns`, read in one snapshot on one connection.
// On backends without a topic log (PostgreSQL, Redis) it answers false, so
// callers behave as without the check. Returns the storage error on failure.
Result<bool> all_unique_keys_held(const Storage& storage,
                                  const std::vector<std::string>& keys,
                                  const std::optional<std::string>& ns);

}  // namespace tovrin::storage
