// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/document_edit.h"

#include <utility>

#include "core/json/json.h"

namespace tovrin::storage::redis_backend {

namespace {
constexpr std::string_view kKey = "\"payload\":[";
}  // namespace

std::optional<PayloadSpan> payload_span(std::string_view document) {
  // Inside a JSON string every quote is escaped, so the first unescaped
  // "payload":[ is the key; the array holds only numbers, so its first ]
  // closes it.
  const std::size_t key = document.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t begin = key + kKey.size() - 1;
  const std::size_t close = document.find(']', begin);
  if (close == std::string_view::npos) return std::nullopt;
  return PayloadSpan{begin, close + 1};
}

std::optional<DocumentEnds> document_ends(std::string_view first,
                                          std::string_view last) {
  const std::size_t key = first.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  // `last` begins inside the payload's values when they reach its first
  // closing bracket; the field after it tells that bracket from one of a
  // later array (a result).
  const std::size_t close = last.find_first_not_of("0123456789,");
  if (close == std::string_view::npos ||
      last.substr(close, kAfterJobPayload.size()) != kAfterJobPayload) {
    return std::nullopt;
  }
  return DocumentEnds{std::string(first.substr(0, key + kKey.size())),
                      std::string(last.substr(close))};
}

std::optional<Job> decode_without_payload(std::string_view document) {
  if (document.size() <= kWholeCompareBytes) return std::nullopt;
  const std::optional<PayloadSpan> span = payload_span(document);
  if (!span) return std::nullopt;
  std::string shell(document.substr(0, span->begin + 1));
  shell += document.substr(span->end - 1);
  Result<Job> job = json::decode<Job>(shell);
  // Written back by this writer, the text before the payload must be the
  // same, byte for byte, for with_payload_of to splice.
  if (!job.ok() || json::encode(job.value()).compare(0, span->begin + 1,
                                                      shell, 0,
                                                      span->begin + 1) != 0) {
    return std::nullopt;
  }
  return std::move(job).value();
}

std::string with_payload_of(std::string_view document, const Job& updated) {
  const std::string shell = json::encode(updated);
  const std::size_t end = payload_span(document)->end;
  const std::size_t fresh_end = payload_span(shell)->end;
  std::string out;
  out.reserve(end + shell.size() - fresh_end);
  out.append(document.substr(0, end));
  out.append(std::string_view(shell).substr(fresh_end));
  return out;
}

const std::string& job_fields_lua() {
  static const std::string text = R"lua(
local function job_fields(key)
  local n = redis.call('STRLEN', key)
  if n == 0 then return nil end
  if n > )lua" + std::to_string(kWholeCompareBytes) + R"lua( then
    local first = redis.call('GETRANGE', key, 0, )lua" +
      std::to_string(kHeadBytes - 1) + R"lua()
    local last = redis.call('GETRANGE', key, -)lua" +
      std::to_string(kTailBytes) + R"lua(, -1)
    local at = string.find(first, '"payload":[', 1, true)
    local close = string.find(last, '[^0-9,]')
    if at and close and string.sub(last, close, close + 10) == '],"status":' then
      return cjson.decode(string.sub(first, 1, at + 10) .. string.sub(last, close))
    end
  end
  return cjson.decode(redis.call('GET', key))
end
)lua";
  return text;
}

const std::string& job_namespace_lua() {
  // Inside a JSON string every quote is escaped, so the key's text stands
  // only as the key: its last occurrence in the window is the field, and
  // the document from there on is an object of the fields that end it.
  static const std::string text = R"lua(
local function job_namespace(key)
  local last = redis.call('GETRANGE', key, -)lua" +
      std::to_string(kNamespaceTailBytes) + R"lua(, -1)
  if last == '' then return nil end
  local at, from = nil, 1
  repeat
    local found = string.find(last, ',"namespace":', from, true)
    if found then at, from = found, found + 1 end
  until not found
  if not at then return false end
  local ok, fields = pcall(cjson.decode, '{' .. string.sub(last, at + 1))
  if not ok or type(fields) ~= 'table' then return false end
  local ns = fields.namespace
  if ns == cjson.null then return true, nil end
  if type(ns) ~= 'string' then return false end
  return true, ns
end
)lua";
  return text;
}

namespace {

// The edit around the payload of a document `length` bytes long, read as
// `read` (whole, or its ends) with its payload array at `span`, into
// `shell`, the updated job encoded without its payload. None when the text
// before the payload is not the writer's.
std::optional<DocumentEdit> edit_around(std::string_view read,
                                        PayloadSpan span, std::uint64_t length,
                                        std::string_view shell) {
  const std::optional<PayloadSpan> fresh = payload_span(shell);
  const std::size_t tail = read.size() - span.end;
  if (!fresh || length < tail ||
      read.substr(0, span.begin) != shell.substr(0, fresh->begin)) {
    return std::nullopt;
  }
  DocumentEdit edit;
  edit.head = read.substr(0, span.begin);
  edit.length = length;
  edit.at = length - tail;
  edit.old_tail = read.substr(span.end);
  edit.new_tail = shell.substr(fresh->end);
  if (edit.new_tail.size() < edit.old_tail.size()) {
    // A JSON object may hold whitespace before its closing brace.
    edit.new_tail.insert(edit.new_tail.size() - 1,
                         edit.old_tail.size() - edit.new_tail.size(), ' ');
  }
  return edit;  // too large to keep
}

}  // namespace

DocumentEdit edit_document(std::string read_text, Job& updated,
                           std::size_t keep_up_to) {
  if (read_text.size() > kWholeCompareBytes) {
    if (const std::optional<PayloadSpan> read = payload_span(read_text)) {
      Bytes payload = std::move(updated.payload);
      updated.payload.clear();
      const std::string shell = json::encode(updated);
      updated.payload = std::move(payload);
      if (std::optional<DocumentEdit> edit =
              edit_around(read_text, *read, read_text.size(), shell)) {
        return std::move(*edit);
      }
    }
  }
  // Compared and written whole: a small document, or one not in the
  // writer's form.
  DocumentEdit edit;
  edit.length = read_text.size();
  edit.new_tail = json::encode(updated);
  edit.old_tail = std::move(read_text);
  if (edit.new_tail.size() <= keep_up_to) edit.text = edit.new_tail;
  return edit;
}

std::optional<DocumentEdit> edit_ends(std::string_view ends,
                                      std::uint64_t length,
                                      const Job& updated) {
  const std::optional<PayloadSpan> read = payload_span(ends);
  if (!read || read->end != read->begin + 2 || !updated.payload.empty()) {
    return std::nullopt;
  }
  return edit_around(ends, *read, length, json::encode(updated));
}

const std::string& document_edit_lua() {
  static const std::string text = R"lua(
local function edit_holds(key, head, length, at, old_tail)
  if at == 0 then return redis.call('GET', key) == old_tail end
  return redis.call('STRLEN', key) == length
      and redis.call('GETRANGE', key, 0, #head - 1) == head
      and redis.call('GETRANGE', key, at, -1) == old_tail
end
local function edit_write(key, at, new_tail)
  if at == 0 then
    redis.call('SET', key, new_tail)
  else
    redis.call('SETRANGE', key, at, new_tail)
  end
end
)lua";
  return text;
}

}  // namespace tovrin::storage::redis_backend
