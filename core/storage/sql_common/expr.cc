// SPDX-License-Identifier: Apache-2.0
// Expression nodes and their one-walk rendering.

#include "core/storage/sql_common/expr.h"

#include <set>
#include <string>
#include <utility>

namespace tovrin::sql {

// Builds expression trees for SQL and renders them into a Statement. Each static factory wraps a
// freshly filled node, so a larger condition shares its operands by pointer, and write() walks the
// tree once, emitting text and binds as it meets them. Set tests take two shapes there: one bound
// array on PostgreSQL, one marker per element on SQLite. For SQLite, sqlite_bind_count() tells how
// many markers a tree needs, and split_largest_set() yields copies that each carry one slice of
// the largest set that may be split.
enum class Kind : std::uint8_t {
  kColumn,
  kValue,
  kSum,
  kCountStar,
  kAggregate,
  kLiteral,
  kDifference,
  kCase,
  kCompare,
  kIsNull,
  kIsNotNull,
  kInSet,
  kAnd,
  kOr,
  kNot,
  kExists,
};

// One record serves every kind, and a factory fills just the fields its kind uses. `value` has to
// be set for kValue and kInSet, because write() dereferences it directly for both.
struct Expr::Node {
  Kind kind;
  std::string_view table;  // kColumn, kExists
  std::string_view name;   // kColumn: column; kAggregate: function;
                           // kLiteral: the text
  std::optional<SqlValue> value;  // kValue; kInSet: the array
  CompareOp op = CompareOp::kEq;
  bool negated = false;  // kInSet
  // Operands in the order write() puts them into the text; kCase holds the condition, the THEN
  // branch and the ELSE branch.
  std::vector<Expr> kids;
};

namespace {

using NodePtr = std::shared_ptr<Expr::Node>;

// A node can be changed only until a factory wraps it: Expr holds it as const, which is what lets
// several trees share it.
NodePtr make(Kind kind) {
  auto n = std::make_shared<Expr::Node>();
  n->kind = kind;
  return n;
}

std::string_view op_text(CompareOp op) {
  switch (op) {
    case CompareOp::kEq: return " = ";
    case CompareOp::kNe: return " != ";
    case CompareOp::kLt: return " < ";
    case CompareOp::kLe: return " <= ";
    case CompareOp::kGt: return " > ";
    case CompareOp::kGe: return " >= ";
    case CompareOp::kLike: return " LIKE ";
  }
  // Reached only for a value outside the enumerators, as the switch covers all of them.
  return " = ";
}

}  // namespace

Expr Expr::column(std::string_view table, std::string_view name) {
  auto n = make(Kind::kColumn);
  n->table = table;
  n->name = name;
  return Expr(n);
}

Expr Expr::value(SqlValue v) {
  auto n = make(Kind::kValue);
  n->value = std::move(v);
  return Expr(n);
}

Expr Expr::sum(Expr lhs, Expr rhs) {
  auto n = make(Kind::kSum);
  // The vector copies its elements out of the braced list, but copying an Expr just shares its
  // node, so no subtree is duplicated.
  n->kids = {std::move(lhs), std::move(rhs)};
  return Expr(n);
}

Expr Expr::count_star() { return Expr(make(Kind::kCountStar)); }

Expr Expr::aggregate(std::string_view function, Expr column) {
  auto n = make(Kind::kAggregate);
  n->name = function;
  n->kids = {std::move(column)};
  return Expr(n);
}

Expr Expr::literal(std::string_view text) {
  auto n = make(Kind::kLiteral);
  n->name = text;
  return Expr(n);
}

Expr Expr::difference(Expr lhs, Expr rhs) {
  auto n = make(Kind::kDifference);
  n->kids = {std::move(lhs), std::move(rhs)};
  return Expr(n);
}

Expr Expr::case_when(Expr cond, Expr then, Expr otherwise) {
  auto n = make(Kind::kCase);
  n->kids = {std::move(cond), std::move(then), std::move(otherwise)};
  return Expr(n);
}

Expr Expr::compare(Expr lhs, CompareOp op, Expr rhs) {
  auto n = make(Kind::kCompare);
  n->op = op;
  n->kids = {std::move(lhs), std::move(rhs)};
  return Expr(n);
}

Expr Expr::is_null(Expr operand) {
  auto n = make(Kind::kIsNull);
  n->kids = {std::move(operand)};
  return Expr(n);
}

Expr Expr::is_not_null(Expr operand) {
  auto n = make(Kind::kIsNotNull);
  n->kids = {std::move(operand)};
  return Expr(n);
}

Expr Expr::in_set(Expr column, SqlValue set, bool negated) {
  auto n = make(Kind::kInSet);
  n->kids = {std::move(column)};
  n->value = std::move(set);
  n->negated = negated;
  return Expr(n);
}

Expr Expr::both(Expr lhs, Expr rhs) {
  auto n = make(Kind::kAnd);
  n->kids = {std::move(lhs), std::move(rhs)};
  return Expr(n);
}

Expr Expr::either(Expr lhs, Expr rhs) {
  auto n = make(Kind::kOr);
  n->kids = {std::move(lhs), std::move(rhs)};
  return Expr(n);
}

Expr Expr::negate(Expr operand) {
  auto n = make(Kind::kNot);
  n->kids = {std::move(operand)};
  return Expr(n);
}

Expr Expr::exists(std::string_view table, Expr where) {
  auto n = make(Kind::kExists);
  n->table = table;
  n->kids = {std::move(where)};
  return Expr(n);
}

void Expr::write(Statement& st) const {
  // Operands are visited in text order because markers and binds are added as they are reached;
  // PostgreSQL numbers its markers in that same order.
  const Node& n = *node_;
  switch (n.kind) {
    case Kind::kColumn:
      st.column(n.table, n.name);
      return;
    case Kind::kValue:
      st.value(*n.value);
      return;
    case Kind::kSum:
      st.append("(");
      n.kids[0].write(st);
      st.append(" + ");
      n.kids[1].write(st);
      st.append(")");
      return;
    case Kind::kCountStar:
      st.append("COUNT(*)");
      return;
    case Kind::kLiteral:
      st.append(n.name);
      return;
    case Kind::kDifference:
      st.append("(");
      n.kids[0].write(st);
      st.append(" - ");
      n.kids[1].write(st);
      st.append(")");
      return;
    case Kind::kCase:
      st.append("(CASE WHEN ");
      n.kids[0].write(st);
      st.append(" THEN ");
      n.kids[1].write(st);
      st.append(" ELSE ");
      n.kids[2].write(st);
      st.append(" END)");
      return;
    case Kind::kAggregate:
      st.append(n.name);
      st.append("(");
      n.kids[0].write(st);
      st.append(")");
      return;
    case Kind::kCompare:
      st.append("(");
      n.kids[0].write(st);
      st.append(op_text(n.op));
      n.kids[1].write(st);
      st.append(")");
      return;
    case Kind::kIsNull:
    case Kind::kIsNotNull:
      st.append("(");
      n.kids[0].write(st);
      st.append(n.kind == Kind::kIsNull ? " IS NULL" : " IS NOT NULL");
      st.append(")");
      return;
    case Kind::kInSet: {
      const SqlValue& set = *n.value;
      if (st.is_postgres()) {
        st.append("(");
        n.kids[0].write(st);
        st.append(n.negated ? " != ALL(" : " = ANY(");
        st.value(set);
        st.append("))");
        return;
      }
      const std::size_t count = set.array_size();
      // An empty set has no markers to list, so a constant stands in: nothing is in it (1=0),
      // everything is outside it (1=1).
      if (count == 0) {
        st.append(n.negated ? "(1=1)" : "(1=0)");
        return;
      }
      // The text depends on the element count: three elements give "(c IN (?, ?, ?))", four give
      // another text. The PostgreSQL form above stays the same for any array size.
      st.mark_uncacheable();
      st.append("(");
      n.kids[0].write(st);
      st.append(n.negated ? " NOT IN (" : " IN (");
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) st.append(", ");
        st.value(set.array_element(i));
      }
      st.append("))");
      return;
    }
    case Kind::kAnd:
    case Kind::kOr:
      st.append("(");
      n.kids[0].write(st);
      st.append(n.kind == Kind::kAnd ? " AND " : " OR ");
      n.kids[1].write(st);
      st.append(")");
      return;
    case Kind::kNot:
      st.append(" NOT (");
      n.kids[0].write(st);
      st.append(")");
      return;
    case Kind::kExists:
      st.append("(EXISTS (SELECT 1 FROM ");
      st.identifier(n.table);
      st.append(" WHERE ");
      n.kids[0].write(st);
      st.append("))");
      return;
  }
}

namespace {

// The splittable set node with the most elements, or nullptr.
const Expr::Node* find_splittable(const Expr::Node& n, const Expr::Node* best,
                                  const auto& node_of) {
  // A negated set stays whole: a row outside one slice may well be in another, so the slices'
  // results would not add up to NOT IN.
  if (n.kind == Kind::kInSet && !n.negated) {
    // The strict comparison keeps the earlier set on a tie, so repeated searches of one tree find
    // the same node.
    if (best == nullptr || n.value->array_size() > best->value->array_size())
      return &n;
    return best;
  }
  // Only AND is descended. Under OR, the other operand could match the same row in each slice's
  // statement and return it twice.
  if (n.kind == Kind::kAnd) {
    best = find_splittable(node_of(n.kids[0]), best, node_of);
    best = find_splittable(node_of(n.kids[1]), best, node_of);
  }
  return best;
}

}  // namespace

std::size_t Expr::largest_splittable_set() const {
  // node_ is private to Expr, so the free function above gets at it through this lambda, made
  // inside a member.
  auto node_of = [](const Expr& e) -> const Node& { return *e.node_; };
  const Node* best = find_splittable(*node_, nullptr, node_of);
  // Zero means either that no set can be split or that the largest one is empty.
  return best ? best->value->array_size() : 0;
}

std::vector<Expr> Expr::split_largest_set(std::size_t chunk) const {
  auto node_of = [](const Expr& e) -> const Node& { return *e.node_; };
  const Node* target = find_splittable(*node_, nullptr, node_of);
  // Without a set to split, or with a chunk of zero, the caller still gets one usable expression:
  // the original.
  if (target == nullptr || chunk == 0) return {*this};
  const SqlValue& set = *target->value;
  std::vector<SqlValue> slices;
  if (set.type() == SqlType::kTextArray) {
    // The views refer to the array's strings and not to `part`, whose strings are moved away with
    // each full slice.
    std::set<std::string_view> seen;
    std::vector<std::string> part;
    for (const std::string& v : set.as_text_array()) {
      if (!seen.insert(v).second) continue;
      part.push_back(v);
      // Exchanging leaves `part` empty for the next slice. With chunk 2, the elements a, b, a, c,
      // d, e become [a, b], [c, d] and [e].
      if (part.size() == chunk) slices.push_back(SqlValue::text_array(std::exchange(part, {})));
    }
    if (!part.empty()) slices.push_back(SqlValue::text_array(std::move(part)));
  } else {
    std::set<std::int32_t> seen;
    std::vector<std::int32_t> part;
    for (std::int32_t v : set.as_int_array()) {
      if (!seen.insert(v).second) continue;
      part.push_back(v);
      if (part.size() == chunk) slices.push_back(SqlValue::int_array(std::exchange(part, {})));
    }
    if (!part.empty()) slices.push_back(SqlValue::int_array(std::move(part)));
  }
  // No slices means the set was empty; the original is returned and renders that test as "(1=0)".
  if (slices.empty()) return {*this};
  // Rebuild the AND spine down to the target; other subtrees are shared.
  struct Rebuild {
    const Node* target;
    const SqlValue* slice;
    Expr operator()(const Expr& e) const {
      const Node& n = *e.node_;
      // The target is recognised by address, not by content, so another set test with equal
      // elements in a node of its own keeps all its elements.
      if (&n == target) return Expr::in_set(n.kids[0], *slice, false);
      if (n.kind == Kind::kAnd) {
        return Expr::both((*this)(n.kids[0]), (*this)(n.kids[1]));
      }
      return e;
    }
  };
  std::vector<Expr> out;
  for (const SqlValue& slice : slices) {
    out.push_back(Rebuild{target, &slice}(*this));
  }
  return out;
}

// Mirrors the SQLite side of write(): one marker per value and one per set element. "(a = ?)"
// joined with a three-element set test counts 4.
std::size_t Expr::sqlite_bind_count() const {
  const Node& n = *node_;
  std::size_t count = 0;
  if (n.kind == Kind::kValue) count = 1;
  if (n.kind == Kind::kInSet) count = n.value->array_size();
  for (const Expr& k : n.kids) count += k.sqlite_bind_count();
  return count;
}

// With bound 100, start 50 and length 30 the test becomes 30 < 100 - 50, which is true. With start
// -9223372036854775800 the guard fires instead, since start lies below 100 - MAX; even the largest
// length would only bring the sum to 7.
Expr deadline_before(Expr start, Expr length, std::int64_t bound) {
  // The literal node keeps only a view, which is fine here because a string literal outlives the
  // call.
  constexpr std::string_view kMax = "9223372036854775807";
  auto bound_value = [bound] { return Expr::value(SqlValue::bigint(bound)); };
  auto fits = [&] {
    return Expr::compare(length, CompareOp::kLt,
                         Expr::difference(bound_value(), start));
  };
  // bound >= 0: "bound - MAX" cannot overflow.
  Expr non_negative = Expr::case_when(
      Expr::compare(start, CompareOp::kLt,
                    Expr::difference(bound_value(), Expr::literal(kMax))),
      Expr::literal("(1=1)"), fits());
  // bound < 0: "bound + MAX" cannot overflow.
  Expr negative = Expr::case_when(
      Expr::compare(start, CompareOp::kGt,
                    Expr::sum(bound_value(), Expr::literal(kMax))),
      Expr::literal("(1=0)"), fits());
  // A NULL start makes the inner guard NULL, so CASE takes its ELSE branch, where the comparison
  // with "? - NULL" gives NULL as well.
  return Expr::case_when(
      Expr::compare(bound_value(), CompareOp::kGe, Expr::literal("0")),
      std::move(non_negative), std::move(negative));
}

void Chain::add(Expr test) {
  if (!cond_) {
    cond_ = std::move(test);
  } else {
    // Moving out empties the Expr but leaves the optional engaged until the new node is assigned.
    // Adding a, b and c nests to the left: "((a AND b) AND c)".
    cond_ = Expr::both(std::move(*cond_), std::move(test));
  }
}

}  // namespace tovrin::sql
