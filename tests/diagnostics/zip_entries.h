/*
 * Reads a ZIP file into name and content pairs for the tests. zip_names builds on zip_entries, so
 * an entry that can't be read is missing from both.
 */
#pragma once
// The entries of a ZIP file on disk, in order, read back with libzip (a reader independent of the writer).
#include <zip.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <utility>
#include <vector>

namespace quillan::test {

inline std::vector<std::pair<QString, QByteArray>> zip_entries(const QString& path) {
    std::vector<std::pair<QString, QByteArray>> out;
    int error = 0;
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an inconsistent archive fails to
    // open.
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    // An archive that can't be opened looks the same as an empty one to the caller.
    if (!archive) return out;
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!f) continue;
        QByteArray data(static_cast<qsizetype>(st.size), '\0');
        const zip_int64_t got = zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        // A short read drops the entry instead of returning it padded with zeros.
        if (got != static_cast<zip_int64_t>(st.size)) continue;
        out.emplace_back(QString::fromUtf8(st.name), data);
    }
    // Closes the archive without writing anything back.
    zip_discard(archive);
    return out;
}

inline QStringList zip_names(const QString& path) {
    QStringList names;
    for (const auto& entry : zip_entries(path)) names << entry.first;
    return names;
}

}  // namespace quillan::test
