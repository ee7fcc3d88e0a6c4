#pragma once
// Reading a small file whole and writing a faithful copy of it (its bytes, modification time and
// permission bits), each with as few calls to the system as the job allows: the import does this once per
// CFDI, tens of thousands of times in a row.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace quillan::platform {

// What a copy keeps of its source, and what tells the source apart from any other file.
struct FileStamp {
    std::int64_t modified_ns = 0;  // since the epoch
    unsigned permissions = 0;      // the permission bits as stat gives them (Qt's flags on Windows)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct ReadResult {
    QByteArray bytes;
    FileStamp stamp;
};

// Reads `path` whole from one open handle. Returns nothing when the file holds more than `limit` bytes,
// which is known before reading and checked again after a read bounded to `limit` + 1 bytes (the file may
// grow meanwhile). Raises FileError "No se pudo leer {path}: {reason}" when it cannot be read.
[[nodiscard]] std::optional<ReadResult> read_bounded(const QString& path, qint64 limit);

// Writes `bytes` to `target` with the source's modification time and permission bits, making the
// target's folders when they are missing. The bytes go to a temporary file beside the target, which is
// renamed to the target only once complete (forced to disk first when `durable`), so the target never
// exists half-written. Another file is never replaced: one with the same bytes is left as it is, one with
// other bytes raises FileError naming both files and both SHA-256. Returns false, and writes nothing
// under the target, when `target` is the source itself or already holds these bytes. Raises DiskFullError
// when the disk has no room and FileError for other failures; the temporary file is then gone.
bool write_copy(const QString& source, const FileStamp& stamp, const QString& target, const QByteArray& bytes,
                bool durable = false);

}  // namespace quillan::platform
