// SPDX-License-Identifier: Apache-2.0
#include "core/worker/prefork/payload_reads.h"

#include <utility>

#include "core/log.h"
#include "core/sync/lingering_pools.h"

namespace tovrin::worker::prefork {

namespace {
constexpr const char* kTarget = "_tovrin::prefork";
}  // namespace

PayloadReads::PayloadReads(Load load, GiveBack give_back, sync::Notify& wake)
    : load_(std::move(load)), give_back_(std::move(give_back)) {
  MutexLock lock(shared_->mu);
  shared_->wake = &wake;
}

PayloadReads::~PayloadReads() { close(false); }

bool PayloadReads::start(Job& job, RelayedDispatch& dispatch) {
  {
    MutexLock lock(shared_->mu);
    if (shared_->closed) return false;
  }
  if (!thread_) {
    Result<std::unique_ptr<sync::ThreadPool>> made =
        sync::ThreadPool::create("tovrin-payloads", 1);
    if (!made.ok()) {
      TOVRIN_LOG_WARN(kTarget,
                      "[tovrin] large payloads are read on the "
                      "pool's thread: " +
                          made.error().message());
      return false;
    }
    thread_ = std::move(made).value();
  }
  auto read = std::make_shared<Read>(Read{std::move(job), std::move(dispatch)});
  {
    MutexLock lock(shared_->mu);
    ++shared_->under_way;
  }
  Status queued = thread_->submit(
      [read, shared = shared_, load = load_, give_back = give_back_] {
        const bool start = load && load(read->job);
        {
          MutexLock lock(shared->mu);
          if (!start || !shared->closed) {
            --shared->under_way;
            if (!start) return;  // the read settled the job
            shared->done.push_back(std::move(*read));
            shared->wake->notify_one();
            return;
          }
        }
        // Not this pool's to start any more: back to the scheduler (a store
        // write), with mu released. The read counts as under way until
        // then, as when the give-back was made under mu.
        give_back(read->job.id);
        MutexLock lock(shared->mu);
        --shared->under_way;
      });
  if (queued.ok()) return true;
  // Refused: the task (and its capture) was destroyed unrun.
  {
    MutexLock lock(shared_->mu);
    --shared_->under_way;
  }
  job = std::move(read->job);
  dispatch = std::move(read->dispatch);
  return false;
}

std::vector<PayloadReads::Read> PayloadReads::take_done() {
  std::vector<Read> out;
  MutexLock lock(shared_->mu);
  while (!shared_->done.empty()) {
    out.push_back(std::move(shared_->done.front()));
    shared_->done.pop_front();
  }
  return out;
}

bool PayloadReads::busy() const {
  MutexLock lock(shared_->mu);
  return shared_->under_way > 0 || !shared_->done.empty();
}

void PayloadReads::close(bool wait) {
  if (thread_) {
    if (wait) {
      thread_->shutdown(sync::ShutdownMode::kDrain).ignore_error();
    } else if (!thread_->shutdown_until(std::chrono::steady_clock::now())) {
      // A read still under way ends on its own, and those queued behind it
      // find their jobs gone back: nothing waits for them.
      sync::let_go(std::move(thread_));
    }
    thread_.reset();
  }
  MutexLock lock(shared_->mu);
  shared_->closed = true;
  shared_->wake = nullptr;
}

}  // namespace tovrin::worker::prefork
