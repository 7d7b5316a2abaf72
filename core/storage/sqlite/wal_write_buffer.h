// SPDX-License-Identifier: Apache-2.0
// Gathered writes to the write-ahead log. SQLite appends a transaction's
// pages to the -wal file with two system calls a page (the frame header,
// then the page), and a batch claim or completion dirties about a hundred
// pages: at commit those calls were a fifth of the time the one writer
// holds the database. This VFS, layered over the platform's default one,
// keeps a transaction's frames in memory and writes them in one call when
// the frame that commits it is complete, or earlier once the buffer is
// large.
//
// Why it is safe: other connections find new frames only through the
// log's index in shared memory, which SQLite updates after the commit
// frame's write has returned, so by then the bytes are in the file. A
// crash before that loses only frames that were not committed, as it
// would have anyway. While the transaction runs (it holds the log's write
// lock), every other operation on the log (read, size, truncate, sync,
// file control) writes what is buffered first, and a write that does not
// continue the buffered bytes flushes them before it. Frames of a
// transaction that ends without committing are dropped, never written:
// once the lock is released, their offsets may be another writer's. That
// is why every connection opened with the VFS must be attached (below),
// and why closing a log drops what is buffered. Durability is unchanged:
// nothing here syncs or skips a sync.
//
// The VFS also syncs a log or a database file in pieces (see
// sync_in_pieces.h), so that no thread waits long inside one call. That
// needs the file's descriptor, read from the default VFS's private file
// layout: where the layout is not found (a default VFS other than Unix's,
// a file object that does not name the file opened) the file is synced
// whole, and one warning per process says so (target
// "tovrin_core::storage"), at the first such open while a log sink
// listens.
#pragma once

#include <sqlite3.h>

namespace tovrin::storage::sqlite {

// The name of the VFS to open databases with, registered (not as the
// default) on first use; null when it could not be registered, in which
// case SQLite's default VFS serves.
const char* wal_write_buffer_vfs();

// Tests only: files opened from now on are synced whole, as when the
// layout is not found (true), or as before (false); either way the
// warning may be logged once more.
void TEST_force_whole_syncs(bool force);

// Installs on `db`, opened with that VFS, the rollback hook that drops the
// frames a rolled-back transaction left buffered. It replaces any rollback
// hook `db` had.
void attach_wal_write_buffer(sqlite3* db);

}  // namespace tovrin::storage::sqlite
