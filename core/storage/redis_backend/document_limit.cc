// SPDX-License-Identifier: Apache-2.0
// Sizing job documents against the server's bulk limit.
#include "core/storage/redis_backend/document_limit.h"

#include <optional>
#include <string>

namespace tovrin::storage::redis_backend {

namespace {

// The fields of a document other than its texts and byte arrays: names,
// numbers, a status name, with room to spare.
constexpr std::uint64_t kFixedFieldsBytes = 1024;

std::uint64_t text_length(const std::optional<std::string>& text) {
  // Escapes lengthen a text; the headroom absorbs them.
  return text ? text->size() : 0;
}

std::string limit_text(std::uint64_t limit) {
  return std::to_string(limit) +
         " bytes (the server's proto-max-bulk-len; payloads and results are "
         "stored as JSON arrays of byte values, up to 4 bytes per byte)";
}

}  // namespace

std::uint64_t bytes_json_length(const Bytes& bytes) {
  std::uint64_t out = 2;  // "[]"
  for (std::uint8_t b : bytes) out += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  if (!bytes.empty()) out += bytes.size() - 1;  // the commas
  return out;
}

Status check_new_job_fits(const NewJob& request, std::uint64_t limit) {
  std::uint64_t size = kFixedFieldsBytes + bytes_json_length(request.payload) +
                       request.queue.size() + request.task_name.size() +
                       text_length(request.unique_key) +
                       text_length(request.metadata) +
                       text_length(request.notes) +
                       text_length(request.namespace_) +
                       text_length(request.debounce_key);
  if (size + kFinishHeadroomBytes <= limit) return ok_status();
  return CoreError::permanent(
      "job too large for the Redis store: its document would take about " +
      std::to_string(size) + " bytes, and with room to finish it the limit is " +
      limit_text(limit) + "; pass large data by reference instead");
}

Status check_finished_document_fits(const Job& job,
                                    std::uint64_t document_bytes,
                                    std::uint64_t limit) {
  if (document_bytes <= limit) return ok_status();
  return CoreError::permanent(
      "job " + job.id + ": its result is too large for the Redis store: the "
      "finished job's document would take " +
      std::to_string(document_bytes) + " bytes, over the limit of " +
      limit_text(limit));
}

}  // namespace tovrin::storage::redis_backend
