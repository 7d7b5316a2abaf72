// SPDX-License-Identifier: Apache-2.0
// Encoder and decoder of the step snapshot (format in step_snapshot.h).
#include "core/steps/step_snapshot.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tovrin::steps::step_snapshot {

namespace {

// One step in the metadata line.
struct SnapshotEntry {
  std::int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::kRun;
  // Empty means the step has no result; 0 means it has one of zero bytes. The two stay distinct
  // through encode and decode.
  std::optional<std::uint64_t> result_len;
  std::optional<std::int64_t> wake_at;
  std::int64_t created_at = 0;
};

// The order matters: read_kind turns the index into a kind, with 1 as sleep. Names written through
// kind_name must appear here to be read back.
constexpr std::string_view kKindNames[] = {"run", "sleep"};

Status read_kind(json::Reader& r, SnapshotEntry& e) {
  TOVRIN_ASSIGN_OR_RETURN(std::size_t idx,
                          r.read_unit_variant(kKindNames, std::size(kKindNames)));
  e.kind = idx == 1 ? StepKind::kSleep : StepKind::kRun;
  return ok_status();
}

// A byte count, or null.
Status read_result_len(json::Reader& r, SnapshotEntry& e) {
  // Null has to be tried first, since read_usize below expects a number.
  TOVRIN_ASSIGN_OR_RETURN(bool null, r.read_null_if_present());
  if (null) {
    e.result_len.reset();
    return ok_status();
  }
  std::uint64_t n = 0;
  TOVRIN_TRY(r.read_usize(n));
  e.result_len = n;
  return ok_status();
}

const json::RecordDesc<SnapshotEntry>& entry_desc() {
  using json::Presence;
  using E = SnapshotEntry;
  // Built once, on the first call, and shared by reference afterwards. The "6 elements" text must
  // be kept in step with the field list.
  static const json::RecordDesc<E> desc{
      "struct SnapshotEntry",
      "struct SnapshotEntry with 6 elements",
      {
          json::field<&E::seq>("seq"),
          json::field<&E::step_key>("step_key"),
          {"kind", Presence::kRequired, &read_kind,
           [](json::Writer& w, const E& e) { w.string(kind_name(e.kind)); }},
          {"result_len", Presence::kOptional, &read_result_len,
           [](json::Writer& w, const E& e) {
             json::Codec<std::optional<std::uint64_t>>::write(w, e.result_len);
           },
           [](E& e) { e.result_len.reset(); }},
          json::field<&E::wake_at>("wake_at"),
          json::field<&E::created_at>("created_at"),
      }};
  return desc;
}

std::string for_job(std::string_view job_id) {
  std::string out = "the step snapshot for job ";
  out.append(job_id);
  return out;
}

}  // namespace

}  // namespace tovrin::steps::step_snapshot

namespace tovrin::json {
// Stands in the json namespace because a specialization must be declared in a namespace enclosing
// its primary template, and above encode and decode because it must be seen before their calls
// instantiate it.
template <>
struct RecordTraits<steps::step_snapshot::SnapshotEntry> {
  static const RecordDesc<steps::step_snapshot::SnapshotEntry>& desc() {
    return steps::step_snapshot::entry_desc();
  }
};
}  // namespace tovrin::json

namespace tovrin::steps::step_snapshot {

// Writes one metadata line, a newline, then the results back to back with no separators; the
// lengths in the metadata are the only way to split them. Results "ab", none and "xyz" give
// lengths 2, null and 3 and the body "abxyz".
Bytes encode(const std::vector<RecordedStep>& steps) {
  std::vector<SnapshotEntry> entries;
  entries.reserve(steps.size());
  std::size_t body = 0;
  for (const RecordedStep& s : steps) {
    // Stays empty for a step without a result, which is written as null and adds nothing to the
    // body.
    std::optional<std::uint64_t> len;
    if (s.result) {
      len = s.result->size();
      body += s.result->size();
    }
    entries.push_back({s.seq, s.step_key, s.kind, len, s.wake_at, s.created_at});
  }
  // The writer cannot fail, so the metadata line is never the "[]" stand-in
  // of a failed write.
  const std::string line = json::encode(entries);
  Bytes out;
  // The exact final size: line, newline and results, so the appends below need no reallocation.
  out.reserve(line.size() + 1 + body);
  out.insert(out.end(), line.begin(), line.end());
  out.push_back('\n');
  // Must follow the same order as the entries, because decode hands out the body from the front.
  for (const RecordedStep& s : steps) {
    if (s.result) out.insert(out.end(), s.result->begin(), s.result->end());
  }
  return out;
}

Result<std::vector<RecordedStep>> decode(std::string_view job_id,
                                         std::string_view snapshot) {
  // Only the first newline separates the parts; results may hold newline bytes of their own. The
  // metadata line itself must therefore contain no raw newline.
  const std::size_t newline = snapshot.find('\n');
  if (newline == std::string_view::npos) {
    return CoreError::unavailable(for_job(job_id) + " has no metadata line");
  }
  Result<std::vector<SnapshotEntry>> entries =
      json::decode<std::vector<SnapshotEntry>>(snapshot.substr(0, newline));
  if (!entries.ok()) {
    return CoreError::unavailable(for_job(job_id) +
                                  " has an unreadable metadata line: " +
                                  entries.error().detail());
  }
  std::string_view body = snapshot.substr(newline + 1);
  std::vector<RecordedStep> out;
  out.reserve(entries->size());
  for (SnapshotEntry& e : *entries) {
    // The job id is not part of the snapshot, so the caller's is stamped on each step. The step
    // key is moved out of the entry, which is not read for it again.
    RecordedStep step{std::string(job_id), std::move(e.step_key), e.seq,
                      e.kind, std::nullopt, e.wake_at, e.created_at};
    if (e.result_len) {
      const std::uint64_t n = *e.result_len;
      // Compared before slicing, so neither the copy nor remove_prefix can run past the end. A
      // body of 3 bytes with lengths 2 and 5 fails at the second step with "1 of 5 bytes".
      if (n > body.size()) {
        return CoreError::unavailable(
            for_job(job_id) + " is truncated at step " + step.step_key + " (" +
            std::to_string(body.size()) + " of " + std::to_string(n) +
            " bytes)");
      }
      // Copies the bytes, so the step does not depend on the caller's snapshot buffer staying
      // alive.
      step.result = Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
      body.remove_prefix(static_cast<std::size_t>(n));
    }
    out.push_back(std::move(step));
  }
  // Every byte must belong to a step: lengths 2 and 3 over a 6-byte body leave 1 byte, and the
  // whole snapshot is refused.
  if (!body.empty()) {
    return CoreError::unavailable(for_job(job_id) + " carries " +
                                  std::to_string(body.size()) +
                                  " byte(s) no step claims");
  }
  return out;
}

}  // namespace tovrin::steps::step_snapshot
