// The SQLite VFS of this layer's connections: database files (the main file and its journals)
// are created and removed through the process's file seam (platform::FileSystem), so they are
// made private (mode 0600; SQLite then gives a journal its database's mode) and a test's
// FaultInjectingFileSystem reaches them. An open file's reads, writes, syncs, size, locks and
// shared memory stay with the system's own VFS, on whose file the seam's create leaves it: the
// seam carries whole-file operations, not positional I/O or byte-range locks. Its file controls
// stay there too, among them the "has moved" question (is the file at the path still the one
// open?) that SQLite asks before a write and before a close: a connection whose file another
// process removed or replaced refuses to write into it, and its close neither checkpoints into
// it nor removes the journal, WAL or shared-memory file at the path, which by then may be the
// new file's. SQLite's private temporary files (no name, deleted on close) are the system VFS's
// alone.
//
// Registered with SQLite once, on first use, and never made the process's default VFS: the
// layer's connections ask for it by name, and a plain sqlite3_open elsewhere is not affected.
// Everything here is thread-safe.
#pragma once

#include <string>

namespace platform {

// The file-seam VFS's name (registering it on the first call).
const char* sqliteFileSystemVfsName();

// The VFS this layer's connections open with when their owner names none: the file-seam VFS,
// or the one a test put in front of it.
std::string sqliteConnectionVfsName();

// Test-only: connections opened from now on use the VFS named `name` (registered by the caller,
// normally passing on to the file-seam VFS); empty goes back to the file-seam VFS. Answers what
// was set before (empty when nothing was), for the caller to put back.
std::string setSqliteConnectionVfsNameForTesting(std::string name);

}  // namespace platform
