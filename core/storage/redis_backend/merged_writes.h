// SPDX-License-Identifier: Apache-2.0
// A batch's writes gathered already folded. A completion batch writes, per
// job, the same dozen commands on shared index keys (the Running set,
// jobs:all, the archive indexes, the metric indexes); sent as they are,
// the server parses and runs each one. FoldedWrites keeps one command per
// key and command for set and sorted-set member changes, every DEL in one
// DEL and every plain SET in one MSET, as the writes are added: no
// per-write command is built only to be taken apart again.
//
// Folding reorders commands, so the caller vouches that the order cannot
// matter: no key is both deleted and set or changed by two kinds of
// command, and no member of a key is changed twice. The writes of a batch
// of distinct jobs hold to that (each job's own keys are its own; the
// shared keys see each job's id once). Debug builds check the first rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis_backend/client.h"

namespace tovrin::storage::redis_backend {

class FoldedWrites {
 public:
  void del(std::string key);
  void set(std::string key, std::string value);
  // SADD, SREM or ZREM of one member.
  void member(std::string_view command, std::string_view key,
              std::string member);
  // ZADD of one member with its score.
  void scored(std::string_view key, std::string score, std::string member);

  bool empty() const {
    return del_.empty() && mset_.empty() && groups_.empty();
  }
  // The commands: the member changes in the order their keys were first
  // named, then the DEL, then the MSET, each split so that no command has
  // more than `max_args` arguments (its name and key included; at least
  // 4). Leaves this empty.
  std::vector<Argv> take(std::size_t max_args = SIZE_MAX);

 private:
  // The command of (command, key), made on first use.
  Argv& group(std::string_view command, std::string_view key);

  Argv del_;
  Argv mset_;
  std::vector<Argv> groups_;
};

}  // namespace tovrin::storage::redis_backend
