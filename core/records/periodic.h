// SPDX-License-Identifier: Apache-2.0
// PeriodicEntry: one cron-scheduled task, keyed by its unique name. Written
// by register_periodic (registered_next_run; last_run is kept), paused and
// resumed by set_periodic_enabled, moved on after each firing by
// fire_periodic_slot.
// SQL keeps it as a `periodic_tasks` row, Redis as the JSON document of its
// RecordDesc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.h"

namespace tovrin {

struct PeriodicEntry {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<Bytes> args;    // opaque, serialised by the Python side
  std::optional<Bytes> kwargs;  // likewise
  std::string queue;
  bool enabled = true;  // false while paused
  std::optional<std::int64_t> last_run;  // absent before the first firing
  std::int64_t next_run = 0;
  std::optional<std::string> timezone;  // absent means UTC

  bool operator==(const PeriodicEntry&) const = default;
};

// The next run a registration of `incoming` writes over `stored` (the
// same name); the registration keeps stored.last_run. incoming.next_run,
// computed by the caller from its clock, stands unless it could move the
// schedule off a slot still owed or back onto one already fired:
// - the schedule (expression and zone) is unchanged: the stored next run
//   stays, whether due and not yet fired (a process registering at start
//   must not skip it) or later (a worker fired the computed slot after the
//   caller read its clock); a paused schedule keeps it too, as
//   resume_periodic does;
// - a firing recorded in stored.last_run reached incoming.next_run (the
//   caller's clock read came before that firing): the stored next run
//   stays, and the new expression takes over when it fires.
// A changed schedule otherwise takes effect at once, sooner or later. The
// SQL registration upsert writes the same rule in SQL.
inline std::int64_t registered_next_run(const PeriodicEntry& stored,
                                        const PeriodicEntry& incoming) {
  const bool same_schedule = stored.cron_expr == incoming.cron_expr &&
                             stored.timezone == incoming.timezone;
  const bool fired_since =
      stored.last_run && *stored.last_run >= incoming.next_run;
  return same_schedule || fired_since ? stored.next_run : incoming.next_run;
}

namespace json {
template <>
struct RecordTraits<PeriodicEntry> {
  static const RecordDesc<PeriodicEntry>& desc();
};
}  // namespace json

}  // namespace tovrin
