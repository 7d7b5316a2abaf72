// SPDX-License-Identifier: Apache-2.0
#include "core/storage/sql_common/job_listing_merge.h"

#include <algorithm>
#include <iterator>

#include "core/clock.h"

namespace tovrin::sql {

// Builds one page of jobs from rows read out of two tables. For offset paging, each table is read
// from its start with the size computed here, then the union is sorted and cut. Limit 20 at offset
// 40 needs 60 rows from each, since either table alone may fill the page.
std::int64_t merge_window(std::int64_t limit, std::int64_t offset) {
  return std::max<std::int64_t>(sat_add(limit, offset), 0);
}

std::vector<Job> merge_offset_page(std::vector<Job> live,
                                   std::vector<Job> archived,
                                   std::int64_t limit, std::int64_t offset) {
  std::vector<Job> combined = std::move(live);
  combined.insert(combined.end(), std::make_move_iterator(archived.begin()),
                  std::make_move_iterator(archived.end()));
  std::stable_sort(combined.begin(), combined.end(),
                   [](const Job& a, const Job& b) {
                     return a.created_at > b.created_at;
                   });
  const auto n = static_cast<std::int64_t>(combined.size());
  const std::int64_t start = std::clamp<std::int64_t>(offset, 0, n);
  // Five rows with offset 3 and limit 10 give [3, 5). Saturation keeps a huge limit from
  // overflowing before the cut to n.
  const std::int64_t end =
      std::min(sat_add(start, std::max<std::int64_t>(limit, 0)), n);
  return std::vector<Job>(std::make_move_iterator(combined.begin() + start),
                          std::make_move_iterator(combined.begin() + end));
}

std::vector<Job> merge_keyset_page(std::vector<Job> live,
                                   std::vector<Job> archived,
                                   std::int64_t limit) {
  live.insert(live.end(), std::make_move_iterator(archived.begin()),
              std::make_move_iterator(archived.end()));
  // No cursor is passed because both inputs were already cut at it.
  return jobs_sort(std::move(live), std::nullopt, limit);
}

}  // namespace tovrin::sql
