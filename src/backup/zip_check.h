#pragma once
// The safety checks of the plain ZIP inside a backup, read from its central directory by hand so that
// raw entry names (with any NUL byte), duplicates and symbolic-link entries are seen as they are.
#include <QByteArray>
#include <QString>
#include <vector>

namespace quillan::backup {

constexpr qint64 MAX_RESTORE_ENTRIES = 300000;
constexpr qint64 MAX_RESTORE_BYTES = 42949672960LL;  // 40 GiB uncompressed in total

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
