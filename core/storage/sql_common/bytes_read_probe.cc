// SPDX-License-Identifier: Apache-2.0
#include "core/storage/sql_common/bytes_read_probe.h"

#include <atomic>

namespace tovrin::sql {

namespace {
// Holds one process-wide maximum, raised by a compare-and-swap loop and swapped back to zero by
// the test hook.
std::atomic<std::size_t> largest{0};
}  // namespace

void note_bytes_read(std::size_t length) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored as much.
  while (length > seen &&
         !largest.compare_exchange_weak(seen, length,
                                        std::memory_order_relaxed)) {
  }
}

std::size_t TEST_take_largest_bytes_read() {
  return largest.exchange(0, std::memory_order_relaxed);
}

}  // namespace tovrin::sql
