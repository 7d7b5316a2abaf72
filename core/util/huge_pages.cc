// SPDX-License-Identifier: Apache-2.0
// madvise(MADV_HUGEPAGE) over the aligned interior of a buffer.
#include "core/util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tovrin {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (data == nullptr || bytes < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last <= first) return;
  // Refusal (no THP support, EINVAL on an old kernel) leaves the buffer as
  // it was, which is all a hint may do.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace tovrin
