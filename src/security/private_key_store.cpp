/*
 * Keeps private key files sealed on disk and gives their bytes back. The file name alone tells a
 * sealed key from a plain one, both for read_key and for migrate_legacy_keys, which passes each
 * remaining plain file through store_key.
 */
#include "security/private_key_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <vector>

#include "core/db.h"
#include "core/errors.h"
#include "platform/files.h"
#include "platform/sealing.h"
#include "security/secrets.h"

namespace quillan {

namespace {
// The search for sealed files in secrets.cpp uses the same ending, so the two must change
// together.
const QString SEALED_SUFFIX = QStringLiteral(".key.dpapi");
}

QString store_key(const QString& original, const QString& destination_dir, const QString& stem) {
    QDir().mkpath(destination_dir);
    if (!platform::sealing_available()) {
        throw ProtectionError(QStringLiteral("Guardado de llave privada requiere DPAPI de Windows"));
    }
    QByteArray sealed = protect(platform::read_file(original));
    // The seal is opened again and compared with the file before anything is written, so a seal
    // that does not give the key back never becomes the stored copy.
    if (unprotect(sealed) != platform::read_file(original)) {
        throw ProtectionError(QStringLiteral("No se pudo validar la llave cifrada"));
    }
    const QString target = QDir(destination_dir).filePath(stem + SEALED_SUFFIX);
    safe_write(target, sealed);
    return target;
}

QByteArray read_key(const QString& path) {
    if (path.endsWith(SEALED_SUFFIX)) return platform::unseal_file(path);
    return platform::read_file(path);
}

int migrate_legacy_keys(UnitOfWork& uow) {
    struct Row {
        std::int64_t id;
        QString key_path;
    };
    std::vector<Row> rows;
    {
        // Rows are gathered first, so the SELECT is finished and destroyed before the updates and
        // commits begin.
        auto stmt = uow.query("SELECT id, key_path FROM rfc_accounts ORDER BY id");
        while (stmt->executeStep()) {
            rows.push_back({col_int(*stmt, 0), col_text(*stmt, 1)});
        }
    }
    int migrated = 0;
    try {
        for (const Row& row : rows) {
            if (row.key_path.isEmpty() || !QFileInfo(row.key_path).isFile() || row.key_path.endsWith(SEALED_SUFFIX)) {
                continue;
            }
            QFileInfo info(row.key_path);
            // "x.key" becomes "x.key.dpapi": the stem is the old name without its last extension.
            QString name = info.fileName();
            int dot = name.lastIndexOf(QLatin1Char('.'));
            // A name whose only dot comes first is kept whole: ".key" becomes ".key.key.dpapi".
            QString stem = dot > 0 ? name.left(dot) : name;
            QString sealed = store_key(row.key_path, info.absolutePath(), stem);
            uow.exec("UPDATE rfc_accounts SET key_path = ? WHERE id = ?", {sealed, row.id});
            // If the process stops between commit and removal, the row already points to the
            // sealed file and only a leftover plain file remains.
            uow.commit();
            if (QFileInfo(sealed).absoluteFilePath() != info.absoluteFilePath()) {
                QFile::remove(row.key_path);
            }
            ++migrated;
        }
    } catch (...) {
        // Undoes the current row only; rows committed earlier stay migrated, and the next run
        // skips them by their suffix.
        uow.rollback();
        throw;
    }
    return migrated;
}

}  // namespace quillan
