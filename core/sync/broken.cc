// SPDX-License-Identifier: Apache-2.0
// BrokenFlag: the first reason is copied into a fixed buffer so that marking
// an object broken never allocates, even while an exception unwinds.
#include "core/sync/broken.h"

#include <algorithm>

namespace tovrin::sync {

void BrokenFlag::set(std::string_view reason) noexcept {
  MutexLock lock(mu_);
  if (broken_.load(std::memory_order_relaxed)) return;
  const std::size_t n = std::min(reason.size(), kMaxReason);
  std::copy_n(reason.data(), n, reason_);
  reason_[n] = '\0';
  broken_.store(true, std::memory_order_release);
}

std::string BrokenFlag::reason() const {
  MutexLock lock(mu_);
  return std::string(reason_);
}

Status BrokenFlag::check(std::string_view what) const {
  if (!is_broken()) return ok_status();
  std::string text(what);
  text.append(" is broken: ").append(reason());
  return CoreError::plain(text);
}

}  // namespace tovrin::sync
