// The SQLite fault VFS lives beside the SQLite layer; the measurement tests keep their name.
#pragma once

#include "platform/sqlite/testing/sqlite_fault_vfs.h"

namespace apm_testing {
using platform::SqliteFaultVfs;
}  // namespace apm_testing
