// SPDX-License-Identifier: Apache-2.0
// Dead-letter listings and purges on Redis: offset and keyset paging over
// dlq:all (newest first by failed_at, then id), the purges by age, by task
// and by retention, and the retention preview's count. Documents are read
// with MGET in batches; listed entries carry no payload. Removal is the
// document, its index entry and its place in a subscription's dead backlog,
// on one plain pipeline per batch.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/dead_letter_docs.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/storage/redis_backend/job_docs.h"

namespace tovrin::storage::redis_backend {

namespace {

// Turns ranges of the dlq:all index into entries, then lists, counts or removes them. The index
// gives ids first and the documents are fetched afterwards, so a document can be gone by the time
// its id is looked up, and the loops here allow for that. Listings without a filter page in the
// index itself, while a task or namespace filter has to read documents to decide. The retention
// purge and its preview count share one scan and one expiry rule, and the purges remove through
// remove_dead_letters.
DeadJobEntry listed(DeadJobEntry e) {
  e.payload.clear();
  // Listings do not report the mark, even for an entry stored with it; the automatic retry reads
  // the stored value itself.
  e.shed = false;
  return e;
}

// Expired at `now`: by its own TTL when it has one (a sum past the 64-bit
// range never expires), else by the window.
bool expired(const DeadJobEntry& e, std::optional<std::int64_t> window,
             std::int64_t now) {
  // An entry's own TTL replaces the window, so an entry older than the window stays until its TTL
  // runs out. With failed_at 1000 and a TTL of 500 it is expired from 1500 on, that instant
  // included.
  if (e.result_ttl_ms) {
    std::int64_t until = 0;
    if (__builtin_add_overflow(e.failed_at, *e.result_ttl_ms, &until)) {
      return false;
    }
    return until <= now;
  }
  // The window's bound is strict: an entry that failed exactly at the cutoff is kept. Without a
  // TTL and without a window nothing expires.
  return window && e.failed_at < *window;
}

using Entries =
    std::vector<std::pair<std::string, std::optional<DeadJobEntry>>>;

// Entries of the task (any task when none) and namespace, newest first,
// after skipping `offset` of them; a negative limit takes all.
Result<std::vector<DeadJobEntry>> matching_dead(
    RedisConnection& conn, const KeySpace& keys,
    const std::optional<std::string>& task_name, std::int64_t limit,
    std::int64_t offset, const std::optional<std::string>& ns) {
  std::vector<DeadJobEntry> out;
  if (limit == 0) return out;
  // A negative offset counts as 0, which also keeps the cast to unsigned from turning it into a
  // huge skip.
  const std::uint64_t skip =
      static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0));
  // The number of matches after which the walk can stop: offset 20 and limit 10 give 30. Two
  // non-negative 64-bit signed values cannot overflow an unsigned sum.
  const std::uint64_t want =
      limit < 0 ? UINT64_MAX : skip + static_cast<std::uint64_t>(limit);
  // The whole index is fetched because it holds neither task nor namespace: where the offset falls
  // is known only once documents are read.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn.command({"ZREVRANGE", keys.dlq_all(), "0", "-1"}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  std::uint64_t matched = 0;
  // Documents are fetched a batch at a time, so the walk ends soon after the last wanted match
  // instead of reading them all.
  for (std::size_t at = 0; at < ids.size() && matched < want;
       at += kHistoryBatch) {
    const std::vector<std::string> page(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(
                          std::min(ids.size(), at + kHistoryBatch)));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<DeadJobEntry>> docs,
                            read_entries(conn, keys, page));
    for (auto& doc : docs) {
      // Entries that are missing or do not match leave `matched` alone, so the offset counts
      // matching entries only.
      if (!doc || (task_name && doc->task_name != *task_name) ||
          (ns && doc->namespace_ != ns)) {
        continue;
      }
      // The counter is compared before it grows: with offset 2, the first two matches see 0 and 1
      // and are passed over, and the third sees 2 and is kept.
      if (matched++ >= skip) out.push_back(listed(std::move(*doc)));
      if (matched == want) break;
    }
  }
  return out;
}

}  // namespace

// Returns up to `limit` members that follow `after` in descending order of score, with equal
// scores in descending order of member. The cursor need not exist any more: its rank is used while
// it does, its score and id once it does not.
Result<std::vector<std::string>> RedisBackend::page_by_score(
    RedisConnection& conn, const std::string& key,
    const std::optional<std::pair<std::int64_t, std::string>>& after,
    std::uint64_t limit) const {
  if (limit == 0) return std::vector<std::string>();
  const std::string n = std::to_string(limit);
  if (!after) {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, conn.command({"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT",
                               "0", n}));
    return r.as_texts();
  }
  const auto& [score, id] = *after;
  // While the member is still in the index its present rank decides, and the cursor's score is not
  // used.
  TOVRIN_ASSIGN_OR_RETURN(Reply rank, conn.command({"ZREVRANK", key, id}));
  if (!rank.is_nil()) {
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t at, rank.as_int());
    // Both ends of the range are inclusive: rank 4 with limit 10 reads 5 to 14. The limit is
    // capped before the cast so it cannot turn negative, and the sum saturates rather than
    // overflowing.
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r,
        conn.command({"ZREVRANGE", key, std::to_string(at + 1),
                      std::to_string(sat_add(
                          at, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                  limit, kMaxMillis))))}));
    return r.as_texts();
  }
  // The cursor's member is gone: continue with the members of its score
  // that sort before it, then with lower scores.
  const std::string s = std::to_string(score);
  TOVRIN_ASSIGN_OR_RETURN(Reply same,
                          conn.command({"ZRANGEBYSCORE", key, s, s}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tied, same.as_texts());
  std::vector<std::string> out;
  // Redis returns ties in ascending member order, so they are walked backwards: with a, b and d
  // tied and the cursor at c, this gives b, then a.
  for (auto it = tied.rbegin(); it != tied.rend(); ++it) {
    if (*it < id) out.push_back(*it);
  }
  // Leaving here when the ties fill the page also keeps limit - out.size() below at 1 or more.
  if (out.size() >= limit) {
    out.resize(limit);
    return out;
  }
  // The ( makes the bound exclusive, so the ties already taken are not returned again. With limit
  // 10 and two ties, eight more are asked for.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply lower,
      conn.command({"ZREVRANGEBYSCORE", key, "(" + s, "-inf", "LIMIT", "0",
                    std::to_string(limit - out.size())}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> rest, lower.as_texts());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Result<std::vector<DeadJobEntry>> RedisBackend::dead_letters(
    std::int64_t limit, std::int64_t offset,
    const std::optional<std::string>& ns) const {
  // Only the namespace path needs this early answer; without one, a LIMIT count of 0 already gives
  // an empty page.
  if (ns && limit == 0) return std::vector<DeadJobEntry>();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  if (ns) return matching_dead(*conn, keys_, std::nullopt, limit, offset, ns);
  // A negative limit lists everything, as on the SQL engines.
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r,
      conn->command({"ZREVRANGEBYSCORE", keys_.dlq_all(), "+inf", "-inf",
                     "LIMIT", std::to_string(std::max<std::int64_t>(offset, 0)),
                     std::to_string(limit < 0 ? -1 : limit)}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<DeadJobEntry>> docs,
                          read_entries(*conn, keys_, ids));
  std::vector<DeadJobEntry> out;
  // Missing documents are dropped after the index page was cut, so a page can hold fewer than
  // `limit` entries although more follow.
  for (auto& doc : docs) {
    if (doc) out.push_back(listed(std::move(*doc)));
  }
  return out;
}

Result<std::vector<DeadJobEntry>> RedisBackend::dead_letters_by_task(
    const std::string& task_name, std::int64_t limit, std::int64_t offset,
    const std::optional<std::string>& ns) const {
  if (limit == 0) return std::vector<DeadJobEntry>();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // A negative limit passes through and lists every match.
  return matching_dead(*conn, keys_, task_name, limit, offset, ns);
}

Result<std::vector<DeadJobEntry>> RedisBackend::dead_letters_after(
    std::int64_t limit, const std::optional<DeadLetterCursor>& cursor,
    const std::optional<std::string>& ns) const {
  std::vector<DeadJobEntry> out;
  // Unlike the offset listings, a negative limit returns nothing here.
  if (limit <= 0) return out;
  std::optional<std::pair<std::int64_t, std::string>> at;
  if (cursor) at.emplace(cursor->failed_at, cursor->id);
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  // Without a namespace one round is enough. With one, pages are read until `limit` entries match
  // or the index ends.
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> page,
                            page_by_score(*conn, keys_.dlq_all(), at,
                                          static_cast<std::uint64_t>(limit)));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<DeadJobEntry>> docs,
                            read_entries(*conn, keys_, page));
    bool any = false;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (!docs[i]) continue;
      any = true;
      // The cursor moves past every readable entry, also one of another namespace; otherwise a
      // page without a match would be read again for ever.
      at.emplace(docs[i]->failed_at, page[i]);
      if (ns && docs[i]->namespace_ != ns) continue;
      out.push_back(listed(std::move(*docs[i])));
      if (static_cast<std::int64_t>(out.size()) == limit) return out;
    }
    if (!page.empty() && !any) {
      // Every document of the page is gone: go on from the last id's score.
      TOVRIN_ASSIGN_OR_RETURN(
          Reply z, conn->command({"ZSCORE", keys_.dlq_all(), page.back()}));
      TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> score,
                              z.as_optional_text());
      // The last id has left the index as well, so there is no score to go on from: what was
      // gathered is the answer.
      if (!score) return out;
      const double d = std::strtod(score->c_str(), nullptr);
      // Casting a double outside the 64-bit range is undefined, so the ends are clamped first;
      // 9.2e18 lies just under 2^63. The d != d test is true only for NaN.
      const std::int64_t s = d != d        ? 0
                             : d >= 9.2e18 ? kMaxMillis
                             : d <= -9.2e18
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : static_cast<std::int64_t>(d);
      at.emplace(s, page.back());
    }
    // The page's ids are counted, not its documents, so deleted documents do not end the walk
    // early. With limit 50, a page of 50 ids leads to another round and one of 30 was the last.
    if (!ns || static_cast<std::int64_t>(page.size()) < limit) return out;
  }
}

Result<std::uint64_t> RedisBackend::purge_dead(std::int64_t cutoff) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::uint64_t total = 0;
  for (;;) {
    // The offset stays 0 because each removed batch leaves the index and the next oldest entries
    // move to its front. The upper bound is inclusive: an entry that failed exactly at the cutoff
    // goes too.
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, conn->command({"ZRANGEBYSCORE", keys_.dlq_all(), "-inf",
                                std::to_string(cutoff), "LIMIT", "0",
                                std::to_string(kHistoryBatch)}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
    if (ids.empty()) return total;
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> texts,
                            look_at_entries(*conn, dlq_keys(keys_, ids)));
    Entries batch;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::optional<DeadJobEntry> doc;
      if (texts[i]) {
        Result<DeadJobEntry> d = json::decode<DeadJobEntry>(texts[i]->text);
        if (d.ok()) {
          doc = std::move(d).value();
        } else {
          d.ignore_error();  // removed all the same, without its backlog
        }
      }
      // An id without a document is still passed on, so its index entry is removed; left in place,
      // it would come back in the next read.
      batch.emplace_back(ids[i], std::move(doc));
    }
    TOVRIN_TRY(remove_dead_letters(*conn, batch));
    // Counts index entries, including those whose document was missing or did not decode.
    total += ids.size();
    // A short batch was the last one. When the total is an exact multiple of the batch, the next
    // read is empty and returns above.
    if (ids.size() < kHistoryBatch) return total;
  }
}

Result<std::uint64_t> RedisBackend::purge_dead_by_task(
    const std::string& task_name) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, conn->command({"ZREVRANGE", keys_.dlq_all(), "0", "-1"}));
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, r.as_texts());
  // Every document is read before the first removal, so one that does not decode fails the call
  // with nothing removed.
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<DeadJobEntry>> docs,
                          read_entries(*conn, keys_, ids));
  Entries chosen;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // An entry whose document is missing has no task name to compare, so its index entry stays.
    if (docs[i] && docs[i]->task_name == task_name) {
      chosen.emplace_back(ids[i], std::move(docs[i]));
    }
  }
  // Batches bound the size of each pipeline. An error in a later batch does not bring back the
  // entries of earlier ones.
  for (std::size_t at = 0; at < chosen.size(); at += kHistoryBatch) {
    const Entries part(
        chosen.begin() + static_cast<std::ptrdiff_t>(at),
        chosen.begin() + static_cast<std::ptrdiff_t>(
                             std::min(chosen.size(), at + kHistoryBatch)));
    TOVRIN_TRY(remove_dead_letters(*conn, part));
  }
  return static_cast<std::uint64_t>(chosen.size());
}

namespace {

// Walks dlq:all with ZSCAN (pages of about 500) and hands each page's
// readable entries to `visit`, which answers the ones to remove.
template <class Visit>
Status scan_dead(RedisConnection& conn, const KeySpace& keys, Visit visit) {
  // ZSCAN starts from cursor 0 and signals the end by answering 0 again, hence the do-while: the
  // first 0 must not end the loop.
  std::string cursor = "0";
  do {
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, conn.command({"ZSCAN", keys.dlq_all(), cursor, "COUNT",
                               std::to_string(kHistoryBatch)}));
    if (r.type != Reply::Type::kArray || r.elements.size() != 2) {
      return CoreError::redis("unexpected reply to ZSCAN");
    }
    TOVRIN_ASSIGN_OR_RETURN(cursor, r.elements[0].as_text());
    // The cursor goes back to the server in the next command, so a malformed one stops the walk
    // here.
    if (!parse_integer<std::uint64_t>(cursor)) {
      return CoreError::redis("unexpected ZSCAN cursor: " + cursor);
    }
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> flat,
                            r.elements[1].as_texts());
    std::vector<std::string> ids;
    // The reply alternates member and score; only the members, at even positions, are wanted.
    for (std::size_t i = 0; i < flat.size(); i += 2) ids.push_back(flat[i]);
    // The purges and counts judge an entry by its fields: its payload
    // stays in the server.
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> texts,
                            look_at_entries(conn, dlq_keys(keys, ids)));
    Entries page;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Skipping missing documents means every pair given to `visit` holds an entry, which is why
      // the visitors dereference it unchecked.
      if (!texts[i]) continue;
      Result<DeadJobEntry> d = json::decode<DeadJobEntry>(texts[i]->text);
      if (!d.ok()) {
        d.ignore_error();  // skipped: neither counted nor purged
        continue;
      }
      page.emplace_back(ids[i], std::move(d).value());
    }
    // The visitor returns only a status and does any removing itself. Its error ends the scan, and
    // a page may be empty.
    TOVRIN_TRY(visit(page));
  } while (cursor != "0");
  return ok_status();
}

}  // namespace

Result<std::uint64_t> RedisBackend::purge_dead_with_ttl(
    std::optional<std::int64_t> cutoff, const PurgeScope& scope) const {
  // A dead letter always carries its own namespace: none is unowned.
  if (scope.kind == PurgeScope::Kind::kUnowned) return std::uint64_t{0};
  // Read once, so the whole scan is judged against the same instant however long it takes.
  const std::int64_t at = now();
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::uint64_t removed = 0;
  TOVRIN_TRY(scan_dead(*conn, keys_, [&](const Entries& page) -> Status {
    Entries chosen;
    for (const auto& [id, e] : page) {
      if (expired(*e, cutoff, at) && in_scope(scope, true, e->namespace_)) {
        chosen.emplace_back(id, e);
      }
    }
    // A page with nothing to remove costs no round trip: remove_dead_letters returns at once for
    // an empty list.
    TOVRIN_TRY(remove_dead_letters(*conn, chosen));
    removed += chosen.size();
    return ok_status();
  }));
  return removed;
}

Result<std::uint64_t> RedisBackend::count_dead_letters(
    std::optional<std::int64_t> window_cutoff, std::int64_t now) const {
  TOVRIN_ASSIGN_OR_RETURN(RedisPool::Lease conn, connection());
  std::uint64_t count = 0;
  // Uses the same expiry test as purge_dead_with_ttl, but at the caller's `now` and across all
  // namespaces, and removes nothing.
  TOVRIN_TRY(scan_dead(*conn, keys_, [&](const Entries& page) -> Status {
    for (const auto& [id, e] : page) {
      if (expired(*e, window_cutoff, now)) ++count;
    }
    return ok_status();
  }));
  return count;
}

}  // namespace tovrin::storage::redis_backend
