// SPDX-License-Identifier: Apache-2.0
// PyQueue topic and subscription methods (all but publish): declaring log
// topics, registering, pausing and removing subscriptions, reading a log
// behind a cursor or by leases with acks and nacks, lag and backlog
// figures, and the sweep of ephemeral subscriptions whose worker is gone.
// Topics carry no namespace.
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/records/topic.h"
#include "core/storage/worker_reaper.h"
#include "python/binding/args.h"
#include "python/binding/class_builder.h"
#include "python/binding/errors.h"
#include "python/binding/ref.h"
#include "python/py_queue/leased_message.h"
#include "python/py_queue/py_values.h"
#include "python/py_queue/queue.h"

namespace tovrin::py {

namespace {

// Each method here takes the same path: an Args object binds the Python arguments against a Param
// table, get(i) converts the entry at position i into a C++ local, the storage call runs inside
// without_gil, and the outcome becomes Python objects or an exception once the GIL is held again.
// The functions keep no state of their own; whatever lasts lives behind q.storage, reached through
// queue_of(self). Log readers choose between two ways of recording progress: read then
// ack_topic_cursor moves one position per subscription, while lease then ack or nack settles
// single messages. kMethods at the end ties the functions to their Python names.
constexpr Param kDeclareParams[] = {{"name", true}, {"mode", true}, {"retention_ms"}};
// The order is matched by number in register_subscription: get(3) is queue and get(9) is mode. A
// parameter put in the middle shifts those after it, so the get calls must be renumbered with it.
constexpr Param kRegisterParams[] = {
    {"topic", true},       {"subscription_name", true}, {"task_name", true},
    {"queue"},             {"durable"},                 {"owner_worker_id"},
    {"priority"},          {"max_retries"},             {"timeout_ms"},
    {"mode"}};
constexpr Param kActiveParams[] = {
    {"topic", true}, {"subscription_name", true}, {"active", true}};
constexpr Param kSubParams[] = {{"topic", true}, {"subscription_name", true}};
constexpr Param kListSubsParams[] = {{"topic"}};
constexpr Param kReadParams[] = {
    {"topic", true}, {"subscription_name", true}, {"limit", true}};
constexpr Param kCursorParams[] = {
    {"topic", true}, {"subscription_name", true}, {"cursor", true}};
constexpr Param kLeaseParams[] = {{"topic", true},
                                  {"subscription_name", true},
                                  {"limit", true},
                                  {"visibility_ms", true}};
// Shared by ack_message and nack_message, which is why both accept the same arguments. Only
// lease_token may be left out.
constexpr Param kMessageParams[] = {{"topic", true},
                                    {"subscription_name", true},
                                    {"message_id", true},
                                    {"lease_token"}};
constexpr Param kReapParams[] = {{"worker_id"}};

// "fanout" or "log", exactly; false with ValueError set.
bool parse_subscription_mode(const std::string& text, TopicMode* out) {
  std::optional<TopicMode> mode = topic_mode_from_text(text);
  if (!mode) {
    // *out is written only on success, so after a false return the caller must not use its mode;
    // the exception is already set and it just returns nullptr.
    raise_value("unknown subscription mode '" + text +
                "' (expected 'fanout' or 'log')");
    return false;
  }
  *out = *mode;
  return true;
}

// The position of each field is the contract with Python: (id, payload, metadata, notes,
// created_at). The payload goes out as bytes, not str, so it need not be valid text. Leased
// messages take another path, leased_message, because they also carry a token.
PyObject* message_tuple(const storage::TopicMessage& m) {
  return tuple_of({py_str(m.id), py_bytes(m.payload), py_opt_str(m.metadata),
                   py_opt_str(m.notes), py_int(m.created_at)});
}

// Shows six fields only. The mode, the owner and the priority, retry and timeout settings given at
// registration are not part of what list_subscriptions returns.
PyObject* subscription_tuple(const SubEntry& e) {
  return tuple_of({py_str(e.topic), py_str(e.subscription_name),
                   py_str(e.task_name), py_str(e.queue), py_bool(e.active),
                   py_bool(e.durable)});
}

PyObject* declare_topic(PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.declare_topic", kDeclareParams);
  std::string name;
  std::string mode_text;
  std::optional<std::int64_t> retention_ms;
  // The || chain stops at the first failure, so no get runs unless bind succeeded. Returning
  // nullptr tells Python that an exception is set, which leaves setting it to Args.
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &name) ||
      !a.get(1, &mode_text) || !a.get(2, &retention_ms)) {
    return nullptr;
  }
  TopicMode mode{};
  // The mode is parsed before the GIL is released, because a bad one raises ValueError and that
  // needs the GIL. The store is then never called with an unknown mode.
  if (!parse_subscription_mode(mode_text, &mode)) return nullptr;
  const QueueValue& q = queue_of(self);
  // The lambda touches only C++ values, never a Python object, as other Python threads may run
  // meanwhile. References to the locals are fine since the call ends before this frame does.
  Status done =
      without_gil([&] { return q.storage->declare_topic(name, mode, retention_ms); });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

PyObject* list_declared_topics(PyObject* self) {
  const QueueValue& q = queue_of(self);
  auto topics = without_gil([&] { return q.storage->list_declared_topics(); });
  if (!topics.ok()) return raise_runtime(topics.error());
  // Builds one tuple per topic after the GIL is back. A topic declared without retention_ms shows
  // None there, which stays distinct from a retention of 0.
  return list_of(*topics, [](const std::pair<std::string, TopicEntry>& t) {
    return tuple_of({py_str(t.first), py_str(t.second.mode),
                     py_opt_int(t.second.retention_ms),
                     py_int(t.second.created_at)});
  });
}

PyObject* register_subscription(PyObject* self, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.register_subscription", kRegisterParams);
  // Defaults are put in place before the arguments are read, so an omitted argument keeps them:
  // queue stays "default" and mode_text stays "fanout". The default of durable comes from SubEntry
  // itself. The signature text in kMethods repeats these values for Python's help and has to be
  // changed along with them.
  SubEntry entry;
  entry.queue = "default";
  std::string mode_text = "fanout";
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &entry.topic) ||
      !a.get(1, &entry.subscription_name) || !a.get(2, &entry.task_name) ||
      !a.get(3, &entry.queue) || !a.get(4, &entry.durable) ||
      !a.get(5, &entry.owner_worker_id) || !a.get(6, &entry.priority) ||
      !a.get(7, &entry.max_retries) || !a.get(8, &entry.timeout_ms) ||
      !a.get(9, &mode_text)) {
    return nullptr;
  }
  // An ephemeral subscription is removed when its owning worker is gone, so without an owner the
  // sweep would have nothing to judge it by. For example, durable=False alone raises ValueError,
  // while durable=False with owner_worker_id="w1" goes on to the store.
  if (!entry.durable && !entry.owner_worker_id) {
    return raise_value(
        "an ephemeral subscription (durable=false) requires owner_worker_id");
  }
  // Stamped from this process's clock on each call, so registering the same topic and name again
  // sends a new time.
  entry.created_at = now_ms();
  TopicMode mode{};
  if (!parse_subscription_mode(mode_text, &mode)) return nullptr;
  // The text is parsed and then written back from the enum, so the entry carries the spelling of
  // topic_mode_text rather than the caller's string.
  entry.mode = std::string(topic_mode_text(mode));
  // Python cannot choose this at registration: the entry sent is active on a repeated registration
  // too. Pausing goes through set_subscription_active.
  entry.active = true;
  const QueueValue& q = queue_of(self);
  Status done = without_gil([&] { return q.storage->register_subscription(entry); });
  if (!done.ok()) return raise_runtime(done.error());
  Py_RETURN_NONE;
}

PyObject* set_subscription_active(PyObject* self, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.set_subscription_active", kActiveParams);
  std::string topic;
  std::string sub;
  bool active = true;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &topic) || !a.get(1, &sub) ||
      !a.get(2, &active)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // The result holds either an error or a bool. An error raises, while false is an ordinary answer
  // that the Python caller has to look at.
  auto found = without_gil(
      [&] { return q.storage->set_subscription_active(topic, sub, active); });
  if (!found.ok()) return raise_runtime(found.error());
  return py_bool(*found);
}

PyObject* unsubscribe(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  Args a("PyQueue.unsubscribe", kSubParams);
  std::string topic;
  std::string sub;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &topic) || !a.get(1, &sub)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto removed = without_gil([&] { return q.storage->unsubscribe(topic, sub); });
  if (!removed.ok()) return raise_runtime(removed.error());
  // Removing a subscription that does not exist gives False, not an exception, so a repeated
  // unsubscribe needs no special handling by the caller.
  return py_bool(*removed);
}

PyObject* list_subscriptions(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.list_subscriptions", kListSubsParams);
  std::optional<std::string> topic;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &topic)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto subs = without_gil([&] {
    // The choice rests on whether a topic was given, not on its text: None lists everything, while
    // an empty string is still a topic to look up. The two lists differ in more than the topic: a
    // paused subscription of "a" appears in list_subscriptions() but not in
    // list_subscriptions("a").
    return topic ? q.storage->list_topic_subscriptions(*topic)
                 : q.storage->list_subscriptions();
  });
  if (!subs.ok()) return raise_runtime(subs.error());
  return list_of(*subs, subscription_tuple);
}

PyObject* read_topic_messages(PyObject* self, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.read_topic_messages", kReadParams);
  std::string topic;
  std::string sub;
  // The 0 is only a starting value: limit is a required argument, so get overwrites it before the
  // store sees it.
  std::int64_t limit = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &topic) || !a.get(1, &sub) ||
      !a.get(2, &limit)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  // Reading records no progress. Until ack_topic_cursor advances the cursor, the same messages
  // still lie after it, so a consumer that stops between the two calls reads them again and must
  // cope with repeats.
  auto messages = without_gil(
      [&] { return q.storage->read_topic_messages(topic, sub, limit); });
  if (!messages.ok()) return raise_runtime(messages.error());
  return list_of(*messages, message_tuple);
}

PyObject* ack_topic_cursor(PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.ack_topic_cursor", kCursorParams);
  std::string topic;
  std::string sub;
  std::string cursor;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &topic) || !a.get(1, &sub) ||
      !a.get(2, &cursor)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto moved = without_gil(
      [&] { return q.storage->ack_topic_cursor(topic, sub, cursor); });
  if (!moved.ok()) {
    // The one method in this table that sorts store errors by kind: kConfig becomes ValueError, as
    // a fault in the caller's arguments, and other kinds become RuntimeError. Callers can
    // therefore tell a cursor worth correcting from a store worth retrying.
    return moved.error().kind() == ErrorKind::kConfig
               ? raise_value(moved.error())
               : raise_runtime(moved.error());
  }
  // The cursor only moves forward, so acking a position already passed returns False and leaves
  // the subscription where it was.
  return py_bool(*moved);
}

PyObject* lease_topic_messages(PyObject* self, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.lease_topic_messages", kLeaseParams);
  std::string topic;
  std::string sub;
  std::int64_t limit = 0;
  std::int64_t visibility_ms = 0;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &topic) || !a.get(1, &sub) ||
      !a.get(2, &limit) || !a.get(3, &visibility_ms)) {
    return nullptr;
  }
  // A lease of 0 ends as it begins: the next lease takes the message again
  // at once. A negative one would end before it began.
  if (visibility_ms < 0) {
    // Raised before the store is called, so a refused request leases nothing.
    return raise_value("visibility_ms must be non-negative");
  }
  const QueueValue& q = queue_of(self);
  auto messages = without_gil([&] {
    // The clock is read inside the lambda, right at the store call, so time spent on binding
    // arguments does not eat into the lease. With now_ms() at 1000000 and visibility_ms at 30000,
    // the lease runs until 1030000.
    return q.storage->lease_topic_messages(topic, sub, limit, visibility_ms,
                                          now_ms());
  });
  if (!messages.ok()) return raise_runtime(messages.error());
  // Uses leased_message instead of message_tuple so that each result carries its lease_token,
  // which the consumer hands back to ack_message or nack_message.
  return list_of(*messages, leased_message);
}

// ack_message and nack_message: one delivery of one message.
template <bool ack>
PyObject* settle_message(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  // The template flag picks the name given to Args, so each of the two Python methods binds under
  // its own name.
  Args a(ack ? "PyQueue.ack_message" : "PyQueue.nack_message", kMessageParams);
  std::string topic;
  std::string sub;
  std::string message_id;
  // Stays empty when the caller gives no token. A token ties the call to one delivery: if consumer
  // A's lease runs out and B leases the same message, A's ack with its old token returns False and
  // B's lease stands.
  std::optional<std::string> lease_token;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &topic) || !a.get(1, &sub) ||
      !a.get(2, &message_id) || !a.get(3, &lease_token)) {
    return nullptr;
  }
  const QueueValue& q = queue_of(self);
  auto settled = without_gil([&] {
    // The nack return below stands outside the if constexpr, so it is compiled into the ack
    // version as well, although never reached there. Both storage calls must therefore have the
    // same return type, or the lambda's type cannot be deduced.
    if constexpr (ack) {
      return q.storage->ack_message(topic, sub, message_id, lease_token);
    }
    return q.storage->nack_message(topic, sub, message_id, lease_token);
  });
  if (!settled.ok()) return raise_runtime(settled.error());
  // False means that nothing was settled; it is not an error. A consumer that gets it after doing
  // the work should expect that the message may be delivered elsewhere.
  return py_bool(*settled);
}

PyObject* topic_log_stats(PyObject* self) {
  const QueueValue& q = queue_of(self);
  auto stats = without_gil([&] { return q.storage->topic_log_stats(); });
  if (!stats.ok()) return raise_runtime(stats.error());
  // The cursor and the age are optional and reach Python as None when the store has none, so an
  // age of 0 is not confused with no age.
  return list_of(*stats, [](const storage::TopicLogStat& s) {
    return tuple_of({py_str(s.topic), py_str(s.subscription),
                     py_opt_str(s.cursor), py_int(s.lag),
                     py_opt_int(s.oldest_unacked_age_ms)});
  });
}

PyObject* topic_backlog_stats(PyObject* self) {
  const QueueValue& q = queue_of(self);
  auto stats = without_gil([&] { return q.storage->topic_backlog_stats(); });
  if (!stats.ok()) return raise_runtime(stats.error());
  // Ten values by position, with pending, running and dead counted apart. Python code that unpacks
  // the tuple depends on its length as well as its order, so even a field added at the end breaks
  // it.
  return list_of(*stats, [](const storage::TopicBacklogStat& s) {
    return tuple_of({py_str(s.topic), py_str(s.subscription),
                     py_str(s.task_name), py_str(s.queue), py_bool(s.active),
                     py_bool(s.durable), py_int(s.pending), py_int(s.running),
                     py_int(s.dead), py_opt_int(s.oldest_pending_age_ms)});
  });
}

PyObject* reap_ephemeral_subscriptions(PyObject* self, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames) {
  Args a("PyQueue.reap_ephemeral_subscriptions", kReapParams);
  // This names the worker asking to act as the elected reaper. It does not narrow the sweep to
  // that worker's own subscriptions.
  std::optional<std::string> worker_id;
  if (!a.bind(args, nargs, kwnames) || !a.get(0, &worker_id)) return nullptr;
  const QueueValue& q = queue_of(self);
  auto n = without_gil([&] {
    // One store serves as both of the first two arguments. Owners are judged by the worker
    // registry, so a dead worker's subscriptions stay until reap_dead_workers has removed its row;
    // sweeping before that step finds its owner still registered.
    return storage::reap_ephemeral_subscriptions(*q.storage, *q.storage,
                                                 worker_id, now_ms());
  });
  if (!n.ok()) return raise_runtime(n.error());
  // A zero is ambiguous: either this worker is not the leader, or it swept and found nothing to
  // drop.
  return PyLong_FromUnsignedLongLong(*n);
}

// Each docstring opens with a signature closed by "--" and a blank line, the form CPython reads to
// fill __text_signature__; without it, inspect shows no parameters. The defaults written there are
// only text. The array has no null entry at its end, so its length must travel with it, as the
// span below does.
const PyMethodDef kMethods[] = {
    TOVRIN_PY_METHOD(
        "declare_topic", declare_topic,
        "declare_topic($self, name, mode, retention_ms=None)\n--\n\n"
        "Declare a topic (idempotent). A declared log topic retains its "
        "publishes\neven with no subscriber; `retention_ms` bounds a sub-less "
        "backlog."),
    TOVRIN_PY_NOARG_METHOD("list_declared_topics", list_declared_topics,
                           "list_declared_topics($self)\n--\n\n"
                           "Every declared topic: `(name, mode, retention_ms, "
                           "created_at)`."),
    TOVRIN_PY_METHOD(
        "register_subscription", register_subscription,
        "register_subscription($self, topic, subscription_name, task_name, "
        "queue=\"default\", durable=True, owner_worker_id=None, "
        "priority=None, max_retries=None, timeout_ms=None, mode=\"fanout\")"
        "\n--\n\n"
        "Insert or update a topic subscription (idempotent on topic + name)."
        "\n\n"
        "`priority`/`max_retries`/`timeout_ms` (already in milliseconds) "
        "persist\nthe subscriber task's own delivery settings so a "
        "producer-only process\ncan apply them without loading the task."),
    TOVRIN_PY_METHOD("set_subscription_active", set_subscription_active,
                     "set_subscription_active($self, topic, subscription_name, "
                     "active)\n--\n\n"
                     "Pause (false) or resume (true) a subscription without "
                     "unregistering it."),
    TOVRIN_PY_METHOD("unsubscribe", unsubscribe,
                     "unsubscribe($self, topic, subscription_name)\n--\n\n"
                     "Remove a subscription. Returns false if none matched."),
    TOVRIN_PY_METHOD("list_subscriptions", list_subscriptions,
                     "list_subscriptions($self, topic=None)\n--\n\n"
                     "List subscriptions \xe2\x80\x94 all of them, or only a "
                     "topic's active ones."),
    TOVRIN_PY_METHOD(
        "read_topic_messages", read_topic_messages,
        "read_topic_messages($self, topic, subscription_name, limit)\n--\n\n"
        "Messages after a log subscription's cursor, oldest first, `<= "
        "limit`:\n`(id, payload, metadata, notes, created_at)`. Cursor "
        "resolved server-side."),
    TOVRIN_PY_METHOD(
        "ack_topic_cursor", ack_topic_cursor,
        "ack_topic_cursor($self, topic, subscription_name, cursor)\n--\n\n"
        "Advance a log subscription's cursor to `cursor` (monotonic). "
        "Returns\nfalse when nothing advanced."),
    TOVRIN_PY_METHOD(
        "lease_topic_messages", lease_topic_messages,
        "lease_topic_messages($self, topic, subscription_name, limit, "
        "visibility_ms)\n--\n\n"
        "Lease up to `limit` available messages for `visibility_ms` "
        "(0 or more), tracking\nper-message state so a nack or lease timeout "
        "redelivers just that message.\nReturns `(id, payload, metadata, "
        "notes, created_at)` tuples (`LeasedMessage`)\nthat also carry the "
        "lease's `lease_token`."),
    TOVRIN_PY_METHOD("ack_message", settle_message<true>,
                     "ack_message($self, topic, subscription_name, message_id, "
                     "lease_token=None)\n--\n\n"
                     "Ack one leased message \xe2\x80\x94 done, never "
                     "redelivered. False if nothing to ack,\nor if "
                     "`lease_token` no longer holds it (the lease ran out and "
                     "another\nconsumer leased it, or it was released)."),
    TOVRIN_PY_METHOD("nack_message", settle_message<false>,
                     "nack_message($self, topic, subscription_name, "
                     "message_id, lease_token=None)\n--\n\n"
                     "Nack one leased message \xe2\x80\x94 redeliver it now. "
                     "False if nothing to nack,\nor if `lease_token` no "
                     "longer holds it."),
    TOVRIN_PY_NOARG_METHOD("topic_log_stats", topic_log_stats,
                           "topic_log_stats($self)\n--\n\n"
                           "Per-log-subscription lag snapshot:\n`(topic, "
                           "subscription, cursor, lag, "
                           "oldest_unacked_age_ms)`."),
    TOVRIN_PY_NOARG_METHOD(
        "topic_backlog_stats", topic_backlog_stats,
        "topic_backlog_stats($self)\n--\n\n"
        "Backlog/lag snapshot per subscription:\n`(topic, subscription, "
        "task_name, queue, active, durable, pending,\nrunning, dead, "
        "oldest_pending_age_ms)`."),
    TOVRIN_PY_METHOD(
        "reap_ephemeral_subscriptions", reap_ephemeral_subscriptions,
        "reap_ephemeral_subscriptions($self, worker_id=None)\n--\n\n"
        "Drop ephemeral subscriptions whose owning worker is gone. Runs on "
        "the\nheartbeat cadence, after `reap_dead_workers` has pruned the "
        "registry.\n\n"
        "Gated behind the same reaper election as the dead-worker reap: only "
        "the\nleader sweeps, so the scan runs once per cluster rather than "
        "once per\nworker. A non-leader returns 0. `worker_id` is the "
        "election owner."),
};

}  // namespace

// The span points into kMethods and copies nothing. That array lives as long as the program, which
// matters because CPython function objects keep pointers to their PyMethodDef.
std::span<const PyMethodDef> queue_topic_methods() { return kMethods; }

}  // namespace tovrin::py
