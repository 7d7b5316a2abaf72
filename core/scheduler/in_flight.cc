// SPDX-License-Identifier: Apache-2.0
// The in-flight and lease tables, and the lease encoding.
#include "core/scheduler/in_flight.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"

namespace tovrin::scheduler {

// Converts claim epochs to lease text and back, and keeps the tables that follow a dispatch from
// send to outcome. track enters a record in dispatched_, the start gate and the body's reports
// update it there, and finish or finish_many moves its node out: straight to recent_, or to
// settling_ until settled is called. The per-task and coroutine counts cover dispatched_ alone and
// change under the same lock. Closing the gate is a one-way flag that start and hand_off obey.
// LeaseTable is separate, with its own mutex, and holds the current lease text of each job.
std::string encode_lease(std::int64_t epoch) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto v = static_cast<std::uint64_t>(epoch);
  // The ninth byte stays zero, so the last group can be read as three bytes like the others.
  unsigned char bytes[9] = {};
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  std::string out;
  out.reserve(11);
  // 8 bytes = two full 3-byte groups and a 2-byte tail (3 characters).
  for (int i = 0; i < 9; i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                            (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    // The tail's fourth character would carry only bits of the zero ninth byte, so it is left out.
    // Epoch 1 gives ten 'A' and then 'E': the tail is 0x000100, whose third six-bit piece is 4.
    if (i < 6) out.push_back(kAlphabet[n & 63]);
  }
  return out;
}

std::optional<std::int64_t> decode_lease(std::string_view lease) {
  if (lease.size() != 11) return std::nullopt;
  std::uint64_t bits = 0;  // the top 64 of the 66 bits the characters hold
  for (std::size_t i = 0; i < lease.size(); ++i) {
    const char c = lease[i];
    std::uint64_t v = 0;
    if (c >= 'A' && c <= 'Z')
      v = static_cast<std::uint64_t>(c - 'A');
    else if (c >= 'a' && c <= 'z')
      v = static_cast<std::uint64_t>(c - 'a' + 26);
    else if (c >= '0' && c <= '9')
      v = static_cast<std::uint64_t>(c - '0' + 52);
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    // Ten characters give 60 bits and the last one adds its upper 4, making 64; its low 2 bits are
    // dropped here.
    bits = i < 10 ? (bits << 6) | v : (bits << 4) | (v >> 2);
  }
  const auto epoch = static_cast<std::int64_t>(bits);
  // Catches nonzero dropped bits: after ten 'A', both 'E' (4) and 'F' (5) decode to 1, but only
  // 'E' is what encode_lease writes.
  if (encode_lease(epoch) != lease) return std::nullopt;
  return epoch;
}

namespace {

// Empties the ring slot that holds `job_id`, if any.
void clear_slot(std::vector<std::string>& ring, const std::string& job_id) {
  auto slot = std::find(ring.begin(), ring.end(), job_id);
  if (slot != ring.end()) slot->clear();
}

}  // namespace

void InFlightTable::track(const std::string& job_id, DispatchRecord record) {
  MutexLock lock(mu_);
  if (recent_.erase(job_id) > 0) clear_slot(recent_order_, job_id);
  // Copied first, since the record is moved into the table before these are used.
  std::string task = record.task_name;
  const bool coroutine = record.coroutine;
  auto [it, inserted] = dispatched_.try_emplace(job_id, std::move(record));
  // try_emplace leaves its arguments untouched when the key exists, so the record can still be
  // moved in here. The replaced dispatch gives up its coroutine slot before the new one is counted
  // below.
  if (!inserted) {
    if (it->second.coroutine) --coroutines_;
    it->second = std::move(record);
  } else {
    ++per_task_[task];
  }
  if (coroutine) ++coroutines_;
}

bool InFlightTable::start(const std::string& job_id, std::int64_t now_ms) {
  MutexLock lock(mu_);
  if (starts_closed_) return false;
  auto it = dispatched_.find(job_id);
  if (it == dispatched_.end()) return false;
  it->second.started = true;
  it->second.started_at_ms = now_ms;
  return true;
}

bool InFlightTable::hand_off(const std::string& job_id) {
  MutexLock lock(mu_);
  if (starts_closed_) return false;
  auto it = dispatched_.find(job_id);
  if (it == dispatched_.end()) return false;
  it->second.handed_off = true;
  return true;
}

// Unlike start, this ignores starts_closed_: the body is already running, so refusing would only
// leave its time unrecorded.
bool InFlightTable::begin(const std::string& job_id, std::int64_t now_ms) {
  MutexLock lock(mu_);
  auto it = dispatched_.find(job_id);
  if (it == dispatched_.end()) return false;
  it->second.started = true;
  it->second.started_at_ms = now_ms;
  return true;
}

void InFlightTable::returned(const std::string& job_id, std::int64_t now_ms) {
  MutexLock lock(mu_);
  auto it = dispatched_.find(job_id);
  if (it == dispatched_.end() || !it->second.started) return;
  it->second.returned_at_ms = now_ms;
}

InFlightTable::SweepVerdict InFlightTable::sweep_timeout(
    const std::string& job_id, std::int64_t timeout_ms, std::int64_t now_ms) {
  MutexLock lock(mu_);
  auto it = dispatched_.find(job_id);
  if (it == dispatched_.end()) {
    // A record already in recent_ is not looked at: such a job gets kFail like an unknown one.
    return settling_.contains(job_id) ? SweepVerdict::kSettling
                                      : SweepVerdict::kFail;
  }
  DispatchRecord& record = it->second;
  if (!record.started) return SweepVerdict::kUnstarted;
  // The body's time, up to its return when it has returned: as the store's
  // own test, past it only once strictly over.
  const std::int64_t ended_ms = record.returned_at_ms.value_or(now_ms);
  // With a start at 1000 and a timeout of 500, an end at 1500 is still kRunning and one at 1501 is
  // kTimedOut.
  if (sat_sub(ended_ms, record.started_at_ms) <= timeout_ms) {
    return SweepVerdict::kRunning;
  }
  record.swept = true;
  return SweepVerdict::kTimedOut;
}

void InFlightTable::unstart(std::span<const std::string> job_ids) {
  MutexLock lock(mu_);
  for (const std::string& id : job_ids) {
    auto it = dispatched_.find(id);
    if (it == dispatched_.end()) continue;
    it->second.started = false;
    it->second.handed_off = false;
    // A leftover return time would be taken by sweep_timeout as the end of the next attempt.
    // started_at_ms may stay, as it is read only while `started` is set and is written with it.
    it->second.returned_at_ms.reset();
  }
}

void InFlightTable::unsweep(const std::string& job_id) {
  MutexLock lock(mu_);
  if (auto it = dispatched_.find(job_id); it != dispatched_.end()) {
    it->second.swept = false;
  }
}

bool InFlightTable::dispatched(const std::string& job_id) const {
  MutexLock lock(mu_);
  return dispatched_.contains(job_id);
}

std::optional<std::int64_t> InFlightTable::tracked_at(
    const std::string& job_id) const {
  MutexLock lock(mu_);
  auto it = dispatched_.find(job_id);
  if (it == dispatched_.end()) return std::nullopt;
  return it->second.tracked_at_ms;
}

std::vector<std::pair<std::string, DispatchRecord>>
InFlightTable::close_starts() {
  std::vector<std::pair<std::string, DispatchRecord>> unstarted;
  MutexLock lock(mu_);
  // Set under the same lock as the scan, so no job can pass the gate between the two. The records
  // are copied out and stay in dispatched_.
  starts_closed_ = true;
  for (const auto& [id, record] : dispatched_) {
    if (!record.started && !record.handed_off) {
      unstarted.emplace_back(id, record);
    }
  }
  return unstarted;
}

void InFlightTable::stop_starts() {
  MutexLock lock(mu_);
  starts_closed_ = true;
}

bool InFlightTable::move_claim(const std::string& job_id,
                               std::optional<std::int64_t> old_epoch,
                               const std::string& owner,
                               std::optional<std::int64_t> epoch) {
  MutexLock lock(mu_);
  auto it = dispatched_.find(job_id);
  // Two absent epochs compare equal, so an unfenced dispatch matches an absent `old_epoch`. Once
  // moved, an outcome carrying the old epoch is reported as `other_attempt` by finish_many.
  if (it == dispatched_.end() || it->second.epoch != old_epoch ||
      it->second.started || it->second.handed_off) {
    return false;
  }
  it->second.claim_owner = owner;
  it->second.epoch = epoch;
  return true;
}

void InFlightTable::remove_dispatched(const std::string& job_id,
                                      std::optional<DispatchRecord>* out) {
  auto it = dispatched_.find(job_id);
  if (it == dispatched_.end()) return;
  auto count = per_task_.find(it->second.task_name);
  if (count != per_task_.end() && --count->second == 0) per_task_.erase(count);
  if (it->second.coroutine) --coroutines_;
  // Comes after the counts are lowered, because they read the task name and lane from this record.
  if (out != nullptr) *out = std::move(it->second);
  dispatched_.erase(it);
}

InFlightTable::Removed InFlightTable::finish(
    const std::string& job_id, std::optional<std::uint64_t> max_in_flight) {
  MutexLock lock(mu_);
  // Without an epoch the removal takes whichever attempt is in flight.
  return finish_locked(job_id, max_in_flight, std::nullopt, false);
}

std::vector<InFlightTable::Removed> InFlightTable::finish_many(
    const std::vector<std::string>& job_ids,
    std::optional<std::uint64_t> max_in_flight,
    const std::vector<std::optional<std::int64_t>>* epochs, bool settling) {
  std::vector<Removed> out;
  out.reserve(job_ids.size());
  MutexLock lock(mu_);
  // Results line up with `job_ids` by index, and `epochs` must be at least as long. An id listed
  // twice finds its dispatch the first time only; the second result has no record.
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    out.push_back(finish_locked(
        job_ids[i], max_in_flight,
        epochs != nullptr ? (*epochs)[i] : std::nullopt, settling));
  }
  return out;
}

InFlightTable::Removed InFlightTable::finish_locked(
    const std::string& job_id, std::optional<std::uint64_t> max_in_flight,
    std::optional<std::int64_t> epoch, bool settling) {
  Removed removed;
  // Measured before the lookup, so it is reported even when the job is not in flight.
  removed.was_full = max_in_flight && dispatched_.size() >= *max_in_flight;
  auto it = dispatched_.find(job_id);
  if (it == dispatched_.end()) return removed;
  // An absent `epoch` skips the check, while a dispatch without an epoch fails it against any
  // given one.
  if (epoch && it->second.epoch != epoch) {
    // An older attempt's outcome: the job's current dispatch stays.
    removed.other_attempt = true;
    return removed;
  }
  auto count = per_task_.find(it->second.task_name);
  if (count != per_task_.end() && --count->second == 0) per_task_.erase(count);
  if (it->second.coroutine) --coroutines_;
  // A copy, since the node keeps the original for settling_ or recent_.
  removed.record = it->second;
  Records::node_type node = dispatched_.extract(it);
  // Equality makes this fire once on the way down: with a maximum of 10, the removal from 6 to 5
  // sets it and the one from 5 to 4 does not. Below 4 it stays false.
  removed.refill = max_in_flight && *max_in_flight >= 4 &&
                   dispatched_.size() == *max_in_flight / 2;
  if (settling) {
    // A repeated outcome of a dispatch already settling keeps the first.
    settling_.insert(std::move(node));
  } else {
    remember(std::move(node));
  }
  return removed;
}

void InFlightTable::remember(Records::node_type node) {
  // An outcome that settled after the job's next dispatch had finished
  // too: the later record stays.
  if (recent_.contains(node.key())) return;
  // The next slot to write is also the oldest, as the index only moves forward and wraps. A slot
  // emptied by clear_slot is reused without evicting anything.
  std::string& slot = recent_order_[recent_next_];
  recent_next_ = (recent_next_ + 1) % recent_order_.size();
  // The oldest entry makes room.
  if (!slot.empty()) recent_.erase(slot);
  slot = node.key();
  recent_.insert(std::move(node));
}

void InFlightTable::settled(const std::vector<std::string>& job_ids) {
  MutexLock lock(mu_);
  for (const std::string& id : job_ids) {
    Records::node_type node = settling_.extract(id);
    // The node is empty for an id that is not settling, including one repeated in the list.
    if (node) remember(std::move(node));
  }
}

void InFlightTable::forget(const std::string& job_id) {
  MutexLock lock(mu_);
  remove_dispatched(job_id, nullptr);
  // A record still settling is dropped too, so a later settled call for the job adds nothing to
  // recent_.
  settling_.erase(job_id);
  if (recent_.erase(job_id) > 0) clear_slot(recent_order_, job_id);
}

std::optional<DispatchRecord> InFlightTable::find(
    const std::string& job_id) const {
  MutexLock lock(mu_);
  // The current dispatch must win: an earlier attempt of the same job may still be settling or sit
  // in recent_.
  if (auto it = dispatched_.find(job_id); it != dispatched_.end()) {
    return it->second;
  }
  if (auto it = settling_.find(job_id); it != settling_.end()) {
    return it->second;
  }
  if (auto it = recent_.find(job_id); it != recent_.end()) return it->second;
  return std::nullopt;
}

std::size_t InFlightTable::in_flight() const {
  MutexLock lock(mu_);
  return dispatched_.size();
}

InFlightTable::Lanes InFlightTable::lanes() const {
  MutexLock lock(mu_);
  // The subtraction is unsigned and relies on coroutines_ never exceeding the table's size, so
  // every change to dispatched_ must adjust both.
  return Lanes{dispatched_.size() - coroutines_, coroutines_};
}

std::uint64_t InFlightTable::per_task(const std::string& task_name) const {
  MutexLock lock(mu_);
  auto it = per_task_.find(task_name);
  // Counts are erased at zero, so a missing task means none in flight; find also avoids adding an
  // entry.
  return it == per_task_.end() ? 0 : it->second;
}

std::size_t InFlightTable::recent_size() const {
  MutexLock lock(mu_);
  return recent_.size();
}

bool InFlightTable::in_recent(const std::string& job_id) const {
  MutexLock lock(mu_);
  return recent_.count(job_id) > 0;
}

void LeaseTable::insert(const std::string& job_id, std::string lease) {
  MutexLock lock(mu_);
  // A new dispatch overwrites the job's old lease, which is why late cleanup should compare the
  // text before erasing.
  leases_.insert_or_assign(job_id, std::move(lease));
}

void LeaseTable::remove(const std::string& job_id) {
  MutexLock lock(mu_);
  leases_.erase(job_id);
}

void LeaseTable::remove_if_equal(const std::string& job_id,
                                 const std::string& lease) {
  MutexLock lock(mu_);
  auto it = leases_.find(job_id);
  if (it != leases_.end() && it->second == lease) leases_.erase(it);
}

// The ids are passed as pointers, which must be non-null and stay valid for the call.
void LeaseTable::remove_each_if_equal(
    const std::vector<std::pair<const std::string*, std::string>>& entries) {
  MutexLock lock(mu_);
  for (const auto& [job_id, lease] : entries) {
    auto it = leases_.find(*job_id);
    if (it != leases_.end() && it->second == lease) leases_.erase(it);
  }
}

std::optional<std::string> LeaseTable::get(const std::string& job_id) const {
  MutexLock lock(mu_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  // Returned as a copy, so it stays usable after the lock is released and the entry changes.
  return it->second;
}

}  // namespace tovrin::scheduler
