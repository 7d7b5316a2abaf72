// SPDX-License-Identifier: Apache-2.0
// Dead letters read without their payload. A dead letter keeps its job's
// payload, several times its size as JSON, and every reader but a retry
// wants the other fields only: the listings, the purges, the counts, the
// auto-retry candidates and a delete. Reading each document whole sent
// 216 MB of text for a 60 MB payload and held every client of the server
// for over a second per document. So the server cuts each document around
// its payload's values and sends the rest, which decodes as the entry with
// an empty payload.
//
// Design
//   An entry's text in the writer's form begins with its id, its
//   original_job_id, queue and task name, then "payload":[ and the values,
//   closed by ],"error": (the only ] followed by that key: no other field
//   is an array, and a quote inside a string is escaped). The server looks
//   for both in windows of the document's first and last bytes (the
//   values' part of the last window must be digits and commas). A document
//   whose head or tail outgrows the small windows (a long queue name, a
//   metadata text of hundreds of kilobytes) is looked at again alone, with
//   windows of kDocumentPieceBytes; one not in the writer's form even then
//   is read whole, a piece at a time (read_document).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/storage/redis_backend/client.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/keys.h"
#include "core/storage/side_records.h"

namespace tovrin::storage::redis_backend {

// The dead-letter documents at `keys`, in order (none where missing), each
// without its payload's values (LookedAt::whole false; its text decodes as
// the entry with an empty payload and `length` is the stored document's),
// or whole when it is not in the writer's form. Any number of keys: the
// server's work for each is bounded, and a batch of them one script.
Result<std::vector<std::optional<LookedAt>>> look_at_entries(
    RedisConnection& conn, const Argv& keys);

// The document keys dlq:{id} of `ids`, in order.
Argv dlq_keys(const KeySpace& keys, const std::vector<std::string>& ids);

// The dead letters of `ids` (dlq:{id}), looked at as look_at_entries does
// in batches of kHistoryBatch, decoded with an empty payload; none where
// missing. A document that does not decode is the json error.
Result<std::vector<std::optional<DeadJobEntry>>> read_entries(
    RedisConnection& conn, const KeySpace& keys,
    const std::vector<std::string>& ids);

}  // namespace tovrin::storage::redis_backend
