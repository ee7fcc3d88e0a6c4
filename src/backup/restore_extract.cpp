/*
 * Unpacks a checked backup ZIP into a folder and then adapts the database inside it to the data
 * folder it will serve. extract_zip trusts the entry list from the earlier check for names and
 * order, but counts the bytes itself while writing. rewrite_stored_paths passes each stored path
 * through moved_path and updates the rows that change in one transaction. Failures surface as
 * exceptions, and extract_zip may leave partial files behind, so the caller works in a folder it
 * can throw away.
 */
#include "backup/restore_extract.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <zip.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <utility>

#include "core/errors.h"

namespace quillan::backup {

namespace {

[[noreturn]] void damaged() { throw ZipError(QStringLiteral("ZIP interno dañado")); }

// Room for the extracted files plus a margin for the file system's own blocks.
void require_space(const std::vector<ZipEntry>& entries, const QString& dest) {
    // 1,000 files of 10,000 bytes need 1,000 × 14,096 + 67,108,864 = 81,204,864 bytes, reported as
    // 77 MB because the shift by 20 rounds down.
    quint64 needed = 0;
    for (const ZipEntry& e : entries) needed += e.size + 4096;
    needed += 64ull << 20;
    const QStorageInfo disk(dest);
    if (disk.isValid() && disk.bytesAvailable() >= 0 && static_cast<quint64>(disk.bytesAvailable()) < needed) {
        throw DiskFullError(
            QStringLiteral("No hay espacio suficiente en el disco para restaurar el respaldo: se necesitan %1 MB "
                           "y hay %2 MB libres.")
                .arg(needed >> 20)
                .arg(static_cast<quint64>(disk.bytesAvailable()) >> 20));
    }
}

// Gives both sides of a comparison one form: "C:\Datos\" becomes "C:/Datos". A lone "/" stays,
// since the loop stops at one character.
QString unify(QString path) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

}  // namespace

void extract_zip(const QString& zip_path, const std::vector<ZipEntry>& entries, const QString& dest,
                 const ExtractProgress& progress) {
    // The folder must exist before the space check, which looks up the volume that holds it.
    if (!QDir().mkpath(dest)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(dest));
    require_space(entries, dest);
    int error = 0;
    zip_t* za = zip_open(zip_path.toUtf8().constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);  // libzip: UTF-8
    if (!za) damaged();
    // Closes the archive on each way out, exceptions included. It is declared after the null
    // check, so it always holds an open archive.
    struct Closer {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer{za};
    // The loop uses one index for both the list and the archive, so the two must have the same
    // number of entries.
    if (zip_get_num_entries(za, 0) != static_cast<zip_int64_t>(entries.size())) damaged();
    const QDir root(dest);
    const qint64 total_files = static_cast<qint64>(entries.size());
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    quint64 total = 0;
    const quint64 max_bytes = static_cast<quint64>(restore_limits().bytes);
    for (zip_uint64_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        // The names were checked (no "..", no absolute path, no drive, no backslash): they stay under dest.
        const QString target = root.filePath(e.name);
        if (e.directory) {
            if (!QDir().mkpath(target)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(target));
            continue;
        }
        // A ZIP may list a file without listing its folder, or list the folder later.
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
            throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(QFileInfo(target).absolutePath()));
        }
        zip_file_t* zf = zip_fopen_index(za, i, 0);
        if (!zf) damaged();
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            zip_fclose(zf);
            throw FileError(QStringLiteral("No se pudo escribir %1: %2").arg(target, out.errorString()));
        }
        quint64 got = 0;
        zip_int64_t n = 0;
        // An entry declared as 10 bytes that yields 12 leaves the loop before that chunk is
        // written, and the size test below then rejects it.
        while ((n = zip_fread(zf, buffer.data(), static_cast<zip_uint64_t>(buffer.size()))) > 0) {
            got += static_cast<quint64>(n);
            total += static_cast<quint64>(n);
            // Declared sizes can lie: what counts is what really comes out.
            if (got > e.size) break;
            // This limit covers all entries together, so many small files cannot add up past it.
            if (total > max_bytes) {
                zip_fclose(zf);
                restore_limits_exceeded();
            }
            if (out.write(buffer.constData(), n) != n) {
                zip_fclose(zf);
                const bool full = QStorageInfo(dest).bytesAvailable() < n;
                const QString text = QStringLiteral("No se pudo escribir %1: %2").arg(target, out.errorString());
                if (full) throw DiskFullError(text);
                throw FileError(text);
            }
        }
        zip_fclose(zf);
        // Catches a failed read as well as an entry that came out shorter or longer than declared.
        if (n < 0 || got != e.size) damaged();
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, i, 0, &st) == 0 && (st.valid & ZIP_STAT_MTIME)) {
            // Qt sets a file's time only while the file is open, so this comes before close().
            out.setFileTime(QDateTime::fromSecsSinceEpoch(st.mtime), QFileDevice::FileModificationTime);
        }
        out.close();
        if (progress) progress(static_cast<qint64>(i) + 1, total_files);
    }
}

// With old prefix "C:\Old\data" and new prefix "D:/New/data", "c:\old\data\xml\a.xml" becomes
// "D:/New/data/xml/a.xml". A value outside the old prefix comes back exactly as stored,
// backslashes included, so the caller sees no change.
QString moved_path(const QString& value, const QString& old_prefix, const QString& new_prefix) {
    const QString old = unify(old_prefix);
    if (old.isEmpty()) return value;
    const QString v = unify(value);
    if (v.compare(old, Qt::CaseInsensitive) == 0) return unify(new_prefix);
    // The character after the prefix must be a slash: "C:/Old/data2/a.xml" does not belong to
    // "C:/Old/data". The length test comes first because at() needs a valid index.
    if (v.size() <= old.size() || v.at(old.size()) != QLatin1Char('/') || !v.startsWith(old, Qt::CaseInsensitive)) {
        return value;
    }
    return unify(new_prefix) + v.mid(old.size());
}

// Returns the number of values rewritten, so an account whose two paths both change counts twice.
int rewrite_stored_paths(const QString& db_file, const QString& old_prefix, const QString& new_prefix) {
    if (unify(old_prefix).isEmpty() || unify(old_prefix).compare(unify(new_prefix), Qt::CaseInsensitive) == 0) {
        return 0;
    }
    static const std::pair<const char*, const char*> COLUMNS[] = {{"cfdi", "xml_path"},
                                                                  {"retention_documents", "xml_path"},
                                                                  {"rfc_accounts", "cer_path"},
                                                                  {"rfc_accounts", "key_path"}};
    int changed = 0;
    try {
        SQLite::Database db(db_file.toStdString(), SQLite::OPEN_READWRITE);  // UTF-8, as SQLite takes it
        db.setBusyTimeout(30000);
        // Rolls back when destroyed without a commit, so an exception part-way leaves no column
        // half rewritten.
        SQLite::Transaction tx(db);
        for (const auto& [table, column] : COLUMNS) {
            SQLite::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
            exists.bind(1, table);
            // Preparing the SELECT below on a table that does not exist would throw and fail the
            // whole rewrite.
            if (!exists.executeStep()) continue;
            // Names from the fixed list above, never from the data.
            const std::string t = table, c = column;
            // Changes are collected first and written after the read ends, so the SELECT never
            // walks rows that are being updated.
            std::vector<std::pair<std::int64_t, std::string>> updates;
            SQLite::Statement read(db, "SELECT rowid, " + c + " FROM " + t + " WHERE " + c + " IS NOT NULL");
            while (read.executeStep()) {
                const QString value = QString::fromStdString(read.getColumn(1).getString());
                const QString moved = moved_path(value, old_prefix, new_prefix);
                if (moved != value) updates.emplace_back(read.getColumn(0).getInt64(), moved.toStdString());
            }
            SQLite::Statement write(db, "UPDATE " + t + " SET " + c + " = ? WHERE rowid = ?");
            for (const auto& [rowid, moved] : updates) {
                write.bind(1, moved);
                write.bind(2, rowid);
                write.exec();
                // SQLite refuses new bindings on a statement that has run until it is reset.
                write.reset();
                ++changed;
            }
        }
        tx.commit();
    } catch (const SQLite::Exception& e) {
        throw DatabaseError(
            QStringLiteral("No se pudieron actualizar las rutas del respaldo: %1").arg(QString::fromUtf8(e.what())));
    }
    return changed;
}

}  // namespace quillan::backup
