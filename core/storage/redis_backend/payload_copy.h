// SPDX-License-Identifier: Apache-2.0
// A large new document built beside its place. A dead letter carries its
// job's payload while the job keeps it in the archive, and a dead letter's
// retry gives it to a new job: reading hundreds of megabytes of JSON into
// the process, decoding, encoding and sending them back took close to a
// minute and twenty times the payload in memory, and one script copying
// them whole (or given them as an argument) held every client of the
// server for seconds. So the new document is written under a key of its
// own by one SET whose argument is sent as it is made
// (RedisConnection::command_streamed): the server sizes it when it is
// announced, without touching it, and fills it as the bytes come, so no
// client waits for that. A copy sends the head, room for the payload and
// the tail, then fills the room with the source's payload text as it
// stands, one piece per short script writing in place. (One command that
// sized the whole key held the server for as long as the system took to
// hand the memory over: two seconds for 216 MB on a loaded machine; pieces
// appended one after another grew the key, and the allocator, now and
// then unable to grow it where it lay, moved all of it within one piece.)
// The caller then places the built document (a rename) in the step that
// consumes the source, under WATCH of both (or in a script), so a source
// that changed meanwhile writes nothing.
//
// A building key lives kBuildingTtlMs after its last write: one a caller
// never places (a crash, a stop cut short) expires on its own, holding the
// document's size (3.6 times the payload for random bytes) until then.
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

// Builds at `building` (replaced if present) the document `shell`, a
// record's JSON whose payload array is empty, with the payload's text of
// the document at `source` between its brackets. `source_ends` is that
// document as looked at by its ends (DocumentEnds::text(), its payload's
// values left out) and `source_length` its stored length. Then WATCHes
// `building` and checks it whole: a MULTI/EXEC with place_built's commands
// writes the whole copy or nothing. False when the source was shorter than
// read or the building key vanished on the way (look at the source
// again). `what` names the record in the error of a text with no payload
// array in the writer's form.
Result<bool> build_around_copy(RedisConnection& conn,
                               const std::string& building,
                               std::string_view shell,
                               const std::string& source,
                               std::string_view source_ends,
                               std::uint64_t source_length,
                               const std::string& what);

// Writes at `building` (replaced if present) the document of `job`, its
// payload's text made and sent a piece at a time: the new payload of a
// large document is never held as one text. Answers the document's length,
// which the placing step checks; `job` is left as given (its payload is set
// aside while the rest is encoded).
Result<std::uint64_t> build_job_document(RedisConnection& conn,
                                         const std::string& building,
                                         Job& job);

// WATCHes `building` and checks that it still holds `length` bytes: after
// this, a MULTI/EXEC with place_built's commands writes the whole document
// or nothing. False when it does not (the caller builds it again).
Result<bool> watch_built(RedisConnection& conn, const std::string& building,
                         std::uint64_t length);

// The commands that move the built document to `target`, for the caller's
// MULTI.
std::vector<Argv> place_built(const std::string& building,
                              const std::string& target);

}  // namespace tovrin::storage::redis_backend
