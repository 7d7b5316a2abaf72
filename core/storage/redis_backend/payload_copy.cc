// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/payload_copy.h"

#include <algorithm>

#include "core/storage/redis_backend/job_docs.h"
#include "core/storage/redis_backend/script.h"

namespace tovrin::storage::redis_backend {

namespace {

// KEYS: 1 building, 2 source. ARGV: 1 offset in building, 2 first source
// byte, 3 last source byte, 4 ttl ms. Reply: the bytes copied, or -1 when
// the building key is gone.
const Script& piece_script() {
  static const Script s(R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return -1 end
local piece = redis.call('GETRANGE', KEYS[2], ARGV[2], ARGV[3])
redis.call('SETRANGE', KEYS[1], ARGV[1], piece)
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return #piece
)lua");
  return s;
}

}  // namespace

Result<bool> build_with_copy(RedisConnection& conn,
                             const std::string& building,
                             std::string_view head, const std::string& source,
                             std::uint64_t from, std::uint64_t to,
                             std::string_view tail) {
  const std::string ttl = std::to_string(kBuildingTtlMs);
  const std::uint64_t copied = to - from;
  // The tail written first sizes the string once: the pieces then fill it
  // in place rather than growing (and moving) it piece after piece.
  TOVRIN_TRY(conn.pipeline(
      {{"SET", building, std::string(head), "PX", ttl},
       {"SETRANGE", building, std::to_string(head.size() + copied),
        std::string(tail)}}));
  for (std::uint64_t at = from; at < to; at += kDocumentPieceBytes) {
    const std::uint64_t last = std::min<std::uint64_t>(to, at + kDocumentPieceBytes) - 1;
    TOVRIN_ASSIGN_OR_RETURN(
        Reply r, run_script(conn, piece_script(), {building, source},
                            {std::to_string(head.size() + (at - from)),
                             std::to_string(at), std::to_string(last), ttl}));
    TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, r.as_int());
    if (n != static_cast<std::int64_t>(last - at + 1)) return false;
  }
  return true;
}

namespace {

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

Result<std::uint64_t> build_with_values(RedisConnection& conn,
                                        const std::string& building,
                                        std::string_view head,
                                        const Bytes& values,
                                        std::string_view tail) {
  const std::string ttl = std::to_string(kBuildingTtlMs);
  std::uint64_t text = values.empty() ? 0 : values.size() - 1;
  for (std::uint8_t b : values) text += value_length(b);
  TOVRIN_TRY(conn.pipeline(
      {{"SET", building, std::string(head), "PX", ttl},
       {"SETRANGE", building, std::to_string(head.size() + text),
        std::string(tail)}}));
  // A piece's text is at most four characters a byte.
  constexpr std::size_t kPieceValues = kDocumentPieceBytes / 4;
  std::uint64_t at = head.size();
  std::string piece;
  for (std::size_t from = 0; from < values.size(); from += kPieceValues) {
    piece.clear();
    append_values(piece, values, from,
                  std::min(values.size(), from + kPieceValues));
    const std::uint64_t written = piece.size();
    TOVRIN_TRY(conn.pipeline({{"SETRANGE", building, std::to_string(at), piece},
                              {"PEXPIRE", building, ttl}}));
    at += written;
  }
  return head.size() + text + tail.size();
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
