// SPDX-License-Identifier: Apache-2.0
// The step sequence's matching, divergence report and turn checks.
#include "core/steps/step_sequence.h"

#include <algorithm>

#include "core/steps/step_key.h"

namespace tovrin::steps {

namespace {

// Cuts the key before adding the quotes, so a long key still shows its closing quote after the
// "…".
std::string quoted_key(const std::string& text) {
  return "'" + step_key::truncate(text) + "'";
}

// Covers the half-open range [from, to); `to` must not exceed keys.size(). Each key is shortened
// on its own, so one long key cannot crowd its neighbours out of the message.
std::string joined(const std::vector<std::string>& keys, std::size_t from,
                   std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ", ";
    out += step_key::truncate(keys[i]);
  }
  return out;
}

}  // namespace

// Members initialise in declaration order, and recorded_ is declared before replayed_ and
// step_count_, so both sizes come from the moved-in vector and not the emptied parameter. Starting
// step_count_ at that size gives the first fresh step the next seq: with 3 records (seqs 0 to 2)
// it takes seq 3.
StepSequence::StepSequence(std::string job_id,
                           std::vector<RecordedStep> recorded)
    : job_id_(std::move(job_id)),
      recorded_(std::move(recorded)),
      replayed_(recorded_.size(), false),
      step_count_(recorded_.size()) {
  for (std::size_t i = 0; i < recorded_.size(); ++i) {
    // Numbered keys are indexed too, but only keyed steps look here. Were two records to share a
    // key, the later position would win.
    key_positions_[recorded_[i].step_key] = i;
    if (recorded_[i].result) {
      total_bytes_ = saturating_add(total_bytes_, recorded_[i].result->size());
    }
  }
}

Result<StepSequence::Begin> StepSequence::begin_step(
    const std::string& name, const std::optional<std::string>& key,
    StepKind kind) {
  // Only reads the count; it is advanced at the end, so an unkeyed step refused on the way keeps
  // its number for the next try.
  const auto counted = occurrences_.find(name);
  const std::uint32_t occurrence =
      counted == occurrences_.end() ? 0 : counted->second;
  TOVRIN_ASSIGN_OR_RETURN(std::string step_key,
                          step_key::derive(name, key, occurrence));
  // Must come before the key is marked used: a step refused here can begin again under the same
  // key once the open one is committed.
  if (open_) {
    return CoreError::config("step " + quoted_key(step_key) + " of job " + job_id_ +
                             " started while step " + quoted_key(open_->step_key) +
                             " is still uncommitted");
  }
  if (!used_keys_.insert(step_key).second) {
    return CoreError::config("step key " + quoted_key(step_key) +
                             " was used twice in one attempt of job " +
                             job_id_ +
                             "; give each keyed step a key of its own");
  }
  // Recorded before matching, so a divergence report finds the step at fault as the last entry of
  // ran_.
  ran_.push_back(step_key);

  Begin begin;
  // A keyed step leaves cursor_ alone; an unkeyed one moves it past replayed positions. With
  // [fetch#0, charge:a, send#0] recorded, code may run charge:a first: fetch then matches position
  // 0, and send skips 1 to match 2. If send began while charge:a was still unreplayed, it would
  // diverge at position 1.
  if (key) {
    const auto found = key_positions_.find(step_key);
    if (found != key_positions_.end()) {
      if (recorded_[found->second].kind != kind) {
        return check_divergence(found->second, step_key, kind);
      }
      begin.replay = found->second;
    }
  } else {
    while (cursor_ < recorded_.size() && replayed_[cursor_]) ++cursor_;
    // A cursor past the end means every recorded step has been replayed, so an unkeyed step is
    // fresh.
    if (cursor_ < recorded_.size()) {
      const RecordedStep& at = recorded_[cursor_];
      if (at.step_key != step_key || at.kind != kind) {
        return check_divergence(cursor_, step_key, kind);
      }
      begin.replay = cursor_;
    }
  }
  if (!begin.replay) {
    // Keeps the narrowing cast below in range: a count of 2147483647 still fits a 32-bit seq, one
    // more does not.
    if (step_count_ > kMaxSeq) {
      return CoreError::config("job " + job_id_ +
                               " asked for more steps than a sequence can hold");
    }
    open_ = OpenStep{step_key, static_cast<std::int32_t>(step_count_), kind};
    begin.fresh = open_;
  }
  if (!key) {
    // Saturates: a name begun 2^32 times would repeat its last key, which
    // the used-key check then refuses.
    std::uint32_t& count = occurrences_[name];
    if (count != UINT32_MAX) ++count;
  }
  return begin;
}

Result<RunDecision> StepSequence::begin_run(
    const std::string& name, const std::optional<std::string>& key) {
  TOVRIN_ASSIGN_OR_RETURN(Begin begin, begin_step(name, key, StepKind::kRun));
  if (begin.replay) {
    const std::size_t p = *begin.replay;
    // Marked here and not in begin_step, because a sleep can still refuse its record after the
    // match.
    replayed_[p] = true;
    const RecordedStep& r = recorded_[p];
    return RunDecision{r.step_key, r.result.value_or(Bytes{}), std::nullopt};
  }
  return RunDecision{begin.fresh->step_key, std::nullopt, begin.fresh};
}

Result<SleepDecision> StepSequence::sleep(
    const std::optional<std::string>& name,
    const std::optional<std::string>& key, std::int64_t now_ms) {
  TOVRIN_ASSIGN_OR_RETURN(
      Begin begin, begin_step(name.value_or("sleep"), key, StepKind::kSleep));
  if (!begin.replay) {
    return SleepDecision{SleepDecision::Kind::kNew, begin.fresh->step_key, 0,
                         begin.fresh};
  }
  const std::size_t p = *begin.replay;
  const RecordedStep& r = recorded_[p];
  // Tested before the position is marked replayed, so a refused record stays in unreplayed().
  if (!r.wake_at) {
    return CoreError::step_divergence(job_id_, r.seq,
                                      "a sleep step with a deadline",
                                      quoted_key(r.step_key) + " with none");
  }
  replayed_[p] = true;
  // A deadline equal to now counts as passed.
  if (now_ms >= *r.wake_at) {
    return SleepDecision{SleepDecision::Kind::kElapsed, r.step_key, *r.wake_at,
                         std::nullopt};
  }
  // Reopens under the recorded seq and not the next free one, so the commit addresses the step
  // already stored.
  open_ = OpenStep{r.step_key, r.seq, StepKind::kSleep};
  return SleepDecision{SleepDecision::Kind::kAsleep, r.step_key, *r.wake_at,
                       open_};
}

Status StepSequence::check_turn(const OpenStep& committed) const {
  if (open_ && *open_ == committed) return ok_status();
  return CoreError::config("step " + quoted_key(committed.step_key) + " of job " +
                           job_id_ + " was committed out of turn");
}

Status StepSequence::check_commit(const OpenStep& committed) {
  TOVRIN_TRY(check_turn(committed));
  open_.reset();
  return ok_status();
}

CoreError StepSequence::check_divergence(std::size_t position,
                                         const std::string& key,
                                         StepKind kind) const {
  // `position` must lie inside recorded_. Two cases are told apart below: another key, where the
  // keys alone explain the change, or the same key with another kind, where both kinds are named.
  const RecordedStep& at = recorded_[position];
  StepSequenceChange change;
  change.job_id = job_id_;
  change.position = position;
  if (at.step_key != key) {
    change.was = quoted_key(at.step_key);
    change.now = quoted_key(key);
  } else {
    change.was = "'" + at.step_key + "' as a " +
                 std::string(kind_name(at.kind)) + " step";
    change.now = "'" + key + "' as a " + std::string(kind_name(kind)) + " step";
  }
  std::vector<std::string> keys;
  keys.reserve(recorded_.size());
  for (const RecordedStep& r : recorded_) keys.push_back(r.step_key);
  change.recorded = summary(keys, position);
  // The guard keeps size() - 1 from wrapping when nothing has run yet.
  change.running = summary(ran_, ran_.empty() ? 0 : ran_.size() - 1);
  return CoreError::step_sequence_changed(change);
}

std::string StepSequence::summary(const std::vector<std::string>& keys,
                                  std::size_t focus) {
  const std::size_t n = keys.size();
  if (n == 0) return "(none)";
  focus = std::min(focus, n - 1);
  const std::size_t after = saturating_add(focus, 6);
  const std::size_t end = std::min(n, after);
  // For 20 keys and focus 9, start is 4 and end is 15: "…(4 earlier), ", keys 4 to 14, then ", …(5
  // more)". Testing focus >= 5 first avoids unsigned wrap-around near the front.
  const std::size_t start = std::min(focus >= 5 ? focus - 5 : 0, end);
  std::string out;
  if (start > 0) out += "\xE2\x80\xA6(" + std::to_string(start) + " earlier), ";
  out += joined(keys, start, end);
  if (after < n) out += ", \xE2\x80\xA6(" + std::to_string(n - end) + " more)";
  return out;
}

void StepSequence::count_commit(std::uint64_t result_bytes) {
  count_step();
  total_bytes_ = saturating_add(total_bytes_, result_bytes);
}

void StepSequence::count_step() { step_count_ = saturating_add(step_count_, 1); }

std::vector<std::string> StepSequence::unreplayed() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < recorded_.size(); ++i) {
    if (!replayed_[i]) out.push_back(recorded_[i].step_key);
  }
  return out;
}

}  // namespace tovrin::steps
