// SPDX-License-Identifier: Apache-2.0
// A copy of a large document's payload into a new document, made inside
// the server. A dead letter carries its job's payload while the job keeps
// it in the archive: reading hundreds of megabytes of JSON into the worker,
// decoding, encoding and sending them back took close to a minute and
// twenty times the payload in memory, and one script copying them whole
// would hold every client of the server for as long. So the new document
// is built under a key of its own: its head and tail from the caller, the
// payload's text between them copied as it stands, a piece at a time, each
// piece one short script. The caller then places the built document (a
// rename) in the transaction that consumes the source, under WATCH of the
// source, so a source that changed meanwhile writes nothing. A building
// key the caller never places expires on its own. A large new payload (a
// debounced enqueue that replaces one) is written the same way, its
// values' text made a piece at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.h"
#include "core/result.h"
#include "core/storage/redis_backend/client.h"

namespace tovrin::storage::redis_backend {

// How long a building key lives without a piece written to it.
inline constexpr std::int64_t kBuildingTtlMs = 60 * 60 * 1000;

// The bytes [from, to) of the document at `source`, between `head` and
// `tail`, written at `building` (replaced if present). False when the
// source has fewer bytes than `to` or the building key vanished on the
// way: the caller reads the source again.
Result<bool> build_with_copy(RedisConnection& conn,
                             const std::string& building,
                             std::string_view head, const std::string& source,
                             std::uint64_t from, std::uint64_t to,
                             std::string_view tail);

// The document `head`, `values` as the JSON writer writes a byte array's
// values, `tail`, written at `building` (replaced if present) a piece at a
// time: the new payload of a large document is never held as one text.
// Answers the document's length.
Result<std::uint64_t> build_with_values(RedisConnection& conn,
                                        const std::string& building,
                                        std::string_view head,
                                        const Bytes& values,
                                        std::string_view tail);

// WATCHes `building` and checks that it still holds `length` bytes: after
// this, a MULTI/EXEC with place_built's commands writes the whole copy or
// nothing. False when it does not (the caller builds it again).
Result<bool> watch_built(RedisConnection& conn, const std::string& building,
                         std::uint64_t length);

// The commands that move the built document to `target`, for the caller's
// MULTI.
std::vector<Argv> place_built(const std::string& building,
                              const std::string& target);

}  // namespace tovrin::storage::redis_backend
