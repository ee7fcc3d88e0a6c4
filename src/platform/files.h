#pragma once
// File writes that never leave a half-written file behind.
#include <QByteArray>
#include <QString>

namespace quillan::platform {

// Writes to "{path}.new" in the same folder, forces it to disk, then renames it over `path` atomically.
// Raises FileError on any failure; the target is then untouched. `private_file` makes it readable by the
// owner only.
void write_file_atomic(const QString& path, const QByteArray& data, bool private_file = false);

// Forces an already written file to disk.
void sync_file(const QString& path);

// Forces a folder's entries (names created, renamed or removed in it) to disk. Does nothing on Windows,
// where a rename made with write-through is already durable.
void sync_folder(const QString& dir);

// Forces everything written under `root` (files and folders) to disk. On Linux one call flushes the whole
// file system, far cheaper than one flush per file when a folder tree holds many thousand files.
void sync_tree(const QString& root);

// Reads a whole file; raises FileError when it cannot be read.
[[nodiscard]] QByteArray read_file(const QString& path);

}  // namespace quillan::platform
