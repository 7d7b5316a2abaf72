// SPDX-License-Identifier: Apache-2.0
// A hint for a large buffer that is about to be written from end to end (the
// jobs of a batch): back it with transparent huge pages where the kernel
// offers them on request, so that first touching tens of megabytes takes a
// few dozen page faults instead of thousands. On virtual machines a fault
// can cost tens of microseconds, which would make the fresh memory of a big
// batch cost more than storing it.
#pragma once

#include <cstddef>
#include <vector>

namespace tovrin {

// Asks for huge pages on the 2 MiB-aligned stretches inside
// [data, data + bytes); smaller buffers are left alone. A hint only: where
// the kernel or platform has no such pages, nothing happens. Cannot fail.
void advise_huge_pages(void* data, std::size_t bytes);

// Reserves room for `n` elements in the empty `v` and gives the hint for
// that room before anything is written to it.
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace tovrin
