#pragma once
// The safety checks of the plain ZIP inside a backup, read from its central directory by hand so that
// raw entry names (with any NUL byte), duplicates and symbolic-link entries are seen as they are.
#include <QByteArray>
#include <QString>
#include <vector>

namespace quillan::backup {

constexpr qint64 MAX_RESTORE_ENTRIES = 300000;
constexpr qint64 MAX_RESTORE_BYTES = 42949672960LL;  // 40 GiB uncompressed in total

struct RestoreLimits {
    qint64 entries = MAX_RESTORE_ENTRIES;
    qint64 bytes = MAX_RESTORE_BYTES;
};

// The limits in force: the two above, lowered only by tests. Every check, the extraction and the backup
// writer use them, so a backup is never made that its restore would refuse.
[[nodiscard]] RestoreLimits restore_limits();
// Raises ValidationError "Respaldo excede límites seguros de restauración".
[[noreturn]] void restore_limits_exceeded();

namespace restore_testing {
// Lowers the limits for a test; the default restores the real ones.
void set_restore_limits(RestoreLimits limits = {});
}  // namespace restore_testing

struct ZipEntry {
    QString name;
    quint64 size = 0;             // uncompressed size as declared
    quint64 compressed_size = 0;  // as declared
    bool directory = false;
};

// Checks the restore limits and every entry name; returns the entries in central-directory order.
// Raises ValidationError "Respaldo excede límites seguros de restauración" or "Ruta insegura en respaldo",
// ZipError when the file is not a readable ZIP.
[[nodiscard]] std::vector<ZipEntry> validate_zip(const QString& zip_path);

}  // namespace quillan::backup
