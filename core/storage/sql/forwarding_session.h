// SPDX-License-Identifier: Apache-2.0
// ForwardingSession: a session that owns another and forwards every call to
// it, the base of wrappers that add behaviour around an engine's connection
// (the tests' fault injector is one). An engine opened with a session
// wrapper (OpenOptions::wrap_session) pools the wrappers; where it needs
// its own connection type (migrations, liveness) it reaches the connection
// beneath them with innermost().
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/sql/session.h"

namespace tovrin::storage::sqlops {

class ForwardingSession : public Session {
 public:
  // REQUIRES: inner is not null.
  explicit ForwardingSession(std::unique_ptr<Session> inner)
      : inner_(std::move(inner)) {}

  sql::Dialect dialect() const override { return inner_->dialect(); }
  Result<std::vector<sql::SqlRow>> query(
      const sql::Statement& statement) override {
    return inner_->query(statement);
  }
  Result<std::int64_t> execute(const sql::Statement& statement) override {
    return inner_->execute(statement);
  }
  Status exec(std::string_view sql) override { return inner_->exec(sql); }
  Status begin(TxKind kind) override { return inner_->begin(kind); }
  bool in_transaction() const override { return inner_->in_transaction(); }
  Status lock_until_commit(std::int64_t key) override {
    return inner_->lock_until_commit(key);
  }
  void mark_broken() override { inner_->mark_broken(); }
  bool reusable() const override { return inner_->reusable(); }
  void detach_after_fork() override { inner_->detach_after_fork(); }

  Session& inner() const { return *inner_; }

 private:
  std::unique_ptr<Session> inner_;
};

// The engine's own connection beneath any forwarding wrappers of `session`
// (the session itself when it wraps nothing). Cannot fail.
inline Session& innermost(Session& session) {
  Session* s = &session;
  while (auto* wrapper = dynamic_cast<ForwardingSession*>(s)) {
    s = &wrapper->inner();
  }
  return *s;
}

}  // namespace tovrin::storage::sqlops
