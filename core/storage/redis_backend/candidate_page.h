// SPDX-License-Identifier: Apache-2.0
// The pages of a queue's pending set that a claim walks (dequeue_batch.cc),
// and what a claim for some tasks only asks first. A claim restricted by
// task (TaskFilter) tells the tasks of a page's ids by the tasks' sets of
// job ids, without reading a document, so a long run of other tasks' jobs
// costs set lookups, not document reads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/task_filter.h"

namespace tovrin::storage::redis_backend {

struct CandidatePage {
  // The ids the filter admits, in queue-score order.
  std::vector<std::string> ids;
  // How many ids of the set the page went through, admitted or not: fewer
  // than asked at the end of the set.
  std::size_t examined = 0;
};

// The `page` ids from rank `offset` of the pending set `pending_key`, in
// queue-score order, keeping those `tasks` admits. Every task admitted:
// one ZRANGEBYSCORE; otherwise one script call. Errors are the
// connection's.
Result<CandidatePage> read_candidate_page(RedisConnection& conn,
                                          const KeySpace& keys,
                                          const std::string& pending_key,
                                          std::size_t offset, std::size_t page,
                                          const TaskFilter& tasks);

// Whether any job of the tasks `tasks` names is Pending (in any queue or
// namespace). For a filter that admits only those tasks: when none is, a
// claim has nothing to walk for.
Result<bool> any_pending_of(RedisConnection& conn, const KeySpace& keys,
                            const TaskFilter& tasks);

}  // namespace tovrin::storage::redis_backend
