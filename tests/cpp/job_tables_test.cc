// SPDX-License-Identifier: Apache-2.0
// The merge of the live and archived halves of a job listing (job_tables.h):
// the window each table is read with, offset pages and keyset pages.
#include "core/storage/statements/job_tables.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tovrin::sql {
namespace {

std::vector<Job> jobs_at(const std::string& prefix,
                         std::vector<std::int64_t> times) {
  std::vector<Job> out;
  for (std::size_t i = 0; i < times.size(); ++i) {
    Job j;
    j.id = prefix + std::to_string(i);
    j.created_at = times[i];
    out.push_back(j);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const Job& j : jobs) out.push_back(j.id);
  return out;
}

TEST(JobListingMerge, OffsetPageOverTheUnionNewestFirst) {
  EXPECT_EQ(merge_window(10, 5), 15);
  EXPECT_EQ(merge_window(-20, 5), 0);
  EXPECT_EQ(merge_window(std::numeric_limits<std::int64_t>::max(), 1),
            std::numeric_limits<std::int64_t>::max());
  // Live 90, 70, 50; archived 80, 70, 60: the tie at 70 keeps live first.
  auto page = merge_offset_page(jobs_at("l", {90, 70, 50}),
                                jobs_at("a", {80, 70, 60}), 3, 1);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"a0", "l1", "a1"}));
  EXPECT_TRUE(merge_offset_page(jobs_at("l", {1}), {}, 0, 0).empty());
  EXPECT_TRUE(merge_offset_page(jobs_at("l", {1}), {}, 5, 9).empty());
  EXPECT_EQ(ids(merge_offset_page(jobs_at("l", {1, 2}), {}, 5, -3)),
            (std::vector<std::string>{"l1", "l0"}));
}

TEST(JobListingMerge, KeysetPageBreaksTiesById) {
  auto page = merge_keyset_page(jobs_at("b", {5}), jobs_at("c", {5, 4}), 2);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"c0", "b0"}));
  EXPECT_TRUE(merge_keyset_page(jobs_at("b", {5}), {}, 0).empty());
}

}  // namespace
}  // namespace tovrin::sql
