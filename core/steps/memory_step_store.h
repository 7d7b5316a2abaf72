// SPDX-License-Identifier: Apache-2.0
// The in-memory step store: the reference implementation of the step store
// contract (step_store.h), over a MemoryStepBook that plays the database.
// Tests run the same scenarios on it and on the storage backends; a book
// may serve many stores (one per session) from many threads.
//
// The book keeps, per job, what the contract reads and writes: whether the
// job is Running, its attempt (retry count), its namespace, its execution
// claim (owner, epoch when one was issued), its due time after a sleep and
// its recorded steps in seq order. The claim fence matches the SQL one: the
// job must be Running at the attempt, in the namespace asked for, with the
// claim naming the owner (and the epoch when both sides carry one); a
// missing claim fails a caller with an epoch and is taken, on success, by
// one without.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/steps/step_store.h"
#include "core/util/thread_annotations.h"

namespace tovrin::steps {

class MemoryStepBook {
 public:
  struct Claim {
    std::string owner;
    std::optional<std::int64_t> epoch;
  };
  struct JobState {
    std::optional<std::string> namespace_;
    std::int32_t attempt = 0;
    bool running = true;
    std::int64_t due_at = 0;
    std::optional<Claim> claim;
    std::vector<RecordedStep> steps;  // ascending seq
  };

  // Adds (or replaces) a Running job at `attempt` claimed by `owner`.
  void put_job(const std::string& job_id, std::optional<std::string> ns,
               std::int32_t attempt, std::string owner,
               std::optional<std::int64_t> epoch) EXCLUDES(mu_);
  // Replaces the job's recorded steps as given (for states no commit
  // makes). REQUIRES: the job was put.
  void set_steps(const std::string& job_id, std::vector<RecordedStep> steps)
      EXCLUDES(mu_);
  // A later attempt took the job over: its attempt goes up by one and the
  // claim becomes `owner`'s, without epoch.
  void supersede(const std::string& job_id, std::string owner) EXCLUDES(mu_);
  // The job is dispatched again at its attempt (after a sleep): Running,
  // claimed by `owner` without epoch.
  void claim(const std::string& job_id, std::string owner) EXCLUDES(mu_);
  // The job as it is now, if it exists.
  std::optional<JobState> job(const std::string& job_id) const EXCLUDES(mu_);
  // created_at of steps recorded from now on.
  void set_now(std::int64_t now_ms) EXCLUDES(mu_);

  // The store operations, under the claim of (owner, attempt, epoch).
  std::vector<RecordedStep> load(const std::string& job_id,
                                 const std::optional<std::string>& ns) const
      EXCLUDES(mu_);
  Result<bool> commit_run(const StepCommit& commit, const std::string& owner,
                          std::int32_t attempt,
                          std::optional<std::int64_t> epoch,
                          const StepLimits& limits,
                          const std::optional<std::string>& ns) EXCLUDES(mu_);
  Result<SleepOutcome> commit_sleep(const StepCommit& commit,
                                    const std::string& owner,
                                    std::int32_t attempt,
                                    std::optional<std::int64_t> epoch,
                                    std::int64_t wake_at,
                                    const StepLimits& limits,
                                    const std::optional<std::string>& ns)
      EXCLUDES(mu_);

 private:
  // The job when the attempt holds its claim, else the claim-lost error.
  Result<JobState*> fenced(const std::string& job_id, const std::string& owner,
                           std::int32_t attempt,
                           std::optional<std::int64_t> epoch,
                           const std::optional<std::string>& ns)
      REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, JobState> jobs_ GUARDED_BY(mu_);
  std::optional<std::int64_t> now_ GUARDED_BY(mu_);
};

class MemoryStepStore final : public StepStore {
 public:
  MemoryStepStore(std::shared_ptr<MemoryStepBook> book, std::string owner,
                  std::int32_t attempt,
                  std::optional<std::int64_t> epoch = std::nullopt,
                  bool supports = true)
      : book_(std::move(book)),
        owner_(std::move(owner)),
        attempt_(attempt),
        epoch_(epoch),
        supports_(supports) {}

  bool supports_steps() const override { return supports_; }
  Result<std::vector<RecordedStep>> load_steps(
      const std::string& job_id, const std::optional<std::string>& ns) override {
    return book_->load(job_id, ns);
  }
  Result<bool> commit_step(const StepCommit& commit, const StepLimits& limits,
                           const std::optional<std::string>& ns) override {
    return book_->commit_run(commit, owner_, attempt_, epoch_, limits, ns);
  }
  Result<SleepOutcome> commit_sleep(
      const StepCommit& commit, std::int64_t wake_at, const StepLimits& limits,
      const std::optional<std::string>& ns) override {
    return book_->commit_sleep(commit, owner_, attempt_, epoch_, wake_at,
                               limits, ns);
  }

 private:
  std::shared_ptr<MemoryStepBook> book_;
  std::string owner_;
  std::int32_t attempt_;
  std::optional<std::int64_t> epoch_;
  bool supports_;
};

}  // namespace tovrin::steps
