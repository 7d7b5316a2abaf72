// SPDX-License-Identifier: Apache-2.0
// Merging the two job tables in the unfiltered-by-status job listings: an
// unfinished job lives in `jobs`, a finished one in `archived_jobs`, and a
// listing without a status reads both and pages over the union. Shared by
// the SQL backends; pure functions, cannot fail.
#pragma once

#include <cstdint>
#include <vector>

#include "core/job.h"

namespace tovrin::sql {

// The page size each table is read with for an offset page: limit + offset,
// saturated, and never negative.
std::int64_t merge_window(std::int64_t limit, std::int64_t offset);

// Live rows first, then archived rows, stably sorted newest first by
// created_at (a live and an archived job with one created_at keep the live
// one first); returns positions [offset, offset + limit) of the union.
std::vector<Job> merge_offset_page(std::vector<Job> live,
                                   std::vector<Job> archived,
                                   std::int64_t limit, std::int64_t offset);

// Both halves already past the cursor: newest first by (created_at, id)
// and the first `limit` (none when limit <= 0).
std::vector<Job> merge_keyset_page(std::vector<Job> live,
                                   std::vector<Job> archived,
                                   std::int64_t limit);

}  // namespace tovrin::sql
