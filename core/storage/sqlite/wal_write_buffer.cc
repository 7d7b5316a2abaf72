// SPDX-License-Identifier: Apache-2.0
#include "core/storage/sqlite/wal_write_buffer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/storage/sqlite/sync_in_pieces.h"
#include "core/util/thread_annotations.h"

namespace tovrin::storage::sqlite {

namespace {

constexpr char kVfsName[] = "tovrin-wal-buffer";
// The log starts with a 32-byte header naming the page size; each frame is
// a 24-byte header, whose second field is the database size in pages after
// a commit (zero in the other frames), then the page.
constexpr sqlite3_int64 kLogHeader = 32;
constexpr sqlite3_int64 kFrameHeader = 24;
// Buffered bytes past which they are written before the commit frame: a
// bound on the memory one writer holds.
constexpr std::size_t kFlushAt = std::size_t{1} << 20;
// The most the Unix VFS writes in one call (it masks a larger count to its
// low 17 bits).
constexpr std::size_t kWriteAtMost = 0x1ffff;

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// What a log file object carries after the default VFS's own object, whose
// methods it calls with the same file pointer.
struct LogBuffer {
  const sqlite3_io_methods* base = nullptr;
  int fd = -1;  // the default VFS's descriptor (below), -1 when unknown
  std::string bytes;  // not yet written, from `start` on
  sqlite3_int64 start = 0;
  bool commit_buffered = false;  // `bytes` hold a commit frame's start
  sqlite3_int64 commit_end = 0;  // where that frame ends
  std::uint32_t page_size = 0;   // 0 until the log header is known
  bool header_read = false;
};

// What a database file object carries in the same place.
struct DatabaseFile {
  const sqlite3_io_methods* base = nullptr;
  int fd = -1;
};

sqlite3_vfs* g_base = nullptr;
int g_base_size = 0;  // the default object's size, rounded up for the slot
// Whether the default VFS is the Unix one, whose file object begins as
// UnixFileHead (below).
bool g_unix_files = false;
sqlite3_vfs g_vfs;

void*& slot(sqlite3_file* f) {
  return *reinterpret_cast<void**>(reinterpret_cast<char*>(f) + g_base_size);
}

LogBuffer& log_of(sqlite3_file* f) { return *static_cast<LogBuffer*>(slot(f)); }

// The Unix VFS's file object begins with these fields (its unixFile), the
// descriptor fourth. SQLite has no call that gives it, and syncing in
// pieces needs it (a descriptor of our own would not do: closing it would
// drop this process's locks on the file). So it is read there and used only
// when it names the very file the VFS was asked to open; otherwise -1, and
// syncs go whole to the default VFS.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int fd;
};

// Tests only: every file opened is taken for one whose layout is not
// found (TEST_force_whole_syncs).
std::atomic<bool> g_force_whole_syncs{false};

int descriptor_of(sqlite3_file* f, const char* name) {
  if (name == nullptr || !g_unix_files ||
      g_force_whole_syncs.load(std::memory_order_relaxed)) {
    return -1;
  }
  const int fd = reinterpret_cast<const UnixFileHead*>(f)->fd;
  struct stat by_fd {};
  struct stat by_name {};
  if (fd < 0 || fstat(fd, &by_fd) != 0 || stat(name, &by_name) != 0 ||
      by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino) {
    return -1;
  }
  return fd;
}

// Whether the warning of tell_whole_syncs has been logged in this process.
std::atomic<bool> g_whole_syncs_told{false};

// Says once per process, as a warning, that files are synced whole (one
// system call that a stop cannot cut), and `why`. Said at the first open
// that falls back while a log sink listens: a queue is built, and its
// files opened, before its worker installs the sink, and a line logged
// then is dropped; the worker's first claim opens the engine's write
// connection, and so its files, once the sink is there.
void tell_whole_syncs(const char* why) {
  if (g_whole_syncs_told.load(std::memory_order_relaxed) ||
      !log::enabled(log::Level::kWarn) || g_whole_syncs_told.exchange(true)) {
    return;
  }
  TOVRIN_LOG_WARN(
      "tovrin_core::storage",
      std::string("[tovrin] SQLite's database file and write-ahead log are "
                  "synced whole, not in pieces a worker's stop can cut "
                  "between: ") +
          why +
          ". So a worker stopped beside a large job may take seconds longer "
          "to end: its process waits for a sync under way, of hundreds of "
          "megabytes after such a job");
}

// Why a file the default VFS opened is synced whole.
const char* why_synced_whole() {
  if (!g_unix_files) {
    return "the default VFS is not the Unix one, whose file layout this "
           "build reads";
  }
  return "the file's descriptor is not where this build reads it in the "
         "Unix VFS's file object";
}

// A sync, the file written back in pieces first when its descriptor is
// known.
int sync_file(sqlite3_file* f, const sqlite3_io_methods* base, int fd,
              int flags) {
  if (fd >= 0 && !write_back_in_pieces(fd)) return SQLITE_IOERR_FSYNC;
  return base->xSync(f, flags);
}

int flush(sqlite3_file* f, LogBuffer& b) {
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < b.bytes.size() && rc == SQLITE_OK;) {
    const std::size_t n = std::min(b.bytes.size() - done, kWriteAtMost);
    rc = b.base->xWrite(f, b.bytes.data() + done, static_cast<int>(n),
                        b.start + static_cast<sqlite3_int64>(done));
    done += n;
  }
  b.bytes.clear();
  b.commit_buffered = false;
  return rc;
}

// The page size from the log header already in the file, when there is
// one (a log reused after a restart keeps its header).
void read_header(sqlite3_file* f, LogBuffer& b) {
  b.header_read = true;
  unsigned char header[kLogHeader];
  if (b.base->xRead(f, header, sizeof header, 0) == SQLITE_OK) {
    b.page_size = be32(header + 8);
  }
}

// Notes a commit frame whose header lies in data[0, n) at `off`. A header
// cut by the end of the write cannot be read: that is reported as a commit,
// so the bytes are written at once.
void find_commit(LogBuffer& b, const unsigned char* data, sqlite3_int64 n,
                 sqlite3_int64 off) {
  const sqlite3_int64 frame = kFrameHeader + b.page_size;
  sqlite3_int64 at = off < kLogHeader ? kLogHeader : off;
  const sqlite3_int64 into = (at - kLogHeader) % frame;
  if (into != 0) at += frame - into;
  for (; at < off + n; at += frame) {
    if (at + 8 > off + n || be32(data + (at - off) + 4) != 0) {
      b.commit_buffered = true;
      b.commit_end = at + frame;
    }
  }
}

int log_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 off) {
  LogBuffer& b = log_of(f);
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!b.bytes.empty() &&
      off != b.start + static_cast<sqlite3_int64>(b.bytes.size())) {
    const int rc = flush(f, b);
    if (rc != SQLITE_OK) return rc;
  }
  if (off == 0 && n >= kLogHeader) {
    b.page_size = be32(bytes + 8);
    b.header_read = true;
  } else if (!b.header_read) {
    read_header(f, b);
  }
  // A page size SQLite cannot have means the layout is not understood:
  // write through.
  if (b.page_size < 512 || b.page_size > 65536) {
    const int rc = flush(f, b);
    if (rc != SQLITE_OK) return rc;
    return b.base->xWrite(f, data, n, off);
  }
  if (b.bytes.empty()) b.start = off;
  find_commit(b, bytes, n, off);
  b.bytes.append(reinterpret_cast<const char*>(bytes),
                 static_cast<std::size_t>(n));
  const sqlite3_int64 end =
      b.start + static_cast<sqlite3_int64>(b.bytes.size());
  if ((b.commit_buffered && end >= b.commit_end) ||
      b.bytes.size() >= kFlushAt) {
    return flush(f, b);
  }
  return SQLITE_OK;
}

int log_read(sqlite3_file* f, void* out, int n, sqlite3_int64 off) {
  LogBuffer& b = log_of(f);
  const int rc = flush(f, b);
  if (rc != SQLITE_OK) return rc;
  return b.base->xRead(f, out, n, off);
}

int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
  LogBuffer& b = log_of(f);
  const int rc = flush(f, b);
  if (rc != SQLITE_OK) return rc;
  return b.base->xTruncate(f, size);
}

int log_sync(sqlite3_file* f, int flags) {
  LogBuffer& b = log_of(f);
  const int rc = flush(f, b);
  if (rc != SQLITE_OK) return rc;
  return sync_file(f, b.base, b.fd, flags);
}

int log_file_size(sqlite3_file* f, sqlite3_int64* size) {
  LogBuffer& b = log_of(f);
  const int rc = flush(f, b);
  if (rc != SQLITE_OK) return rc;
  return b.base->xFileSize(f, size);
}

int log_file_control(sqlite3_file* f, int op, void* arg) {
  LogBuffer& b = log_of(f);
  const int rc = flush(f, b);
  if (rc != SQLITE_OK) return rc;
  return b.base->xFileControl(f, op, arg);
}

int log_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  LogBuffer& b = log_of(f);
  const int rc = flush(f, b);
  if (rc != SQLITE_OK) return rc;
  return b.base->xFetch(f, off, n, out);
}

// Closes `f` with the default methods, then drops what it carries (a
// LogBuffer or a DatabaseFile). A log closes outside any write transaction
// (SQLite rolls one back first, without the rollback hook): what is still
// buffered was not committed, and is dropped.
template <typename Carried>
int close_file(sqlite3_file* f) {
  auto* carried = static_cast<Carried*>(slot(f));
  const sqlite3_io_methods* base = carried->base;
  f->pMethods = base;
  const int closed = base->xClose(f);
  delete carried;
  slot(f) = nullptr;
  return closed;
}

// The rollback hook: the log of `db`'s main database drops the frames of
// the transaction that was rolled back.
void drop_rolled_back_frames(void* db) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(static_cast<sqlite3*>(db), "main",
                           SQLITE_FCNTL_JOURNAL_POINTER,
                           &log) != SQLITE_OK ||
      log == nullptr || log->pMethods == nullptr ||
      log->pMethods->xWrite != log_write) {
    return;
  }
  LogBuffer& b = log_of(log);
  b.bytes.clear();
  b.commit_buffered = false;
}

int database_sync(sqlite3_file* f, int flags) {
  const auto& d = *static_cast<DatabaseFile*>(slot(f));
  return sync_file(f, d.base, d.fd, flags);
}

// Our methods for files whose default methods are `base`: a copy of them
// with a log's operations replaced, or a database file's sync and close.
// One table per distinct `base` and kind (in practice two), kept for the
// life of the process.
class MethodTables {
 public:
  const sqlite3_io_methods* for_base(const sqlite3_io_methods* base,
                                     bool log) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (const auto& t : tables_) {
      if (t->base == base && t->log == log) return &t->ours;
    }
    auto t = std::make_unique<Table>();
    t->base = base;
    t->log = log;
    t->ours = *base;
    if (log) {
      t->ours.xClose = close_file<LogBuffer>;
      t->ours.xRead = log_read;
      t->ours.xWrite = log_write;
      t->ours.xTruncate = log_truncate;
      t->ours.xSync = log_sync;
      t->ours.xFileSize = log_file_size;
      t->ours.xFileControl = log_file_control;
      if (base->iVersion >= 3 && base->xFetch != nullptr) {
        t->ours.xFetch = log_fetch;
      }
    } else {
      t->ours.xClose = close_file<DatabaseFile>;
      t->ours.xSync = database_sync;
    }
    tables_.push_back(std::move(t));
    return &tables_.back()->ours;
  }

 private:
  struct Table {
    const sqlite3_io_methods* base;
    bool log;
    sqlite3_io_methods ours;
  };
  Mutex mu_;
  std::vector<std::unique_ptr<Table>> tables_ GUARDED_BY(mu_);
};

// Never destroyed: a file still open while the process exits keeps using
// its table.
MethodTables& method_tables() {
  static MethodTables* const tables = new MethodTables;
  return *tables;
}

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags,
             int* out_flags) {
  slot(f) = nullptr;
  const int rc = g_base->xOpen(g_base, name, f, flags, out_flags);
  if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    auto* b = new (std::nothrow) LogBuffer;
    if (b == nullptr) return rc;  // written through, as without this VFS
    b->base = f->pMethods;
    b->fd = descriptor_of(f, name);
    if (b->fd < 0 && name != nullptr) tell_whole_syncs(why_synced_whole());
    slot(f) = b;
    f->pMethods = method_tables().for_base(b->base, /*log=*/true);
  } else if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    const int fd = descriptor_of(f, name);
    if (fd < 0) {
      if (name != nullptr) tell_whole_syncs(why_synced_whole());
      return rc;  // synced whole
    }
    auto* d = new (std::nothrow) DatabaseFile;
    if (d == nullptr) return rc;
    d->base = f->pMethods;
    d->fd = fd;
    slot(f) = d;
    f->pMethods = method_tables().for_base(d->base, /*log=*/false);
  }
  return rc;
}

}  // namespace

const char* wal_write_buffer_vfs() {
  static const char* const name = []() -> const char* {
    if (sqlite3_initialize() != SQLITE_OK) return nullptr;
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr || g_base->szOsFile <= 0) return nullptr;
    constexpr int align = alignof(LogBuffer*);
    g_base_size = (g_base->szOsFile + align - 1) / align * align;
    g_unix_files =
        std::strncmp(g_base->zName, "unix", 4) == 0 &&
        g_base->szOsFile >= static_cast<int>(sizeof(UnixFileHead));
    g_vfs = *g_base;
    g_vfs.pNext = nullptr;
    g_vfs.zName = kVfsName;
    g_vfs.szOsFile = g_base_size + static_cast<int>(sizeof(LogBuffer*));
    g_vfs.xOpen = vfs_open;
    // The rest go to the default VFS as its own object, which its methods
    // may read (for its app data and limits).
    g_vfs.xDelete = [](sqlite3_vfs*, const char* path, int sync_dir) {
      return g_base->xDelete(g_base, path, sync_dir);
    };
    g_vfs.xAccess = [](sqlite3_vfs*, const char* path, int flags, int* out) {
      return g_base->xAccess(g_base, path, flags, out);
    };
    g_vfs.xFullPathname = [](sqlite3_vfs*, const char* path, int n,
                             char* out) {
      return g_base->xFullPathname(g_base, path, n, out);
    };
    g_vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) {
      return g_base->xRandomness(g_base, n, out);
    };
    g_vfs.xSleep = [](sqlite3_vfs*, int us) {
      return g_base->xSleep(g_base, us);
    };
    g_vfs.xCurrentTime = [](sqlite3_vfs*, double* out) {
      return g_base->xCurrentTime(g_base, out);
    };
    g_vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
      return g_base->xGetLastError(g_base, n, out);
    };
    if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64 != nullptr) {
      g_vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
        return g_base->xCurrentTimeInt64(g_base, out);
      };
    }
    g_vfs.xDlOpen = [](sqlite3_vfs*, const char* path) {
      return g_base->xDlOpen(g_base, path);
    };
    g_vfs.xDlError = [](sqlite3_vfs*, int n, char* out) {
      g_base->xDlError(g_base, n, out);
    };
    g_vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) {
      return g_base->xDlSym(g_base, handle, symbol);
    };
    g_vfs.xDlClose = [](sqlite3_vfs*, void* handle) {
      g_base->xDlClose(g_base, handle);
    };
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
    return kVfsName;
  }();
  if (name == nullptr) {
    tell_whole_syncs(
        "the VFS that gathers log writes and syncs in pieces could not be "
        "registered");
  }
  return name;
}

void TEST_force_whole_syncs(bool force) {
  g_force_whole_syncs.store(force);
  g_whole_syncs_told.store(false);
}

void attach_wal_write_buffer(sqlite3* db) {
  sqlite3_rollback_hook(db, &drop_rolled_back_frames, db);
}

}  // namespace tovrin::storage::sqlite
