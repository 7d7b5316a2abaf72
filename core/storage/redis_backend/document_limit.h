// SPDX-License-Identifier: Apache-2.0
// The size bound of a job document. A document is one Redis string, and the
// server refuses (by dropping the connection) any command argument longer
// than its proto-max-bulk-len. Payload and result are stored as JSON arrays
// of byte values, up to four characters per byte, so a large argument or
// result can make a document the server never takes: such a job would be
// retried for ever. So a new job must leave room under the bound for what
// finishing it adds, and a result that does not fit fails its job for good.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/job.h"
#include "core/result.h"

namespace tovrin::storage::redis_backend {

// Room a new job leaves under the bound for what its finished document adds
// besides a result: times, a status, an error text.
inline constexpr std::uint64_t kFinishHeadroomBytes = 64 * 1024;

// The length of `bytes` written as a JSON array of byte values. Cannot fail.
std::uint64_t bytes_json_length(const Bytes& bytes);

// Refuses a new job whose document would not leave kFinishHeadroomBytes
// under `limit`, with the permanent error naming the limit. Cannot fail
// otherwise.
Status check_new_job_fits(const NewJob& request, std::uint64_t limit);

// Refuses a finished job's document of `document_bytes` over `limit` with
// the permanent error "job <id>: its result is too large for the Redis
// store ...": retrying cannot help.
Status check_finished_document_fits(const Job& job,
                                    std::uint64_t document_bytes,
                                    std::uint64_t limit);

}  // namespace tovrin::storage::redis_backend
