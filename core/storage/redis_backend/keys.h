// SPDX-License-Identifier: Apache-2.0
// The key space: every key is the prefix, then its parts joined by ':'
// (nothing escaped, so a part holding ':' makes more segments). Namespaces
// enter keys only in the unique and debounce keys, as "-" for none or the
// byte length, ':' and the namespace, so no two namespaces share a key.
// Names that become key parts where they could reach a built-in key
// (topics, subscriptions) are checked by check_name_part; the fixed keys
// beside name-derived ones (periodics:due, cbs:all) sit under a segment of
// their own instead.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.h"
#include "core/result.h"

namespace tovrin::storage::redis_backend {

class KeySpace {
 public:
  explicit KeySpace(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }
  // The prefix alone for no parts.
  std::string key(std::initializer_list<std::string_view> parts) const;

  // Live jobs.
  std::string job(std::string_view id) const { return key({"job", id}); }
  std::string status_set(JobStatus s) const;
  std::string by_queue(std::string_view q) const {
    return key({"jobs", "by_queue", q});
  }
  std::string by_task(std::string_view t) const {
    return key({"jobs", "by_task", t});
  }
  std::string jobs_all() const { return key({"jobs", "all"}); }
  std::string queue_pending(std::string_view q) const {
    return key({"queue", q, "pending"});
  }
  std::string depends_on(std::string_view id) const {
    return key({"job", id, "depends_on"});
  }
  std::string dependents(std::string_view id) const {
    return key({"job", id, "dependents"});
  }
  std::string unique(const std::optional<std::string>& ns,
                     std::string_view unique_key) const;
  std::string debounce(const std::optional<std::string>& ns,
                       std::string_view debounce_key) const;
  std::string cancel_requested() const {
    return key({"jobs", "cancel_requested"});
  }
  // Ids of cancelled or dead jobs whose cascade to their Pending dependents
  // has not finished yet.
  std::string unfinished_cascades() const {
    return key({"jobs", "unfinished_cascades"});
  }
  // Archived jobs.
  std::string archived(std::string_view id) const {
    return key({"archived", id});
  }
  std::string archived_status_set(JobStatus s) const;
  std::string archived_by_queue(std::string_view q) const {
    return key({"archived", "by_queue", q});
  }
  std::string archived_all() const { return key({"archived", "all"}); }
  std::string archived_expiry() const { return key({"archived", "expiry"}); }
  // Claims and steps.
  std::string exec_claim(std::string_view id) const {
    return key({"exec_claim", id});
  }
  std::string exec_claims_by_time() const {
    return key({"exec_claims", "by_time"});
  }
  std::string job_steps(std::string_view id) const {
    return key({"job_steps", id});
  }
  // Coordination.
  std::string paused_queues() const { return key({"queues", "paused"}); }
  std::string rate_limit(std::string_view k) const {
    return key({"rate_limit", k});
  }
  std::string breaker(std::string_view task) const { return key({"cb", task}); }
  // Outside cb:*, so that no task name (not even "all") reaches it.
  std::string breakers_all() const { return key({"cbs", "all"}); }
  // Where that index was kept before (the breaker of a task named "all");
  // folded into breakers_all() when the backend opens.
  std::string breakers_all_before() const { return key({"cb", "all"}); }
  std::string settings() const { return key({"dashboard", "settings"}); }
  std::string lock(std::string_view name) const { return key({"lock", name}); }
  // The names of the locks written, so the reap visits the locks rather
  // than the whole key space; "locks:indexed" marks that the locks written
  // before the index existed were added to it.
  std::string locks_all() const { return key({"locks", "all"}); }
  std::string locks_indexed() const { return key({"locks", "indexed"}); }
  std::string worker(std::string_view id) const { return key({"worker", id}); }
  std::string workers_all() const { return key({"workers", "all"}); }
  // Job paths: failed-attempt records and the backlog of a subscription's
  // fan-out delivery jobs (pending, running, dead).
  std::string job_errors(std::string_view job_id) const {
    return key({"job_errors", job_id});
  }
  // Backlog indexes of a fan-out subscription: "pending", "running", "dead".
  std::string sub_backlog(std::string_view state, std::string_view topic,
                          std::string_view subscription) const {
    return key({"sub", state, topic, subscription});
  }

  // Histories, dead letters, periodic tasks, topics and subscriptions.
  std::string dlq(std::string_view id) const { return key({"dlq", id}); }
  std::string dlq_all() const { return key({"dlq", "all"}); }
  // A large document while it is built beside its place (payload_copy.h),
  // named by the id of the record it is for; it expires unless renamed
  // into place.
  std::string building(std::string_view id) const {
    return key({"building", id});
  }
  std::string metric(std::string_view id) const { return key({"metric", id}); }
  std::string metrics_all() const { return key({"metrics", "all"}); }
  std::string metrics_by_task(std::string_view t) const {
    return key({"metrics", "by_task", t});
  }
  std::string replay(std::string_view id) const { return key({"replay", id}); }
  std::string replays_of(std::string_view original_job_id) const {
    return key({"replay", "by_original", original_job_id});
  }
  std::string log(std::string_view id) const { return key({"log", id}); }
  std::string logs_all() const { return key({"logs", "all"}); }
  std::string logs_by_job(std::string_view job_id) const {
    return key({"logs", "by_job", job_id});
  }
  std::string periodic(std::string_view name) const {
    return key({"periodic", name});
  }
  // Outside periodic:*, so that no task name (not even "due") reaches it.
  std::string periodic_due() const { return key({"periodics", "due"}); }
  std::string topics() const { return prefix_ + "topics"; }
  std::string topic_stream(std::string_view topic) const {
    return key({"topic", topic});
  }
  std::string sub(std::string_view topic, std::string_view name) const {
    return key({"sub", topic, name});
  }
  std::string subs_all() const { return key({"subs", "all"}); }
  std::string subs_by_topic(std::string_view topic) const {
    return key({"subs", "by_topic", topic});
  }
  std::string subs_by_owner(std::string_view worker_id) const {
    return key({"subs", "by_owner", worker_id});
  }
  std::string deliveries(std::string_view topic, std::string_view name) const {
    return key({"pmdeliv", topic, name});
  }
  // The token of the lease that holds each leased, unsettled message.
  std::string lease_tokens(std::string_view topic,
                           std::string_view name) const {
    return key({"pmlease", topic, name});
  }

 private:
  std::string prefix_;
};

// "-" for no namespace, else "<byte length>:<namespace>".
std::string ns_part(const std::optional<std::string>& ns);

// `text` with the glob characters of SCAN MATCH (*?[]\\) escaped, so a
// prefix matches only itself.
std::string glob_escaped(std::string_view text);

// Refuses a topic or subscription name that could make a key collide with
// a built-in one: empty, holding ':' or '|', or one of the reserved words
// the key space uses as parts after the same prefix ("all", "pending",
// "running", "dead", "by_topic", "by_owner"). The config error says which.
Status check_name_part(std::string_view what, std::string_view name);

}  // namespace tovrin::storage::redis_backend
