// SPDX-License-Identifier: Apache-2.0
#include "core/storage/lock_patience.h"

namespace tovrin::storage {

namespace {
// Keeps one wait limit per thread, which a scope saves and replaces and its destructor restores,
// so scopes must end innermost first.
thread_local std::optional<std::chrono::milliseconds> current;
}  // namespace

LockPatience::LockPatience(std::chrono::milliseconds patience)
    : previous_(current) {
  current = patience;
}

LockPatience::~LockPatience() { current = previous_; }

std::optional<std::chrono::milliseconds> lock_patience() { return current; }

}  // namespace tovrin::storage
