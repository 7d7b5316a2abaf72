// SPDX-License-Identifier: Apache-2.0
// SerializableGraph: the exchange form of a workflow graph, and its JSON
// document. The writer always produces one layout (pretty, two-space indent,
// fixed member order, optional members left out) so that the same steps
// always give the same bytes: a submission reuses a stored definition only
// when the bytes are equal. The reader accepts more than the writer makes
// (records as arrays, unknown members, integer weights, null for optional
// members) and refuses a missing or null weight. Graph rules (unique names,
// known endpoints, no cycle) belong to Dag::from_serializable, not here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tovrin::dag {

// Any JSON value, kept as its compact text.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

struct SerializableNode {
  std::string name;
  std::optional<RawJson> payload;  // null reads as absent
};

struct SerializableEdge {
  std::string from;
  std::string to;
  double weight = 1.0;
  std::optional<std::string> label;
};

struct SerializableGraph {
  std::vector<SerializableNode> nodes;
  std::vector<SerializableEdge> edges;

  // Reads one document; the error is the JSON reader's (a kJson CoreError
  // whose detail() is the message with " at line L column C").
  static Result<SerializableGraph> from_json(std::string_view text);
};

// The pretty document of `graph`. Non-finite weights are written as null.
std::string write_graph_json(const SerializableGraph& graph);

}  // namespace tovrin::dag

namespace tovrin::json {

template <>
struct Codec<dag::RawJson> {
  static Status read(Reader& r, dag::RawJson& v) {
    return r.read_raw_value(v.text);
  }
  static void write(Writer& w, const dag::RawJson& v) { w.raw(v.text); }
};

template <>
struct RecordTraits<dag::SerializableNode> {
  static const RecordDesc<dag::SerializableNode>& desc();
};
template <>
struct RecordTraits<dag::SerializableEdge> {
  static const RecordDesc<dag::SerializableEdge>& desc();
};
template <>
struct RecordTraits<dag::SerializableGraph> {
  static const RecordDesc<dag::SerializableGraph>& desc();
};

}  // namespace tovrin::json
