// SPDX-License-Identifier: Apache-2.0
// Expressions and conditions of the statement writer: columns, bound values,
// sums, aggregates, comparisons, null tests, set-membership tests and the
// AND / OR / NOT combinations. write() renders a tree in one walk, text and
// binds together, with exactly one pair of parentheses around every
// comparison, test, sum, AND and OR, and " NOT (" operand ")" for a negation.
// Table and column names are borrowed: they must be constants.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/sql_value.h"
#include "core/storage/sql_common/statement.h"

namespace tovrin::sql {

enum class CompareOp : std::uint8_t { kEq, kNe, kLt, kLe, kGt, kGe, kLike };

class Expr {
 public:
  // Value expressions.
  static Expr column(std::string_view table, std::string_view name);
  static Expr value(SqlValue v);
  static Expr sum(Expr lhs, Expr rhs);
  // "COUNT(*)".
  static Expr count_star();
  // Lower-case function over a column, e.g. count(jobs.id), min(...).
  static Expr aggregate(std::string_view function, Expr column);
  // SQL text that the code itself spells, such as "0" or "(1=1)"; never a
  // value from outside (those are bound). Borrowed: must be a constant.
  static Expr literal(std::string_view text);
  // "(" lhs " - " rhs ")".
  static Expr difference(Expr lhs, Expr rhs);
  // "(CASE WHEN " cond " THEN " then " ELSE " otherwise " END)". Both
  // dialects evaluate only the branch that the condition picks.
  static Expr case_when(Expr cond, Expr then, Expr otherwise);

  // Conditions.
  static Expr compare(Expr lhs, CompareOp op, Expr rhs);
  static Expr is_null(Expr operand);
  static Expr is_not_null(Expr operand);
  // `set` is a text or integer array. PostgreSQL: "(c = ANY($n))" with the
  // whole array as one bind ("(c != ALL($n))" negated). SQLite: one "?" per
  // element, "(c IN (?, ?))" / "(c NOT IN (...))", and "(1=0)" / "(1=1)"
  // without the column for an empty set.
  static Expr in_set(Expr column, SqlValue set, bool negated = false);
  static Expr both(Expr lhs, Expr rhs);    // AND
  static Expr either(Expr lhs, Expr rhs);  // OR
  static Expr negate(Expr operand);        // NOT
  // "(EXISTS (SELECT 1 FROM " table " WHERE " where "))": a correlated test
  // when `where` names columns of the outer statement's table.
  static Expr exists(std::string_view table, Expr where);

  // Appends the expression. Cannot fail.
  void write(Statement& st) const;

  // Used by the SQLite splitter: the set-membership tests reachable from the
  // root through AND nodes only and not negated; splitting such a set
  // splits the matched rows without overlap.
  std::size_t largest_splittable_set() const;
  // Copies of the expression, the largest splittable set replaced in each by
  // one slice of at most `chunk` of its distinct elements (first occurrence
  // order). Duplicates are dropped so that no row matches in two slices.
  std::vector<Expr> split_largest_set(std::size_t chunk) const;
  // Total markers the expression writes on SQLite.
  std::size_t sqlite_bind_count() const;

  struct Node;

 private:
  explicit Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when start + length < bound in exact integer arithmetic, for any
// 64-bit values, written without a sum (and without a difference) that can
// leave the 64-bit range, so PostgreSQL never fails with "bigint out of
// range" on a huge length. NULL when start or length is NULL, like the sum.
// The bound is bound five times:
//   (CASE WHEN (? >= 0)
//     THEN (CASE WHEN (start < (? - 9223372036854775807)) THEN (1=1)
//           ELSE (length < (? - start)) END)
//     ELSE (CASE WHEN (start > (? + 9223372036854775807)) THEN (1=0)
//           ELSE (length < (? - start)) END) END)
// (written on one line). The guards pick the branch in which "? - start"
// fits: with ? >= 0 it overflows only when start < ? - MAX, and then the
// deadline lies before the bound whatever the length; with ? < 0 it
// overflows only when start > ? + MAX, and then it cannot.
Expr deadline_before(Expr start, Expr length, std::int64_t bound);

inline Expr eq(Expr a, Expr b) {
  return Expr::compare(std::move(a), CompareOp::kEq, std::move(b));
}

// A condition assembled step by step: empty, or one condition. Adding a test
// to a non-empty chain makes "(" earlier " AND " test ")".
class Chain {
 public:
  Chain() = default;
  explicit Chain(Expr first) : cond_(std::move(first)) {}
  void add(Expr test);
  bool empty() const { return !cond_.has_value(); }
  const std::optional<Expr>& condition() const { return cond_; }
  std::optional<Expr> take() && { return std::move(cond_); }

 private:
  std::optional<Expr> cond_;
};

}  // namespace tovrin::sql
