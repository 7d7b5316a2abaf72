// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/merged_writes.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace tovrin::storage::redis_backend {

void FoldedWrites::del(std::string key) {
  if (del_.empty()) del_.push_back("DEL");
  del_.push_back(std::move(key));
}

void FoldedWrites::set(std::string key, std::string value) {
  if (mset_.empty()) mset_.push_back("MSET");
  mset_.push_back(std::move(key));
  mset_.push_back(std::move(value));
}

Argv& FoldedWrites::group(std::string_view command, std::string_view key) {
  // A batch names a handful of shared keys: a scan beats hashing each one.
  for (Argv& g : groups_) {
    if (g[1] == key && g[0] == command) return g;
    assert(g[1] != key && "one key changed by two kinds of command");
  }
  groups_.push_back({std::string(command), std::string(key)});
  return groups_.back();
}

void FoldedWrites::member(std::string_view command, std::string_view key,
                          std::string member) {
  group(command, key).push_back(std::move(member));
}

void FoldedWrites::scored(std::string_view key, std::string score,
                          std::string member) {
  Argv& g = group("ZADD", key);
  g.push_back(std::move(score));
  g.push_back(std::move(member));
}

namespace {

// Appends `c` to `out`, cut into commands of at most `max_args` arguments:
// each repeats the first `head` arguments (name, key) and takes whole
// groups of `step` (member, score and member, key and value).
void append_split(std::vector<Argv>& out, Argv c, std::size_t head,
                  std::size_t step, std::size_t max_args) {
  if (c.size() <= max_args) {
    out.push_back(std::move(c));
    return;
  }
  const std::size_t per = std::max<std::size_t>(1, (max_args - head) / step);
  for (std::size_t at = head; at < c.size(); at += per * step) {
    Argv part;
    const std::size_t end = std::min(c.size(), at + per * step);
    part.reserve(head + end - at);
    for (std::size_t i = 0; i < head; ++i) part.push_back(c[i]);
    for (std::size_t i = at; i < end; ++i) part.push_back(std::move(c[i]));
    out.push_back(std::move(part));
  }
}

}  // namespace

std::vector<Argv> FoldedWrites::take(std::size_t max_args) {
  max_args = std::max<std::size_t>(max_args, 4);
  std::vector<Argv> out;
  out.reserve(groups_.size() + 2);
  for (Argv& g : groups_) {
    const std::size_t step = g[0] == "ZADD" ? 2 : 1;
    append_split(out, std::move(g), 2, step, max_args);
  }
  if (!del_.empty()) append_split(out, std::move(del_), 1, 1, max_args);
  if (!mset_.empty()) append_split(out, std::move(mset_), 1, 2, max_args);
  groups_.clear();
  del_.clear();
  mset_.clear();
  return out;
}

}  // namespace tovrin::storage::redis_backend
