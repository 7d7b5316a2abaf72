// SPDX-License-Identifier: Apache-2.0
// DagError, the graph library's one error type, and DagResult<T>, a value or
// a DagError. Callers show display(), usually inside a message of their own
// ("add_edge failed: Node not found: x").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tovrin::dag {

class DagError {
 public:
  enum class Kind : std::uint8_t {
    kCycleDetected,  // "Cycle detected: {}"
    kNodeNotFound,   // "Node not found: {}"
    kDuplicateNode,  // "Duplicate node: {}"
    kEdgeNotFound,   // "Edge not found: {} -> {}"
    kStaleNodeRef,   // "Stale node reference: {} (...)"
    kGraph,          // "Graph error: {}"
  };

  static DagError cycle_detected(std::string text) {
    return DagError(Kind::kCycleDetected, std::move(text));
  }
  static DagError node_not_found(std::string name) {
    return DagError(Kind::kNodeNotFound, std::move(name));
  }
  static DagError duplicate_node(std::string name) {
    return DagError(Kind::kDuplicateNode, std::move(name));
  }
  static DagError edge_not_found(std::string from, std::string to) {
    return DagError(Kind::kEdgeNotFound, std::move(from), std::move(to));
  }
  static DagError stale_node_ref(std::string text) {
    return DagError(Kind::kStaleNodeRef, std::move(text));
  }
  static DagError graph(std::string text) {
    return DagError(Kind::kGraph, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The carried text (the name, the cycle text, ...), without the prefix.
  const std::string& text() const { return text_; }
  // The full display text, e.g. "Node not found: x".
  std::string display() const;

 private:
  DagError(Kind kind, std::string text, std::string second = {})
      : kind_(kind), text_(std::move(text)), second_(std::move(second)) {}

  Kind kind_;
  std::string text_;
  std::string second_;  // the to name of kEdgeNotFound
};

// A value or a DagError. Operations without a value use DagResult<Unit>.
struct Unit {};

template <class T>
class [[nodiscard]] DagResult {
 public:
  DagResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  DagResult(DagError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  // REQUIRES: !ok().
  const DagError& error() const& { return std::get<1>(v_); }
  DagError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, DagError> v_;
};

using DagStatus = DagResult<Unit>;

}  // namespace tovrin::dag
