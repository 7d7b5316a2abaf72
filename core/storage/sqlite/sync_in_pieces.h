// SPDX-License-Identifier: Apache-2.0
// Syncs that a stop, or the process's end, does not wait out. A sync of a
// file that a large write dirtied (the log after a large job: hundreds of
// megabytes) is one system call, which the kernel does not interrupt: on a
// disk that other processes keep busy it takes seconds, and a process one
// of whose threads is inside it cannot end until it returns (a worker
// stopped right after a large job ended its process that much later, its
// checkpoint thread syncing the log). So our VFS writes such a file back
// in pieces of a few megabytes first, each a call of its own that waits
// for its pages, and then asks for the sync, which is left with the file's
// metadata and the disk's cache. Durability is unchanged: the sync still
// runs, and still decides.
//
// A thread may also give its syncs up between two pieces: the checkpoint
// thread does once its stop has begun. The sync then fails, and SQLite's
// checkpoint with it: before the copy (the log's sync) nothing was copied;
// after it (the database file's sync) the copied pages are not counted as
// copied, so the log keeps them and the next checkpoint copies them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace tovrin::storage::sqlite {

// The size of one piece.
inline constexpr std::int64_t kSyncPieceBytes = std::int64_t{4} << 20;

// While it lives, this thread's syncs through our VFS are given up between
// two pieces once `cut` is true. Scopes do not nest.
class SyncCut {
 public:
  explicit SyncCut(const std::atomic<bool>& cut);
  ~SyncCut();
  SyncCut(const SyncCut&) = delete;
  SyncCut& operator=(const SyncCut&) = delete;
};

// Writes the dirty pages of the open file `fd` back to the disk, piece by
// piece, waiting for each. False when this thread's cut came first (the
// caller's sync fails); true otherwise, also when the system cannot write
// a range back on its own (the sync that follows does it all).
bool write_back_in_pieces(int fd);

// Called on the syncing thread before each piece with its index, in tests
// only; empty to remove it. Not thread-safe: set it while no sync runs.
void TEST_set_before_sync_piece(std::function<void(int)> hook);

}  // namespace tovrin::storage::sqlite
