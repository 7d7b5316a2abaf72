// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/dead_letter_docs.h"

#include <algorithm>

#include "core/json/json.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/redis_backend/history_util.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: dead-letter documents. ARGV: 1 head window, 2 tail window (bytes).
// Reply per key, in order: 0 when it is missing; 1 when its payload's
// bounds are not within the windows; else {its text through "payload":[,
// its text from the ] that closes the values, its length}.
const Script& entry_ends_script() {
  // Built on the first call and kept for the life of the process. `at` counts from 1 and the
  // marker is 11 bytes long, so at + 10 is both the 1-based place of its [ and the 0-based offset
  // of the first value: with the marker at 1, the [ is byte 11 and the values start at offset 11.
  // Taking the larger of that offset and n - tail_bytes keeps the tail read from reaching back
  // into the head of a short document.
  static const Script s(R"lua(
local head_bytes, tail_bytes = tonumber(ARGV[1]), tonumber(ARGV[2])
local out = {}
for i, key in ipairs(KEYS) do
  local n = redis.call('STRLEN', key)
  local seen = 1
  if n == 0 then
    seen = 0
  else
    local first = redis.call('GETRANGE', key, 0, head_bytes - 1)
    local at = string.find(first, '"payload":[', 1, true)
    if at then
      local from = math.max(at + 10, n - tail_bytes)
      local last = redis.call('GETRANGE', key, from, -1)
      local close = string.find(last, '[^0-9,]')
      if close and string.sub(last, close, close + 9) == '],"error":' then
        seen = {string.sub(first, 1, at + 10), string.sub(last, close), n}
      end
    end
  end
  out[i] = seen
end
return out
)lua");
  return s;
}

// A reply of the wrong shape ends the whole read as an error, so it cannot pass for a missing
// document.
CoreError unexpected() {
  return CoreError::redis("unexpected reply of the dead-letter read");
}

// One key's answer of entry_ends_script: its ends, none when missing, or
// (`found` false) neither.
struct Seen {
  std::optional<LookedAt> doc;
  // Stays true for a missing document, which is a final answer; false sends look_at_entries on to
  // its wider reads.
  bool found = true;
};

// Takes the reply by mutable reference because the head's text is moved out of it: convert an
// answer only once.
Result<Seen> seen_of(Reply& e) {
  if (e.type == Reply::Type::kInteger) {
    if (e.integer != 0 && e.integer != 1) return unexpected();
    return Seen{std::nullopt, e.integer == 0};
  }
  if (e.type != Reply::Type::kArray || e.elements.size() != 3) {
    return unexpected();
  }
  TOVRIN_ASSIGN_OR_RETURN(std::string head, std::move(e.elements[0]).as_text());
  TOVRIN_ASSIGN_OR_RETURN(std::string tail, e.elements[1].as_text());
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t length, e.elements[2].as_int());
  // The head ends with the [ and the tail starts with the ], so the joined text holds an empty
  // array where the values were.
  head += tail;
  // The length is the stored document's, not this shortened text's: retry_dead compares it with
  // kWholeCompareBytes to choose how the payload is copied.
  return Seen{LookedAt{std::move(head), false,
                       static_cast<std::uint64_t>(length)}};
}

Result<Reply> ends_of(RedisConnection& conn, const Argv& keys,
                      std::size_t head, std::size_t tail) {
  TOVRIN_ASSIGN_OR_RETURN(
      Reply r, run_script(conn, entry_ends_script(), keys,
                          {std::to_string(head), std::to_string(tail)}));
  // With one answer per key checked here, callers can index the elements by key position.
  if (r.type != Reply::Type::kArray || r.elements.size() != keys.size()) {
    return unexpected();
  }
  return r;
}

}  // namespace

Result<std::vector<std::optional<LookedAt>>> look_at_entries(
    RedisConnection& conn, const Argv& keys) {
  std::vector<std::optional<LookedAt>> out(keys.size());
  if (keys.empty()) return out;
  TOVRIN_ASSIGN_OR_RETURN(Reply r,
                          ends_of(conn, keys, kHeadBytes, kTailBytes));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    TOVRIN_ASSIGN_OR_RETURN(Seen seen, seen_of(r.elements[i]));
    if (!seen.found) {
      // Alone, with windows a piece wide: still one bounded step.
      TOVRIN_ASSIGN_OR_RETURN(Reply again,
                              ends_of(conn, {keys[i]}, kDocumentPieceBytes,
                                      kDocumentPieceBytes));
      // The document may have been deleted since the first script: this answer is then the missing
      // one, with `found` true, and the whole read below is skipped.
      TOVRIN_ASSIGN_OR_RETURN(seen, seen_of(again.elements[0]));
    }
    if (!seen.found) {
      TOVRIN_ASSIGN_OR_RETURN(std::optional<std::string> text,
                              read_document(conn, keys[i]));
      if (text) {
        // Taken before the move below, which gives the text's contents away.
        const std::uint64_t length = text->size();
        seen.doc = LookedAt{std::move(*text), true, length};
      }
    }
    out[i] = std::move(seen.doc);
  }
  return out;
}

Argv dlq_keys(const KeySpace& keys, const std::vector<std::string>& ids) {
  Argv out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(keys.dlq(id));
  return out;
}

Result<std::vector<std::optional<DeadJobEntry>>> read_entries(
    RedisConnection& conn, const KeySpace& keys,
    const std::vector<std::string>& ids) {
  std::vector<std::optional<DeadJobEntry>> out;
  out.reserve(ids.size());
  // With a batch of 500, 1,200 ids would be read as 500, 500 and 200.
  for (std::size_t at = 0; at < ids.size(); at += kHistoryBatch) {
    const std::vector<std::string> batch(
        ids.begin() + static_cast<std::ptrdiff_t>(at),
        ids.begin() + static_cast<std::ptrdiff_t>(
                          std::min(ids.size(), at + kHistoryBatch)));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<LookedAt>> docs,
                            look_at_entries(conn, dlq_keys(keys, batch)));
    for (std::optional<LookedAt>& doc : docs) {
      if (!doc) {
        // An empty slot keeps the result lined up with `ids`, so callers can pair the two by
        // position.
        out.emplace_back();
        continue;
      }
      TOVRIN_ASSIGN_OR_RETURN(DeadJobEntry entry,
                              json::decode<DeadJobEntry>(doc->text));
      // Needed for a document that look_at_entries had to read whole: its text still carries the
      // payload's values.
      entry.payload.clear();
      out.emplace_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace tovrin::storage::redis_backend
