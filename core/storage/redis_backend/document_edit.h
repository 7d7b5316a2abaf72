// SPDX-License-Identifier: Apache-2.0
// A job document around its payload. A document begins with the job's
// id, queue, task name and payload, in that order (the writer's fixed field
// order, the same in every release), and everything a start or a script
// looks at (status, times, attempt, namespace) comes after the payload. A
// payload can be hundreds of megabytes, several times that as JSON: sending
// it back with every start made the start of a large job outlast the reply
// bound, and the batch it started in with it, again and again; decoding it
// in a script held the whole server. So a large document is looked at by
// its ends (its first and last bytes give the job without its payload),
// and a start or a give-back compares and rewrites only its ends: its
// length, its head and its tail, writing the new tail over the old with
// SETRANGE. The stored document stays the same JSON; a new tail shorter
// than the old one is padded with spaces before its closing brace.
//
// What the compare leaves out is the payload of a large document, which
// only a debounced enqueue's slide of a Pending job changes, and then
// nearly always its length or its due time too (and the walk reads the
// whole document just before the start). A small document is compared
// and written whole, as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/job.h"

namespace tovrin::storage::redis_backend {

// Documents up to this size are compared and written whole (a start of
// a job with a small payload costs what it did), and read whole when
// candidates are looked at; a larger one is looked at by its ends (the
// first kHeadBytes and the last kTailBytes) and read whole only to start.
inline constexpr std::size_t kWholeCompareBytes = 1u << 20;
inline constexpr std::size_t kHeadBytes = 4096;
inline constexpr std::size_t kTailBytes = 64u << 10;

// The payload array of a document: [begin, end) spans "[...]". None when
// the document has no payload array in the writer's form.
struct PayloadSpan {
  std::size_t begin;
  std::size_t end;
};
std::optional<PayloadSpan> payload_span(std::string_view document);

// A document's text without its payload's values: through its payload's
// opening bracket, then from its closing bracket on. It decodes as the job
// with an empty payload.
struct DocumentEnds {
  std::string head;
  std::string tail;
  std::string text() const { return head + tail; }
};
// What follows a job document's payload in the writer's field order.
inline constexpr std::string_view kAfterJobPayload = "],\"status\":";
// The ends of a job document whose first and last bytes are `first` and
// `last`; none when these do not hold them (a long queue name, a long
// error text): that document is to be read whole.
std::optional<DocumentEnds> document_ends(std::string_view first,
                                          std::string_view last);

// Lua: job_fields(key), the decoded job document at `key` (nil when
// absent), a large one decoded from its ends without its payload; raises
// when the document does not decode. Scripts that look at a job's fields
// read them with it: decoding a payload of millions of numbers in Lua
// would hold the whole server for seconds.
const std::string& job_fields_lua();

// Lua: job_namespace(key), the namespace of the job document at `key` as
// its last kNamespaceTailBytes show it, where the writer puts it (third
// from the end): nil when the document is absent; false when those bytes
// do not show it (a long namespace or debounce key, a document not in the
// writer's form: read the job another way); else true and the namespace
// (nil for none). No more of the document is read, whatever its size, so
// a count over many jobs costs the server a few kilobytes a job.
inline constexpr std::size_t kNamespaceTailBytes = 4096;
const std::string& job_namespace_lua();

// The job of a document of more than kWholeCompareBytes decoded without
// its payload (left empty), when the document is in the writer's form;
// none otherwise (decode it whole).
std::optional<Job> decode_without_payload(std::string_view document);
// The document of `updated`, a job decoded by decode_without_payload from
// `document`: the payload is taken over as it stands in `document`.
std::string with_payload_of(std::string_view document, const Job& updated);

// A compare-and-write of a document that was read as `length` bytes. With
// `at` 0 the document is compared and replaced whole: it holds while the
// stored document is `old_tail`, and `new_tail` replaces it. Otherwise it
// holds while the stored document is `length` bytes long, begins with
// `head` and has `old_tail` from byte `at` on; then `new_tail` (never
// shorter than `old_tail`) is written at `at`.
struct DocumentEdit {
  std::string head;
  std::uint64_t length = 0;
  std::uint64_t at = 0;
  std::string old_tail;
  std::string new_tail;
  // The whole document as the edit leaves it, when it is at most
  // `keep_up_to` bytes.
  std::optional<std::string> text;
};

// The edit that turns `read_text` (the document `updated` was decoded
// from) into the document of `updated`, whose id, queue, task name and
// payload are those read. `updated` is left as given (its payload is set
// aside while the rest is encoded). A document not in the writer's form is
// compared and rewritten whole.
DocumentEdit edit_document(std::string read_text, Job& updated,
                           std::size_t keep_up_to);
// The edit of a large document looked at by its ends: `ends` is the
// DocumentEnds::text() of a document `length` bytes long, `updated` the job
// decoded from it (its payload empty). None when the ends are not in the
// writer's form: edit the whole document (edit_document).
std::optional<DocumentEdit> edit_ends(std::string_view ends,
                                      std::uint64_t length,
                                      const Job& updated);

// Lua: edit_holds(key, head, length, at, old_tail), true while the
// document at `key` is as a DocumentEdit read it, and edit_write(key, at,
// new_tail), which applies the edit.
const std::string& document_edit_lua();

}  // namespace tovrin::storage::redis_backend
