// SPDX-License-Identifier: Apache-2.0
// The registry fingerprint: 16 lowercase hex digits naming the set of task
// names a worker can run, so two workers with the same tasks show the same
// value in the registry whatever the order they registered them in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovrin::worker {

// 64-bit FNV-1a over the names sorted by their bytes without duplicates,
// each fed as its length (8 bytes, most significant first) and then its
// bytes. None when no name is given. Cannot fail.
std::optional<std::string> registry_fingerprint(std::vector<std::string> names);

}  // namespace tovrin::worker
