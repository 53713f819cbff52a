// Test-only: a SQLite VFS in front of the layer's own (sqlite_file_system_vfs.h) that fails
// chosen file operations. For the life of the object it is both the VFS the layer's connections
// open with and the process's default VFS, so every connection opened meanwhile (the layer's,
// and a test's own sqlite3_open) reads and writes its files through it. An I/O error or a lock
// another process holds cannot be provoked honestly on a real disk, least of all as root.
//
// Faults apply to files whose path starts with `pathPrefix` (empty: every file):
//   failReadsFrom xRead at this offset or past it answers SQLITE_IOERR_READ (-1: none; 0: all;
//                 4096: all but the first page, which SQLite reads already when it opens);
//   failWrites    xWrite answers SQLITE_IOERR_WRITE;
//   busyOnWrite   a lock at RESERVED or above answers SQLITE_BUSY (another process writing);
//   busyWrites    the next this many locks at RESERVED or above answer SQLITE_BUSY (each counts
//                 one down), then locks are granted again (another process's lock let go);
//   failMainOpens the next this many opens of a main database file answer SQLITE_CANTOPEN
//                 (each failed open counts one down);
//   skipSync      syncs do nothing (a test's scratch files need no durability, and the many
//                 commits of a schema set-up would otherwise wait for the disk each time);
//   writesBeforeFailure  when not negative, xWrite succeeds this many more times and then
//                 answers SQLITE_IOERR_WRITE for good (a process cut off part-way);
//   syncs         counts the syncs asked for (done or skipped);
//   fullMainFiles a write that would make a main database file longer answers SQLITE_FULL, as
//                 on a disk without a free byte; journals still get what they need (the room a
//                 full disk keeps for them), and writes within the file's length succeed.
//   fullDisk      a write that would make any file longer answers SQLITE_FULL, journals too:
//                 another process took the last free byte, the room kept for journals as well.
//   fullWrites    the next this many writes that would make any file longer answer SQLITE_FULL
//                 (each counts one down), then files grow again: the disk was full for a moment,
//                 until a transaction SQLite rolled back gave its journal's room back.
//   setBeforeWriteLock(action)  `action` runs once, on the thread that asks, as a connection asks
//                 for a lock at RESERVED or above on a file the faults apply to, before it is
//                 granted: another process acting just before this one's write takes the file.
//
// The sweep knobs count from startCounting() on. Every file operation counts as one I/O step
// (open, delete and access of a file; read, write, truncate, sync, size, lock and the
// reserved-lock check of an open one), every xLock call also as one lock step. Unlocking is no
// step: SQLite answers a failed unlock after the commit point as the commit's failure although
// the commit is on the disk, and the system's unlock of a local file does not fail.
//   failIoAt      the I/O step with this number (1 the first) fails with the error a disk gives
//                 for it (SQLITE_IOERR_READ for a read, SQLITE_CANTOPEN for an open, ...);
//   ioFailurePersists  every step after it fails too (the disk is gone, not one hiccup);
//   busyAtLockStep  the lock step with this number answers SQLITE_BUSY, and so do the next
//                 busyLockSteps - 1 (another process holding the file that long);
//   ioSteps, lockSteps  how many steps were counted so far;
//   failedStep    the kind of the step failed first ("write", "lock", ...), null before.
// Instances nest (the newest is in front); connections opened through one must be closed
// before it goes, and instances go in the reverse order of their making.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/sqlite/sqlite_file_system_vfs.h"

namespace platform {

class SqliteFaultVfs {
 public:
  std::atomic<long long> failReadsFrom{-1};
  std::atomic<bool> failWrites{false};
  std::atomic<bool> busyOnWrite{false};
  std::atomic<int> busyWrites{0};
  std::atomic<bool> skipSync{false};
  std::atomic<int> failMainOpens{0};
  std::atomic<int> writesBeforeFailure{-1};
  std::atomic<int> syncs{0};
  std::atomic<bool> fullMainFiles{false};
  std::atomic<bool> fullDisk{false};
  std::atomic<int> fullWrites{0};
  std::string pathPrefix;
  void setBeforeWriteLock(std::function<void()> action) {
    std::lock_guard lock(beforeWriteLockMutex_);
    beforeWriteLock_ = std::move(action);
  }

  std::atomic<long long> failIoAt{-1};
  std::atomic<bool> ioFailurePersists{false};
  std::atomic<long long> busyAtLockStep{-1};
  std::atomic<int> busyLockSteps{1};
  std::atomic<long long> ioSteps{0};
  std::atomic<long long> lockSteps{0};
  std::atomic<const char*> failedStep{nullptr};

  SqliteFaultVfs() {
    real_ = sqlite3_vfs_find(sqliteConnectionVfsName().c_str());
    previousDefault_ = sqlite3_vfs_find(nullptr);
    std::memset(&vfs_, 0, sizeof vfs_);
    vfs_.pAppData = this;
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    name_ = "lumora-fault-vfs-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    vfs_.zName = name_.c_str();
    vfs_.xOpen = &SqliteFaultVfs::open;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int syncDir) {
      if (self(v)->applies(name) && self(v)->ioStepFails("delete")) return SQLITE_IOERR_DELETE;
      return real(v)->xDelete(real(v), name, self(v)->skipSync ? 0 : syncDir);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      if (self(v)->applies(name) && self(v)->ioStepFails("access")) return SQLITE_IOERR_ACCESS;
      return real(v)->xAccess(real(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
      return real(v)->xFullPathname(real(v), name, n, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real(v)->xDlOpen(real(v), name); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { real(v)->xDlError(real(v), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
      return real(v)->xDlSym(real(v), handle, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* handle) { real(v)->xDlClose(real(v), handle); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) {
      return real(v)->xRandomness(real(v), n, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int micros) { return real(v)->xSleep(real(v), micros); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) {
      return real(v)->xCurrentTime(real(v), out);
    };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
      return real(v)->xGetLastError(real(v), n, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return real(v)->xCurrentTimeInt64(real(v), out);
    };
    sqlite3_vfs_register(&vfs_, 1);
    previousConnectionVfs_ = setSqliteConnectionVfsNameForTesting(name_);
  }
  ~SqliteFaultVfs() {
    setSqliteConnectionVfsNameForTesting(previousConnectionVfs_);
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(previousDefault_, 1);
  }
  SqliteFaultVfs(const SqliteFaultVfs&) = delete;
  SqliteFaultVfs& operator=(const SqliteFaultVfs&) = delete;

  // Counts from zero from here on (and arms failIoAt and busyAtLockStep).
  void startCounting() {
    ioSteps = 0;
    lockSteps = 0;
    failedStep = nullptr;
    counting_ = true;
  }
  // Stops counting: no sweep fault is injected any more.
  void stopCounting() { counting_ = false; }

 private:
  std::function<void()> takeBeforeWriteLock() {
    std::lock_guard lock(beforeWriteLockMutex_);
    return std::exchange(beforeWriteLock_, nullptr);
  }
  std::mutex beforeWriteLockMutex_;
  std::function<void()> beforeWriteLock_;  // guarded by beforeWriteLockMutex_

  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    SqliteFaultVfs* owner;
    bool faulty;
    bool mainFile;
  };

  static SqliteFaultVfs* self(sqlite3_vfs* v) { return static_cast<SqliteFaultVfs*>(v->pAppData); }
  static sqlite3_vfs* real(sqlite3_vfs* v) { return self(v)->real_; }
  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* inner(sqlite3_file* f) { return file(f)->real; }

  bool applies(const char* name) const {
    return pathPrefix.empty() ||
           (name && std::strncmp(name, pathPrefix.c_str(), pathPrefix.size()) == 0);
  }

  // Counts one I/O step of kind `kind`; true when it is to fail.
  bool ioStepFails(const char* kind) {
    if (!counting_) return false;
    const long long step = ++ioSteps;
    const long long at = failIoAt;
    const bool fails = at > 0 && (step == at || (ioFailurePersists && step > at));
    const char* none = nullptr;
    if (fails) failedStep.compare_exchange_strong(none, kind);
    return fails;
  }
  static bool stepFails(sqlite3_file* f, const char* kind) {
    return file(f)->faulty && file(f)->owner->ioStepFails(kind);
  }

  // Counts one lock step; true when it is to answer busy.
  bool lockStepBusy() {
    if (!counting_) return false;
    const long long step = ++lockSteps;
    const long long at = busyAtLockStep;
    return at > 0 && step >= at && step < at + busyLockSteps;
  }

  static int open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags,
                  int* outFlags) {
    File* p = file(f);
    p->real = reinterpret_cast<sqlite3_file*>(p + 1);
    p->owner = self(v);
    p->base.pMethods = nullptr;
    p->faulty = p->owner->applies(name);
    p->mainFile = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (p->faulty && (flags & SQLITE_OPEN_MAIN_DB) && p->owner->failMainOpens.load() > 0) {
      --p->owner->failMainOpens;
      return SQLITE_CANTOPEN;
    }
    if (p->faulty && p->owner->ioStepFails("open")) return SQLITE_CANTOPEN;
    const int rc = real(v)->xOpen(real(v), name, p->real, flags, outFlags);
    if (rc == SQLITE_OK) {
      p->base.pMethods = &methods();
    } else if (p->real->pMethods) {
      // A VFS that fails its open may still want its file closed.
      p->real->pMethods->xClose(p->real);
    }
    return rc;
  }

  static const sqlite3_io_methods& methods() {
    static const sqlite3_io_methods table = [] {
      sqlite3_io_methods m;
      std::memset(&m, 0, sizeof m);
      m.iVersion = 1;
      m.xClose = [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); };
      m.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 offset) {
        const long long from = file(f)->owner->failReadsFrom;
        if (file(f)->faulty && from >= 0 && offset + n > from) return SQLITE_IOERR_READ;
        if (stepFails(f, "read")) return SQLITE_IOERR_READ;
        return inner(f)->pMethods->xRead(inner(f), out, n, offset);
      };
      m.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 offset) {
        if (file(f)->faulty && file(f)->owner->failWrites) return SQLITE_IOERR_WRITE;
        if (file(f)->faulty) {
          SqliteFaultVfs& owner = *file(f)->owner;
          const bool full = owner.fullDisk || (file(f)->mainFile && owner.fullMainFiles);
          if (full || owner.fullWrites.load() > 0) {
            sqlite3_int64 size = 0;
            if (inner(f)->pMethods->xFileSize(inner(f), &size) != SQLITE_OK || offset + n > size) {
              if (full) return SQLITE_FULL;
              int left = owner.fullWrites.load();
              while (left > 0 && !owner.fullWrites.compare_exchange_weak(left, left - 1)) {
              }
              if (left > 0) return SQLITE_FULL;
            }
          }
        }
        if (file(f)->faulty) {
          std::atomic<int>& left = file(f)->owner->writesBeforeFailure;
          int now = left.load();
          while (now > 0 && !left.compare_exchange_weak(now, now - 1)) {
          }
          if (now == 0) return SQLITE_IOERR_WRITE;
        }
        if (stepFails(f, "write")) return SQLITE_IOERR_WRITE;
        return inner(f)->pMethods->xWrite(inner(f), in, n, offset);
      };
      m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
        if (stepFails(f, "truncate")) return SQLITE_IOERR_TRUNCATE;
        return inner(f)->pMethods->xTruncate(inner(f), size);
      };
      m.xSync = [](sqlite3_file* f, int flags) {
        if (file(f)->faulty) ++file(f)->owner->syncs;
        if (stepFails(f, "sync")) return SQLITE_IOERR_FSYNC;
        if (file(f)->owner->skipSync) return SQLITE_OK;
        return inner(f)->pMethods->xSync(inner(f), flags);
      };
      m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
        if (stepFails(f, "size")) return SQLITE_IOERR_FSTAT;
        return inner(f)->pMethods->xFileSize(inner(f), size);
      };
      m.xLock = [](sqlite3_file* f, int level) {
        if (file(f)->faulty && level >= SQLITE_LOCK_RESERVED) {
          if (const auto action = file(f)->owner->takeBeforeWriteLock()) action();
          if (file(f)->owner->busyOnWrite) return SQLITE_BUSY;
          auto& left = file(f)->owner->busyWrites;
          int n = left.load();
          while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
          }
          if (n > 0) return SQLITE_BUSY;
        }
        if (file(f)->faulty && file(f)->owner->lockStepBusy()) return SQLITE_BUSY;
        if (stepFails(f, "lock")) return SQLITE_IOERR_LOCK;
        return inner(f)->pMethods->xLock(inner(f), level);
      };
      m.xUnlock = [](sqlite3_file* f, int level) {
        return inner(f)->pMethods->xUnlock(inner(f), level);
      };
      m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
        if (stepFails(f, "reserved-lock check")) return SQLITE_IOERR_CHECKRESERVEDLOCK;
        return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
      };
      m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return inner(f)->pMethods->xFileControl(inner(f), op, arg);
      };
      m.xSectorSize = [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); };
      m.xDeviceCharacteristics = [](sqlite3_file* f) {
        return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
      };
      return m;
    }();
    return table;
  }

  sqlite3_vfs* real_;
  sqlite3_vfs* previousDefault_;
  sqlite3_vfs vfs_;
  std::string name_;
  std::string previousConnectionVfs_;
  std::atomic<bool> counting_{false};
};

}  // namespace platform
