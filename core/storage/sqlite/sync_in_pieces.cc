// SPDX-License-Identifier: Apache-2.0
#include "core/storage/sqlite/sync_in_pieces.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tovrin::storage::sqlite {

namespace {

thread_local const std::atomic<bool>* t_cut = nullptr;

std::function<void(int)>& before_piece() {
  static auto* const hook = new std::function<void(int)>;
  return *hook;
}
// Whether a hook is set: syncs read the hook only then, so that those of
// other threads never touch it.
std::atomic<bool> hooked{false};

bool cut() {
  return t_cut != nullptr && t_cut->load(std::memory_order_acquire);
}

}  // namespace

SyncCut::SyncCut(const std::atomic<bool>& cut) { t_cut = &cut; }

SyncCut::~SyncCut() { t_cut = nullptr; }

void TEST_set_before_sync_piece(std::function<void(int)> hook) {
  hooked.store(false);
  before_piece() = std::move(hook);
  if (before_piece()) hooked.store(true);
}

bool write_back_in_pieces(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return !cut();
  int piece = 0;
  for (off_t at = 0; at < st.st_size; at += kSyncPieceBytes, ++piece) {
    if (hooked.load()) before_piece()(piece);
    if (cut()) return false;
    const off_t length =
        std::min<off_t>(kSyncPieceBytes, st.st_size - at);
    int rc = 0;
    do {
      rc = sync_file_range(fd, at, length,
                           SYNC_FILE_RANGE_WAIT_BEFORE |
                               SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER);
    } while (rc != 0 && errno == EINTR);
    // A file the system cannot write back by ranges: the sync does it.
    if (rc != 0) break;
  }
  return !cut();
}

}  // namespace tovrin::storage::sqlite
