#pragma once
// The SQLite VFS every connection of the program opens with: the system's default one, with each commit's
// WAL writes handed to the kernel in one piece (see wal_vfs.cpp).

namespace quillan {

// Registers the VFS on first use and returns its name; nullptr if SQLite has no default VFS to wrap.
[[nodiscard]] const char* wal_batching_vfs();

}  // namespace quillan
