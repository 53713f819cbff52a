// SQLite's result codes, open flags and column types as plain constants, so code above the SQLite
// layer can test and pass them without SQLite's own header. The values are SQLite's (checked
// against its header where the layer is built).
#pragma once

namespace platform::sqlite {

// Result codes (primary; an extended code carries its primary code in its low byte).
inline constexpr int kOk = 0;
inline constexpr int kError = 1;
inline constexpr int kBusy = 5;
inline constexpr int kLocked = 6;
inline constexpr int kNoMemory = 7;
inline constexpr int kReadOnly = 8;
inline constexpr int kIoError = 10;
inline constexpr int kCorrupt = 11;
inline constexpr int kFull = 13;
inline constexpr int kCantOpen = 14;
inline constexpr int kConstraint = 19;
inline constexpr int kMismatch = 20;
inline constexpr int kMisuse = 21;
inline constexpr int kRange = 25;
inline constexpr int kNotADatabase = 26;
inline constexpr int kRow = 100;
inline constexpr int kDone = 101;
// Extended codes.
inline constexpr int kConstraintCommitHook = kConstraint | (2 << 8);
// A write refused because the database file is no longer at its path (removed, or replaced by
// another file) since the connection opened it.
inline constexpr int kReadOnlyDbMoved = kReadOnly | (4 << 8);

// The primary code of a (possibly extended) result code.
constexpr int primaryCode(int code) {
  return code & 0xFF;
}

// Open flags.
inline constexpr int kOpenReadOnly = 0x00000001;
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenUri = 0x00000040;
inline constexpr int kOpenMemory = 0x00000080;
inline constexpr int kOpenNoMutex = 0x00008000;
inline constexpr int kOpenFullMutex = 0x00010000;
inline constexpr int kOpenSharedCache = 0x00020000;
inline constexpr int kOpenPrivateCache = 0x00040000;

// The fundamental type of a column value.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

}  // namespace platform::sqlite
