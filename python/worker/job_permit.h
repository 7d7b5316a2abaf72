// SPDX-License-Identifier: Apache-2.0
// What a coroutine job holds while it runs: one permit of the pool's async
// semaphore and the claim-ahead slot its attempt counts on, so that the
// claim-ahead sees how long the async slots' attempts run, as it sees the
// task threads'. Both are let go together when the job lets go of its
// permit (PyJobPermit), on every path.
//
// THREAD SAFETY: one owner at a time (move-only); release() may run on
// any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "core/scheduler/claim_ahead.h"
#include "core/sync/semaphore.h"

namespace tovrin::py::worker {

class JobPermit {
 public:
  JobPermit() = default;
  // Holds `permit`, and the attempt on slot `slot` of `ahead`
  // (ClaimAhead::start_coroutine; kNoSlot or no `ahead`: none).
  JobPermit(sync::Semaphore::Permit permit,
            std::weak_ptr<scheduler::ClaimAhead> ahead, std::size_t slot)
      : permit_(std::move(permit)), ahead_(std::move(ahead)), slot_(slot) {}
  JobPermit(JobPermit&& other) noexcept
      : permit_(std::move(other.permit_)),
        ahead_(std::move(other.ahead_)),
        slot_(std::exchange(other.slot_, scheduler::ClaimAhead::kNoSlot)) {}
  JobPermit& operator=(JobPermit&& other) noexcept {
    if (this != &other) {
      release();
      permit_ = std::move(other.permit_);
      ahead_ = std::move(other.ahead_);
      slot_ = std::exchange(other.slot_, scheduler::ClaimAhead::kNoSlot);
    }
    return *this;
  }
  JobPermit(const JobPermit&) = delete;
  JobPermit& operator=(const JobPermit&) = delete;
  ~JobPermit() { release(); }

  // Ends the attempt, then frees the async slot: the next coroutine finds
  // its claim-ahead slot free. Idempotent; cannot fail.
  void release() {
    if (slot_ != scheduler::ClaimAhead::kNoSlot) {
      if (std::shared_ptr<scheduler::ClaimAhead> ahead = ahead_.lock()) {
        ahead->ended(slot_);
      }
      slot_ = scheduler::ClaimAhead::kNoSlot;
    }
    ahead_.reset();
    permit_.release();
  }

 private:
  sync::Semaphore::Permit permit_;
  std::weak_ptr<scheduler::ClaimAhead> ahead_;
  std::size_t slot_ = scheduler::ClaimAhead::kNoSlot;
};

}  // namespace tovrin::py::worker
