// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/merged_writes.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tovrin::storage::redis_backend {

namespace {

enum class Kind { kMember, kScored, kDel, kSet, kOther };

// How a command folds: SADD/SREM/ZREM name members, ZADD score-member
// pairs (no options), DEL keys, SET one key and value (no options).
Kind kind_of(const Argv& c) {
  if (c.size() < 2) return Kind::kOther;
  const std::string& name = c[0];
  if ((name == "SADD" || name == "SREM" || name == "ZREM") && c.size() >= 3) {
    return Kind::kMember;
  }
  if (name == "ZADD" && c.size() >= 4 && c.size() % 2 == 0) {
    // An option (NX, XX, GT, LT, CH, INCR) in place of the first score
    // keeps the command whole.
    const char first = c[2].empty() ? 'x' : c[2][0];
    if ((first >= '0' && first <= '9') || first == '-' || first == '+') {
      return Kind::kScored;
    }
    return Kind::kOther;
  }
  if (name == "DEL") return Kind::kDel;
  if (name == "SET" && c.size() == 3) return Kind::kSet;
  return Kind::kOther;
}

// A (key, member) pair, viewed in the commands.
using Pair = std::pair<std::string_view, std::string_view>;

struct PairHash {
  std::size_t operator()(const Pair& p) const noexcept {
    const std::size_t a = std::hash<std::string_view>()(p.first);
    return a ^ (std::hash<std::string_view>()(p.second) +
                0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace

std::vector<Argv> merge_writes(std::vector<Argv> commands) {
  // The single command that may touch each key, and the members changed.
  // The views point into `commands`, untouched until both are done with.
  std::unordered_map<std::string_view, std::string_view> owner;
  std::unordered_set<Pair, PairHash> members;
  owner.reserve(commands.size());
  members.reserve(commands.size());
  auto claim_key = [&](std::string_view key, std::string_view cmd) {
    auto [it, fresh] = owner.emplace(key, cmd);
    return fresh || it->second == cmd;
  };
  for (const Argv& c : commands) {
    const Kind kind = kind_of(c);
    if (kind == Kind::kOther) return commands;
    if (kind == Kind::kDel) {
      for (std::size_t i = 1; i < c.size(); ++i) {
        if (!claim_key(c[i], "DEL")) return commands;
      }
      continue;
    }
    // A view of the name itself: the map outlives any temporary.
    const std::string_view name =
        kind == Kind::kSet ? std::string_view("SET") : std::string_view(c[0]);
    if (!claim_key(c[1], name)) return commands;
    if (kind == Kind::kSet) continue;
    const std::size_t step = kind == Kind::kScored ? 2 : 1;
    for (std::size_t i = kind == Kind::kScored ? 3 : 2; i < c.size();
         i += step) {
      if (!members.emplace(c[1], c[i]).second) return commands;
    }
  }
  // Every fold is safe: one command per (name, key), in first-seen order.
  // The folded commands grow (their strings move), so this map owns its
  // keys: name, a NUL, the key.
  std::vector<Argv> out;
  out.reserve(commands.size());
  std::unordered_map<std::string, std::size_t> slot;  // -> index in out
  std::optional<std::size_t> del_slot;
  std::optional<std::size_t> mset_slot;
  for (Argv& c : commands) {
    const Kind kind = kind_of(c);
    if (kind == Kind::kDel) {
      if (!del_slot) {
        del_slot = out.size();
        out.push_back({"DEL"});
      }
      Argv& d = out[*del_slot];
      for (std::size_t i = 1; i < c.size(); ++i) d.push_back(std::move(c[i]));
      continue;
    }
    if (kind == Kind::kSet) {
      if (!mset_slot) {
        mset_slot = out.size();
        out.push_back({"MSET"});
      }
      Argv& m = out[*mset_slot];
      m.push_back(std::move(c[1]));
      m.push_back(std::move(c[2]));
      continue;
    }
    std::string tag = c[0];
    tag.push_back('\0');
    tag += c[1];
    auto [it, fresh] = slot.emplace(std::move(tag), out.size());
    if (fresh) {
      out.push_back(std::move(c));
      continue;
    }
    Argv& into = out[it->second];
    for (std::size_t i = 2; i < c.size(); ++i) into.push_back(std::move(c[i]));
  }
  return out;
}

}  // namespace tovrin::storage::redis_backend
