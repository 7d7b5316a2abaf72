// SPDX-License-Identifier: Apache-2.0
// Notes parsing on nlohmann's SAX interface. A small tree of our own keeps
// every number's literal text, so an integer beyond 64 bits or a float's
// spelling survives a publish unchanged, and the output goes through the
// project's JSON writer. The origin reader builds no tree at all: it only
// watches the top-level members, so nesting depth costs it nothing.

#include "core/options/notes.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/free_form.h"
#include "core/json/json.h"

namespace tovrin {

namespace {

using Sax = nlohmann::json_sax<nlohmann::json>;

// Same limit as the record reader: 127 nested levels read, a 128th fails.
constexpr std::size_t kMaxDepth = json::kMaxNesting;

// A named member of an object node. A struct rather than std::pair: under
// clang, std::pair<std::string, Node> inside Node itself instantiates the
// pair while Node is still incomplete.
struct Member;

struct Node {
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kNumber,
    kString,
    kArray,
    kObject
  };
  Kind kind = Kind::kNull;
  bool flag = false;
  std::string text;  // number literal or string value
  std::vector<Node> items;
  std::vector<Member> members;  // in input order
};

struct Member {
  std::string name;
  Node value;
};

class TreeBuilder : public Sax {
 public:
  bool null() override { return add(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::kBool;
    n.flag = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    return add(number(std::to_string(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return add(number(std::to_string(v)));
  }
  bool number_float(number_float_t, const string_t& literal) override {
    return add(number(literal));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::kString;
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(Node::Kind::kObject); }
  bool key(string_t& k) override {
    open_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }

  bool too_deep() const { return too_deep_; }
  Node& root() { return root_; }

 private:
  struct Open {
    Node node;
    std::string pending_key;
  };

  static Node number(std::string literal) {
    Node n;
    n.kind = Node::Kind::kNumber;
    n.text = std::move(literal);
    return n;
  }

  bool open(Node::Kind kind) {
    if (open_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Open{});
    open_.back().node.kind = kind;
    return true;
  }

  bool close() {
    Node done = std::move(open_.back().node);
    open_.pop_back();
    return add(std::move(done));
  }

  bool add(Node value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().node.kind == Node::Kind::kObject) {
      open_.back().node.members.push_back(
          Member{std::move(open_.back().pending_key), std::move(value)});
    } else {
      open_.back().node.items.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Open> open_;
  Node root_;
  bool too_deep_ = false;
};

// Sorts members by name (byte order) and keeps the last of repeated names,
// as a parser that overwrites would.
void normalise(std::vector<Member>& members) {
  std::stable_sort(
      members.begin(), members.end(),
      [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<Member> kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    if (!kept.empty() && kept.back().name == m.name) {
      kept.back() = std::move(m);
    } else {
      kept.push_back(std::move(m));
    }
  }
  members = std::move(kept);
}

void write(json::Writer& w, Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      w.null();
      return;
    case Node::Kind::kBool:
      w.boolean(n.flag);
      return;
    case Node::Kind::kNumber:
      w.raw(n.text);
      return;
    case Node::Kind::kString:
      w.string(n.text);
      return;
    case Node::Kind::kArray:
      w.begin_array();
      for (auto& item : n.items) {
        w.element();
        write(w, item);
      }
      w.end_array();
      return;
    case Node::Kind::kObject:
      normalise(n.members);
      w.begin_object();
      for (auto& [name, value] : n.members) {
        w.key(name);
        write(w, value);
      }
      w.end_object();
      return;
  }
}

std::string_view kind_phrase(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "a boolean";
    case Node::Kind::kNumber:
      return "a number";
    case Node::Kind::kString:
      return "a string";
    case Node::Kind::kArray:
      return "an array";
    case Node::Kind::kObject:
      break;
  }
  return "an object";
}

// Parses present notes into an object tree, or the refusal.
Result<Node> parse_notes_object(std::string_view text) {
  TreeBuilder builder;
  bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  if (!parsed) {
    return CoreError::config(
        builder.too_deep()
            ? "publish notes must be a JSON object nested at most 127 levels "
              "deep"
            : "publish notes must be a JSON object, got invalid JSON");
  }
  Node root = std::move(builder.root());
  if (root.kind != Node::Kind::kObject) {
    return CoreError::config("publish notes must be a JSON object, got " +
                             std::string(kind_phrase(root.kind)));
  }
  return root;
}

// Watches only the top-level members of an object document.
class OriginReader : public Sax {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override {
    return scalar();
  }
  bool string(string_t& v) override {
    if (depth_ == 0) return false;
    if (depth_ == 1) set(std::move(v));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    return enter();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<std::string> topic;
  std::optional<std::string> subscription;

 private:
  // A value that is not a string replaces an earlier string of that name.
  bool scalar() {
    if (depth_ == 0) return false;
    if (depth_ == 1) set(std::nullopt);
    return true;
  }
  bool enter() {
    if (depth_ == 1) set(std::nullopt);
    ++depth_;
    return true;
  }
  void set(std::optional<std::string> v) {
    if (key_ == "topic") {
      topic = std::move(v);
    } else if (key_ == "subscription") {
      subscription = std::move(v);
    }
  }

  std::size_t depth_ = 0;
  std::string key_;
};

}  // namespace

Status check_publish_notes(const std::optional<std::string>& notes) {
  if (!notes) return ok_status();
  auto parsed = parse_notes_object(*notes);
  if (!parsed.ok()) return std::move(parsed).error();
  return ok_status();
}

Result<std::string> publish_job_notes(const std::optional<std::string>& notes,
                                      std::string_view topic,
                                      std::string_view subscription) {
  Node root;
  root.kind = Node::Kind::kObject;
  if (notes) {
    TOVRIN_ASSIGN_OR_RETURN(root, parse_notes_object(*notes));
  }
  // Appended last, so they win over members of the same names.
  Node t;
  t.kind = Node::Kind::kString;
  t.text = std::string(topic);
  root.members.push_back(Member{"topic", std::move(t)});
  Node s;
  s.kind = Node::Kind::kString;
  s.text = std::string(subscription);
  root.members.push_back(Member{"subscription", std::move(s)});
  json::Writer w;
  write(w, root);
  return w.take();
}

std::optional<std::pair<std::string, std::string>> notes_topic_origin(
    const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  OriginReader reader;
  if (!nlohmann::json::sax_parse(notes->begin(), notes->end(), &reader)) {
    return std::nullopt;
  }
  if (!reader.topic || !reader.subscription) return std::nullopt;
  return std::make_pair(std::move(*reader.topic),
                        std::move(*reader.subscription));
}

}  // namespace tovrin
