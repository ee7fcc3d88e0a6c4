/*
 * Turns a chosen backup into a pending-restore marker. A backup of kind "portable" is decrypted to
 * a plain ZIP in a temporary folder, copied entry by entry through a ZipStream into a new
 * container, checked and renamed into the backup folder; one of another kind is only checked where
 * it lies. The marker is the last thing written, so an exception in an earlier step leaves the
 * pending state as it was.
 */
#include "backup/restore_schedule.h"

#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <filesystem>

#include "backup/backup_crypto.h"
#include "backup/local_backup.h"
#include "backup/zip_check.h"
#include "backup/zip_stream.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/files.h"
#include "security/secrets.h"

namespace quillan::backup {

namespace {

[[noreturn]] void damaged() { throw ZipError(QStringLiteral("ZIP interno dañado")); }

QByteArray read_entry(zip_t* za, zip_uint64_t index, quint64 declared) {
    constexpr quint64 SECRET_LIMIT = 1 << 20;  // a sealed key is a few hundred bytes
    // Tested before the buffer is allocated, because the declared size comes from the archive and
    // may be false.
    if (declared > SECRET_LIMIT) damaged();
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (!zf) damaged();
    // The spare byte exposes an entry longer than declared: with 300 declared the buffer holds
    // 301, a longer entry reads 301 bytes, and the comparison below fails.
    QByteArray out(static_cast<qsizetype>(declared) + 1, '\0');
    const zip_int64_t n = zip_fread(zf, out.data(), static_cast<zip_uint64_t>(out.size()));
    zip_fclose(zf);
    if (n < 0 || static_cast<quint64>(n) != declared) damaged();
    out.resize(static_cast<qsizetype>(n));
    return out;
}

// Copies the entries of the portable ZIP into the new local container, resealing the secrets.
void convert(const QString& plain, const QByteArray& key, const QString& part) {
    // Positions in this vector serve as libzip indexes below, which works because both follow the
    // order of the central directory.
    const std::vector<ZipEntry> entries = validate_zip(plain);
    int error = 0;
    zip_t* za = zip_open(plain.toUtf8().constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);  // libzip: UTF-8
    if (!za) damaged();
    // Releases the archive on every way out, exceptions included, without writing anything back.
    struct Closer {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer{za};
    // The ZipStream keeps a pointer to this writer, so the writer is declared first and destroyed
    // last.
    GCMZipWriter writer(part);
    ZipStream zip(writer);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    quint64 total = 0;
    for (zip_uint64_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& e = entries[i];
        if (e.directory) continue;
        if (e.name == QStringLiteral("secrets/fernet.key.pwenc")) {
            zip.add_bytes(QStringLiteral("data/.fernet_key.dpapi"),
                          protect(open_secret(key, read_entry(za, i, e.size))));
            continue;
        }
        // Dropping the 6 characters of ".pwenc" gives the local name: "x.key.dpapi.pwenc" becomes
        // "x.key.dpapi".
        if (e.name.endsWith(QStringLiteral(".key.dpapi.pwenc"))) {
            zip.add_bytes(e.name.chopped(6), protect(open_secret(key, read_entry(za, i, e.size))));
            continue;
        }
        zip_file_t* zf = zip_fopen_index(za, i, 0);
        if (!zf) damaged();
        // No time is passed, so ZipStream stamps the entry with the current time.
        zip.begin_entry(e.name);
        quint64 got = 0;
        zip_int64_t n = 0;
        while ((n = zip_fread(zf, buffer.data(), static_cast<zip_uint64_t>(buffer.size()))) > 0) {
            got += static_cast<quint64>(n);
            total += static_cast<quint64>(n);
            // Declared sizes can lie: the real bytes are what counts.
            if (got > e.size) break;
            // The call below throws, so the entry is closed by hand first.
            if (total > static_cast<quint64>(restore_limits().bytes)) {
                zip_fclose(zf);
                restore_limits_exceeded();
            }
            zip.write_data(buffer.constData(), n);
        }
        zip_fclose(zf);
        // One test covers a read error (n negative), an entry that ended early and one that ran
        // past its size and left the loop by the break.
        if (n < 0 || got != e.size) damaged();
        zip.end_entry();
    }
    // Closing sends the central directory through the writer, so it must come before finish().
    zip.close();
    writer.finish();
}

}  // namespace

QString _portable_to_local(const QString& src, const QString& password) {
    const QDir dir(config::backup_dir());
    if (!dir.mkpath(QStringLiteral("."))) {
        throw FileError(QStringLiteral("No se pudo crear la carpeta de respaldos %1").arg(dir.path()));
    }
    const QString stamp = Clock::now_local().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString final_path = dir.filePath(QStringLiteral("CFDI_IMPORTADO_%1.cfdbak").arg(stamp));
    // A second import within the same second gets the suffix _2, the next _3, and so on, so an
    // existing backup keeps its name.
    for (int n = 2; QFileInfo::exists(final_path); ++n) {
        final_path = dir.filePath(QStringLiteral("CFDI_IMPORTADO_%1_%2.cfdbak").arg(stamp).arg(n));
    }
    const QString part = final_path + QStringLiteral(".part");
    // Removes a half-written container when a step throws; after the rename nothing is left under
    // this name and the removal has no effect.
    struct Cleanup {
        QString part;
        ~Cleanup() { QFile::remove(part); }
    } cleanup{part};
    {
        // Leaving this scope deletes the folder with the decrypted ZIP, also on an exception, and
        // does so before the new container is checked.
        QTemporaryDir work(QDir(check_folder()).filePath(QStringLiteral("imp-XXXXXX")));
        if (!work.isValid()) throw FileError(QStringLiteral("No se pudo crear la carpeta de verificación"));
        const QString plain = work.filePath(QStringLiteral("portatil.zip"));
        const QByteArray key = decrypt_to(src, plain, password);
        convert(plain, key, part);
    }
    (void)check_backup(part);
    std::error_code ec;
    std::filesystem::rename(part.toStdU16String(), final_path.toStdU16String(), ec);
    if (ec) throw FileError(QStringLiteral("No se pudo nombrar el respaldo %1").arg(final_path));
    return final_path;
}

QString schedule_restore(const QString& path, const std::optional<QString>& password) {
    // The marker is read by a later start, which may run from another working directory, so a
    // relative path would not do.
    const QString source = QFileInfo(path).absoluteFilePath();
    QString local;
    if (backup_kind(source) == QStringLiteral("portable")) {
        local = _portable_to_local(source, password.value_or(QString()));
    } else {
        (void)check_backup(source);
        local = source;
    }
    ordered_json marker;
    marker["backup"] = QDir::toNativeSeparators(local).toStdString();
    // The three trailing zeros are literal and pad milliseconds to six digits: .123 is written as
    // .123000.
    marker["scheduled_at"] = Clock::now_local().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000")).toStdString();
    platform::write_file_atomic(config::restore_pending_file(), QByteArray::fromStdString(marker.dump(2)));
    return local;
}

QString restore_backup(const QString& name) {
    const QString path = QDir::isAbsolutePath(name) ? name : QDir(config::backup_dir()).filePath(name);
    return schedule_restore(path, std::nullopt);
}

}  // namespace quillan::backup
