// SPDX-License-Identifier: Apache-2.0
// Folding a batch's writes into few commands. A completion batch writes,
// per job, the same dozen commands on shared index keys (the Running set,
// jobs:all, the archive indexes, the metric indexes); sent as they are,
// the server parses and runs each one. merge_writes folds the set and
// sorted-set member changes into one command per key and command, every
// DEL into one DEL and every plain SET into one MSET.
//
// That reorders commands, so it is done only when the result cannot
// differ: no key is both deleted and set (or touched by another kind of
// command), and no member of a key is changed twice. Otherwise the
// commands come back as they were.
#pragma once

#include <vector>

#include "core/storage/redis_backend/client.h"

namespace tovrin::storage::redis_backend {

std::vector<Argv> merge_writes(std::vector<Argv> commands);

}  // namespace tovrin::storage::redis_backend
