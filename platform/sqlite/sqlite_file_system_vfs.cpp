/*
 * Builds an sqlite3_vfs that stands in front of the system's: opening and deleting have code of
 * their own here, and the other calls are handed straight on. fileSystemVfs builds and registers
 * it on first use, with the system VFS kept in pAppData, where the forwarding calls find it. Both
 * name getters go through that function, except when a testing name is set, which is answered
 * without registering anything. That name is the one piece of state that changes, and a mutex
 * guards it.
 */
#include "platform/sqlite/sqlite_file_system_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/foundation/file_system.h"

namespace platform {
namespace {

// Static storage matters: SQLite keeps this pointer for as long as the VFS is registered.
constexpr char kVfsName[] = "lumora-file-system";
// What a new database file or journal is created with; SQLite widens a journal to its
// database's mode itself.
constexpr std::uint32_t kNewFileMode = 0600;

// Forwarded calls must pass this pointer as their first argument, not the wrapper, because the
// system's functions may read their own pAppData.
sqlite3_vfs* systemVfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int fileSystemOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                   int* outFlags) {
  sqlite3_vfs* system = systemVfs(vfs);
  // SQLite calls xClose after a failed open if pMethods is set, so it must be null before the
  // early return below.
  file->pMethods = nullptr;
  bool createdHere = false;
  // Without SQLITE_OPEN_CREATE a missing file has to stay missing, so the system open is left to
  // fail by itself.
  if (name && (flags & SQLITE_OPEN_CREATE) && !(flags & SQLITE_OPEN_DELETEONCLOSE)) {
    auto files = FileSystem::current();
    const int err = files->createFile(name, kNewFileMode);
    if (err == 0) {
      createdHere = true;
    } else if (err != EEXIST) {
      // A file that is there (a read-only folder or file system answers before looking) opens
      // as it is; a missing one the seam refused to create is never created behind its back.
      FileStatus status;
      // EROFS with a database present goes on to the open; EACCES with nothing there stops here,
      // since the flags passed on still hold SQLITE_OPEN_CREATE.
      if (files->status(name, true, &status) != 0) return SQLITE_CANTOPEN;
    }
  }
  // The file is the system VFS's own from here: its methods work on it directly.
  const int rc = system->xOpen(system, name, file, flags, outFlags);
  // Only a file made by this very call is taken away again, and the caller still gets the open's
  // own error.
  if (rc != SQLITE_OK && createdHere) FileSystem::current()->remove(name);
  return rc;
}

// Makes a removal durable: the folder's entry is gone on the disk too.
int syncFolderOf(const char* path) {
  std::string folder(path);
  const auto slash = folder.rfind('/');
  // "/a/b.db" gives "/a", "b.db" gives ".", and "/b.db" gives "/", where the plain substr would be
  // empty.
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SQLITE_CANTOPEN;
  const int rc = ::fsync(fd) == 0 ? SQLITE_OK : SQLITE_IOERR_DIR_FSYNC;
  ::close(fd);
  return rc;
}

int fileSystemDelete(sqlite3_vfs*, const char* name, int syncFolder) {
  if (const int err = FileSystem::current()->remove(name); err != 0) {
    // A file already gone gets its own code, so SQLite can tell it from a removal that failed.
    return err == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  }
  return syncFolder ? syncFolderOf(name) : SQLITE_OK;
}

sqlite3_vfs* fileSystemVfs() {
  // The static's initialiser runs once even with several threads calling; the object is never
  // freed, as SQLite holds on to it.
  static sqlite3_vfs* vfs = [] {
    sqlite3_initialize();
    sqlite3_vfs* system = sqlite3_vfs_find("unix");
    if (!system) system = sqlite3_vfs_find(nullptr);
    auto* v = new sqlite3_vfs;
    std::memset(v, 0, sizeof *v);
    // Capped at 3, the newest layout filled in here: a system version of 2 stays 2, and 4 becomes
    // 3.
    v->iVersion = system->iVersion < 3 ? system->iVersion : 3;
    // SQLite allocates the file buffer by this size, and the system's xOpen builds its own file
    // structure in it.
    v->szOsFile = system->szOsFile;
    v->mxPathname = system->mxPathname;
    v->zName = kVfsName;
    v->pAppData = system;
    v->xOpen = &fileSystemOpen;
    v->xDelete = &fileSystemDelete;
    v->xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* out) {
      return systemVfs(self)->xAccess(systemVfs(self), name, flags, out);
    };
    v->xFullPathname = [](sqlite3_vfs* self, const char* name, int n, char* out) {
      return systemVfs(self)->xFullPathname(systemVfs(self), name, n, out);
    };
    v->xDlOpen = [](sqlite3_vfs* self, const char* name) {
      return systemVfs(self)->xDlOpen(systemVfs(self), name);
    };
    v->xDlError = [](sqlite3_vfs* self, int n, char* out) {
      systemVfs(self)->xDlError(systemVfs(self), n, out);
    };
    v->xDlSym = [](sqlite3_vfs* self, void* handle, const char* symbol) {
      return systemVfs(self)->xDlSym(systemVfs(self), handle, symbol);
    };
    v->xDlClose = [](sqlite3_vfs* self, void* handle) {
      systemVfs(self)->xDlClose(systemVfs(self), handle);
    };
    v->xRandomness = [](sqlite3_vfs* self, int n, char* out) {
      return systemVfs(self)->xRandomness(systemVfs(self), n, out);
    };
    v->xSleep = [](sqlite3_vfs* self, int micros) {
      return systemVfs(self)->xSleep(systemVfs(self), micros);
    };
    v->xCurrentTime = [](sqlite3_vfs* self, double* out) {
      return systemVfs(self)->xCurrentTime(systemVfs(self), out);
    };
    v->xGetLastError = [](sqlite3_vfs* self, int n, char* out) {
      return systemVfs(self)->xGetLastError(systemVfs(self), n, out);
    };
    if (v->iVersion >= 2) {
      v->xCurrentTimeInt64 = [](sqlite3_vfs* self, sqlite3_int64* out) {
        return systemVfs(self)->xCurrentTimeInt64(systemVfs(self), out);
      };
    }
    if (v->iVersion >= 3) {
      v->xSetSystemCall = [](sqlite3_vfs* self, const char* name, sqlite3_syscall_ptr call) {
        return systemVfs(self)->xSetSystemCall(systemVfs(self), name, call);
      };
      v->xGetSystemCall = [](sqlite3_vfs* self, const char* name) {
        return systemVfs(self)->xGetSystemCall(systemVfs(self), name);
      };
      v->xNextSystemCall = [](sqlite3_vfs* self, const char* name) {
        return systemVfs(self)->xNextSystemCall(systemVfs(self), name);
      };
    }
    // Comes last because other threads can find and use the VFS as soon as it is registered.
    sqlite3_vfs_register(v, 0);
    return v;
  }();
  return vfs;
}

struct ConnectionVfs {
  std::mutex mutex;
  std::string testingName;  // guarded by mutex
};

ConnectionVfs& connectionVfs() {
  // Never destroyed, so code running during process exit can still use it.
  static auto* state = new ConnectionVfs;
  return *state;
}

}  // namespace

const char* sqliteFileSystemVfsName() {
  return fileSystemVfs()->zName;
}

std::string sqliteConnectionVfsName() {
  {
    ConnectionVfs& state = connectionVfs();
    std::lock_guard lock(state.mutex);
    if (!state.testingName.empty()) return state.testingName;
  }
  // Reached with the mutex released, so a first-time registration does not run under it.
  return sqliteFileSystemVfsName();
}

std::string setSqliteConnectionVfsNameForTesting(std::string name) {
  ConnectionVfs& state = connectionVfs();
  std::lock_guard lock(state.mutex);
  std::string previous = std::move(state.testingName);
  state.testingName = std::move(name);
  return previous;
}

}  // namespace platform
