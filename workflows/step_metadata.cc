// SPDX-License-Identifier: Apache-2.0
// The step-metadata JSON: a writer that leaves absent fields out, and a
// strict reader of the name-to-step object.
#include "workflows/step_metadata.h"

#include <string>

#include "workflows/workflow_error.h"

namespace tovrin::workflows {

namespace {

// Absent and empty differ: an empty string that is present is still written, as "".
void opt_string(json::Writer& w, std::string_view key,
                const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

// One template serves the 32-bit and 64-bit fields; both are widened to int64 for the writer.
template <class I>
void opt_int(json::Writer& w, std::string_view key, const std::optional<I>& v) {
  if (!v) return;
  w.key(key);
  w.int64(*v);
}

// Reads the whole document into `out`. After a failure `out` may hold the steps read before it, so
// a caller must drop it.
Status read_map(json::Reader& r, StepMetadataMap& out) {
  TOVRIN_TRY(r.begin_object("a map"));
  while (true) {
    std::string_view key;
    TOVRIN_ASSIGN_OR_RETURN(bool more, r.next_key(key));
    if (!more) break;
    // `key` is only a view, so the name is copied before the reader moves on to the step.
    std::string name(key);
    TOVRIN_TRY(r.read_colon());
    // A fresh step for each name; a reused one would carry fields of the previous step into a step
    // that leaves them out.
    StepMetadata step;
    TOVRIN_TRY(json::Codec<StepMetadata>::read(r, step));
    // Assigning is what makes the later of two equal names win; a plain insert would keep the
    // first.
    out.insert_or_assign(std::move(name), std::move(step));
  }
  TOVRIN_TRY(r.end_object());
  return r.finish();
}

}  // namespace

// The member names must match those in RecordTraits<StepMetadata>::desc() below, which the reader
// goes by; a field added in one place has to be added in the other.
void write_step_metadata(json::Writer& w, const StepMetadata& s) {
  w.begin_object();
  w.key("task_name");
  w.string(s.task_name);
  opt_string(w, "queue", s.queue);
  opt_string(w, "args_template", s.args_template);
  opt_string(w, "kwargs_template", s.kwargs_template);
  opt_int(w, "max_retries", s.max_retries);
  opt_int(w, "timeout_ms", s.timeout_ms);
  opt_int(w, "priority", s.priority);
  opt_string(w, "fan_out", s.fan_out);
  opt_string(w, "fan_in", s.fan_in);
  opt_string(w, "condition", s.condition);
  opt_string(w, "gate", s.gate);
  opt_string(w, "sub_workflow", s.sub_workflow);
  opt_string(w, "compensate", s.compensate);
  opt_string(w, "cache", s.cache);
  w.end_object();
}

// The iteration order of an unordered_map is unspecified, so equal maps may give different texts.
// Compare maps with step_metadata_map_eq(), not their documents.
std::string serialize_step_metadata(const StepMetadataMap& steps) {
  json::Writer w;
  w.begin_object();
  for (const auto& [name, step] : steps) {
    w.key(name);
    write_step_metadata(w, step);
  }
  w.end_object();
  return w.take();
}

Result<StepMetadataMap> deserialize_step_metadata_map(std::string_view text) {
  json::Reader r(text);
  StepMetadataMap out;
  // `out` is returned only after a good read, so a half-filled map never reaches the caller.
  Status s = read_map(r, out);
  if (!s.ok()) return std::move(s).error();
  return out;
}

Result<StepMetadataMap> parse_step_metadata_json(std::string_view text) {
  auto parsed = deserialize_step_metadata_map(text);
  if (parsed.ok()) return parsed;
  return invalid_step_metadata("invalid JSON: " + parsed.error().detail());
}

bool step_metadata_map_eq(const StepMetadataMap& a, const StepMetadataMap& b) {
  // With equal sizes and unique names, finding each step of `a` in `b` also proves that `b` has no
  // extra one, so a single walk is enough.
  if (a.size() != b.size()) return false;
  for (const auto& [name, step] : a) {
    auto it = b.find(name);
    if (it == b.end() || !(it->second == step)) return false;
  }
  return true;
}

}  // namespace tovrin::workflows

namespace tovrin::json {

using workflows::StepMetadata;

const RecordDesc<StepMetadata>& RecordTraits<StepMetadata>::desc() {
  // Built once, on the first call, and shared by reference afterwards; C++ makes the
  // initialisation of a local static thread-safe.
  static const RecordDesc<StepMetadata> d = [] {
    // The list order is the order of the positional form, and the second text states the number of
    // fields, so a new field changes both.
    RecordDesc<StepMetadata> desc{
        "struct StepMetadata",
        "struct StepMetadata with 14 elements",
        {
            field<&StepMetadata::task_name>("task_name"),
            field<&StepMetadata::queue>("queue"),
            field<&StepMetadata::args_template>("args_template"),
            field<&StepMetadata::kwargs_template>("kwargs_template"),
            field<&StepMetadata::max_retries>("max_retries"),
            field<&StepMetadata::timeout_ms>("timeout_ms"),
            field<&StepMetadata::priority>("priority"),
            field<&StepMetadata::fan_out>("fan_out"),
            field<&StepMetadata::fan_in>("fan_in"),
            field<&StepMetadata::condition>("condition"),
            field<&StepMetadata::gate>("gate"),
            field<&StepMetadata::sub_workflow>("sub_workflow"),
            field<&StepMetadata::compensate>("compensate"),
            field<&StepMetadata::cache>("cache"),
        }};
    // Optional fields may also be cut off the end of the positional form;
    // every step is read into a fresh value, so "keep" means "absent".
    for (std::size_t i = 1; i < desc.fields.size(); ++i) {
      // Starting at index 1 leaves task_name, at index 0, with the presence that field<> gave it.
      desc.fields[i].presence = Presence::kDefaulted;
    }
    return desc;
  }();
  return d;
}

}  // namespace tovrin::json
