#pragma once
// Small plain ZIP archives made whole in memory and saved under a name nobody else has taken.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <utility>
#include <vector>

namespace quillan::support {

struct ZipEntry {
    QString name;
    QByteArray bytes;
};

// A deflated ZIP holding the entries in order.
[[nodiscard]] QByteArray make_zip(const std::vector<ZipEntry>& entries);

// The local time of a stamp in a file name: "yyyyMMdd_HHmmss".
[[nodiscard]] QString file_stamp();

// Saves `bytes` in `folder` (made when missing) under `{base}.zip`, or `{base}_2.zip`, `{base}_3.zip`...
// when that name is taken, also by another process meanwhile; never over another file, written to a
// temporary name, forced to disk and renamed. Returns the path.
QString save_unique(const QString& folder, const QString& base, const QByteArray& bytes);

// Saves `bytes` at `path` the same way; raises ValidationError when the file already exists.
void save_new(const QString& path, const QByteArray& bytes);

}  // namespace quillan::support
