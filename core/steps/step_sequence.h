// SPDX-License-Identifier: Apache-2.0
// StepSequence: one attempt's durable steps measured against what the job
// recorded on earlier attempts. It derives each step's key, decides whether
// a step replays its record or runs fresh, refuses misuse (a step begun
// while another is uncommitted, a key used twice, too many steps) and
// reports divergence (the code now asks for another step than the one
// recorded at that position) when the step begins, before its work runs.
//
// Matching: keyed steps ("name:key") are found by key wherever they were
// recorded, so reordering keyed steps never diverges, and a keyed step that
// was never recorded is fresh. Unkeyed steps ("name#n") are matched strictly
// in recorded order, skipping only positions already replayed. A fresh step
// always takes the next seq after everything counted so far.
//
// The sequence holds no storage and no lock: the step session owns it, calls
// it under its own serialisation and advances its counters only after the
// store accepted a commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "core/steps/recorded_step.h"

namespace tovrin::steps {

// The largest seq a fresh step may take.
inline constexpr std::uint64_t kMaxSeq = 2147483647;

// What begin_run decided: a replayed step carries its recorded result
// (absent results replay as empty bytes) and opens nothing; a fresh step
// carries the open step its commit must hand back.
struct RunDecision {
  std::string step_key;
  std::optional<Bytes> memoized;
  std::optional<OpenStep> open;

  bool is_memoized() const { return memoized.has_value(); }
};

// What sleep decided.
struct SleepDecision {
  enum class Kind : std::uint8_t {
    kElapsed,  // replayed, its recorded wake time has passed: nothing open
    kNew,      // fresh: commit it with the candidate wake time
    kAsleep,   // replayed, still ahead: commit again, the store keeps its time
  };
  Kind kind = Kind::kNew;
  std::string step_key;
  std::int64_t wake_at = 0;     // kElapsed: the recorded wake time
  std::optional<OpenStep> open;  // kNew and kAsleep
};

class StepSequence {
 public:
  // REQUIRES: recorded[i].seq == i for every i (the session checks it).
  // Saturates the byte total rather than overflowing. Cannot fail.
  StepSequence(std::string job_id, std::vector<RecordedStep> recorded);

  // Derives the step key and either replays a recorded step (its position)
  // or opens a fresh step. Every refusal leaves the open step and the
  // occurrence counts as they were; one found after the key was taken
  // (divergence, too many steps) keeps the key in the used set and in
  // ran().
  struct Begin {
    std::optional<std::size_t> replay;
    std::optional<OpenStep> fresh;
  };
  Result<Begin> begin_step(const std::string& name,
                           const std::optional<std::string>& key,
                           StepKind kind);
  Result<RunDecision> begin_run(const std::string& name,
                                const std::optional<std::string>& key);
  // An absent name means "sleep", so unnamed sleeps are sleep#0, sleep#1...
  Result<SleepDecision> sleep(const std::optional<std::string>& name,
                              const std::optional<std::string>& key,
                              std::int64_t now_ms);

  // The turn check: OK when `committed` is exactly the open step. Changes
  // nothing. The session runs it before the store write too, so a decision
  // from another session or a stale one never writes a step this attempt
  // did not run.
  Status check_turn(const OpenStep& committed) const;
  // The turn check after a successful store commit: on success nothing is
  // open any more; on failure the open step stays as it was.
  Status check_commit(const OpenStep& committed);

  // The StepSequenceChanged error for a step (key, kind) begun where the
  // record holds another at `position`.
  CoreError check_divergence(std::size_t position, const std::string& key,
                             StepKind kind) const;
  // The window of keys shown in divergence messages: at most five keys
  // before `focus`, the focus and five after, with markers counting the
  // rest; "(none)" for no keys. A focus past the end counts as the last
  // key. Cannot fail.
  static std::string summary(const std::vector<std::string>& keys,
                             std::size_t focus);

  // Counters the session advances after each accepted commit.
  std::uint64_t step_count() const { return step_count_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  void count_commit(std::uint64_t result_bytes);
  void count_step();

  const std::string& job_id() const { return job_id_; }
  const std::optional<OpenStep>& open_step() const { return open_; }
  const std::vector<RecordedStep>& recorded() const { return recorded_; }
  const std::vector<std::string>& ran() const { return ran_; }
  // Keys of recorded steps this attempt has not replayed, in recorded order.
  std::vector<std::string> unreplayed() const;

 private:
  std::string job_id_;
  std::vector<RecordedStep> recorded_;
  std::vector<bool> replayed_;
  std::unordered_map<std::string, std::size_t> key_positions_;
  std::size_t cursor_ = 0;
  std::vector<std::string> ran_;
  std::unordered_map<std::string, std::uint32_t> occurrences_;
  std::unordered_set<std::string> used_keys_;
  std::optional<OpenStep> open_;
  std::uint64_t step_count_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// a + b, or the largest value when that overflows. Cannot fail.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace tovrin::steps
