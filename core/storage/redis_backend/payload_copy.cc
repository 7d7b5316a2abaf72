// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/payload_copy.h"

#include <algorithm>
#include <functional>

#include "core/json/json.h"
#include "core/storage/redis_backend/document_edit.h"
#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 building, 2 source. ARGV: 1 the building's length, 2 first
// source byte, 3 last source byte, 4 where the piece goes in the building,
// 5 ttl ms. Reply: the bytes copied, or -1 when the building key is not
// the document sent (it expired): nothing is written then.
const Script& piece_script() {
  static const Script s(R"lua(
if redis.call('STRLEN', KEYS[1]) ~= tonumber(ARGV[1]) then return -1 end
local piece = redis.call('GETRANGE', KEYS[2], ARGV[2], ARGV[3])
redis.call('SETRANGE', KEYS[1], ARGV[4], piece)
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return #piece
)lua");
  return s;
}

const std::string& ttl_text() {
  static const std::string text = std::to_string(kBuildingTtlMs);
  return text;
}

// Writes at `building`, to live kBuildingTtlMs, the document of `length`
// bytes that is `head`, what `middle` makes (called until it answers that
// it made its last) and `tail`, sent as it is made
// (RedisConnection::command_streamed).
Status write_document(RedisConnection& conn, const std::string& building,
                      std::uint64_t length, std::string_view head,
                      const std::function<bool(std::string& out)>& middle,
                      std::string_view tail) {
  bool headed = false;
  bool ended = false;
  TOVRIN_TRY(conn.command_streamed(
      {"SET", building, "", "PX", ttl_text()}, 2, length,
      [&](std::string& out) -> Status {
        if (!headed) {
          out.append(head);
          headed = true;
        }
        if (!ended && middle(out)) {
          out.append(tail);
          ended = true;
        }
        return ok_status();
      }));
  return ok_status();
}

std::size_t value_length(std::uint8_t b) { return b >= 100 ? 3 : b >= 10 ? 2 : 1; }

// The values of bytes[from, to) as the JSON writer writes them, each after
// a comma unless it is the array's first.
void append_values(std::string& out, const Bytes& bytes, std::size_t from,
                   std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (i != 0) out.push_back(',');
    const std::uint8_t b = bytes[i];
    if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
    if (b >= 10) out.push_back(static_cast<char>('0' + b / 10 % 10));
    out.push_back(static_cast<char>('0' + b % 10));
  }
}

}  // namespace

Result<bool> build_around_copy(RedisConnection& conn,
                               const std::string& building,
                               std::string_view shell,
                               const std::string& source,
                               std::string_view source_ends,
                               std::uint64_t source_length,
                               const std::string& what) {
  const std::optional<PayloadSpan> around = payload_span(shell);
  const std::optional<PayloadSpan> values = payload_span(source_ends);
  if (!around || !values || around->end != around->begin + 2 ||
      values->end != values->begin + 2 || source_length < source_ends.size()) {
    return CoreError::redis(what + " cannot be copied around its payload");
  }
  const std::string_view head = shell.substr(0, around->begin + 1);
  const std::string_view tail = shell.substr(around->begin + 1);
  const std::uint64_t from = values->begin + 1;
  const std::uint64_t to = source_length - (source_ends.size() - from);
  const std::uint64_t length = head.size() + (to - from) + tail.size();
  // Sent whole with the payload's room filled in, then the payload's text
  // copied into that room in place: the document never grows, so no piece
  // moves what the earlier ones wrote.
  std::uint64_t room = to - from;
  TOVRIN_TRY(write_document(
      conn, building, length, head,
      [&](std::string& out) {
        const std::uint64_t n =
            std::min<std::uint64_t>(room, kDocumentPieceBytes);
        out.append(static_cast<std::size_t>(n), ' ');
        room -= n;
        return room == 0;
      },
      tail));
  const std::string total = std::to_string(length);
  for (std::uint64_t at = from; at < to; at += kDocumentPieceBytes) {
    const std::uint64_t end =
        std::min<std::uint64_t>(to, at + kDocumentPieceBytes);
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, run_script(conn, piece_script(), {building, source},
                            {total, std::to_string(at), std::to_string(end - 1),
                             std::to_string(head.size() + (at - from)),
                             ttl_text()}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
    if (n != static_cast<std::int64_t>(end - at)) return false;
  }
  return watch_built(conn, building, length);
}

Result<std::uint64_t> build_job_document(RedisConnection& conn,
                                         const std::string& building,
                                         Job& job) {
  Bytes payload = std::move(job.payload);
  job.payload.clear();
  const std::string shell = json::encode(job);
  job.payload = std::move(payload);
  const std::optional<PayloadSpan> span = payload_span(shell);
  if (!span) return CoreError::plain("a job document without its payload");
  const std::string_view head =
      std::string_view(shell).substr(0, span->begin + 1);
  const std::string_view tail = std::string_view(shell).substr(span->begin + 1);
  const Bytes& values = job.payload;
  std::uint64_t length = head.size() + tail.size();
  if (!values.empty()) length += values.size() - 1;
  for (std::uint8_t b : values) length += value_length(b);
  // A piece's text is at most four characters a byte.
  constexpr std::size_t kPieceValues = kDocumentPieceBytes / 4;
  std::size_t next = 0;
  TOVRIN_TRY(write_document(
      conn, building, length, head,
      [&](std::string& out) {
        const std::size_t end = std::min(values.size(), next + kPieceValues);
        append_values(out, values, next, end);
        next = end;
        return next == values.size();
      },
      tail));
  return length;
}

Result<bool> watch_built(RedisConnection& conn, const std::string& building,
                         std::uint64_t length) {
  TOVRIN_TRY(conn.command({"WATCH", building}));
  conn.set_watching(true);
  TOVRIN_ASSIGN_OR_RETURN(Reply r, conn.command({"STRLEN", building}));
  TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
  return n == static_cast<std::int64_t>(length);
}

std::vector<Argv> place_built(const std::string& building,
                              const std::string& target) {
  return {{"RENAME", building, target}, {"PERSIST", target}};
}

}  // namespace tovrin::storage::redis_backend
