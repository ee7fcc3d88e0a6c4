#include "backup/local_backup.h"

#include <SQLiteCpp/Backup.h>
#include <sqlite3.h>
#include <zip.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "backup/backup_crypto.h"
#include "backup/zip_check.h"
#include "backup/zip_stream.h"
#include "core/build_info.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/process_log.h"
#include "platform/files.h"
#include "platform/sealing.h"
#include "platform/store_files.h"

namespace quillan::backup {

namespace {

const QString DB_ENTRY = QStringLiteral("data/cfdi_local.sqlite3");
constexpr qint64 STALE_SECONDS = 3600;

QString check_root() { return QDir(config::base_dir()).filePath(QStringLiteral(".verificacion_respaldo")); }

// A consistent copy of the live database. The source connection goes through the program's WAL VFS like
// every other; the copy is made in one step, inside one read transaction, so concurrent commits carry on
// (WAL readers do not block writers) and never restart the copy. The background checkpoint simply cannot
// restart the WAL past this reader until the copy ends, and tries again later.
void snapshot_database(const QString& target) {
    if (!QFileInfo::exists(config::db_path())) {
        throw FileError(QStringLiteral("No se encontró la base de datos %1").arg(config::db_path()));
    }
    QFile::remove(target);
    try {
        UnitOfWork source(config::db_path());
        SQLite::Database copy(target.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        SQLite::Backup backup(copy, source.connection());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (backup.executeStep(-1) != SQLITE_DONE) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw DatabaseError(QStringLiteral("La base de datos está ocupada; no se pudo copiar"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const SQLite::Exception& e) {
        QFile::remove(target);
        raise_database_error(e);
    } catch (...) {
        QFile::remove(target);
        throw;
    }
}

bool excluded(const QString& rel) {
    const QString top = rel.section(QLatin1Char('/'), 0, 0);
    if (rel.contains(QLatin1Char('/')) &&
        (top == QStringLiteral("backups") || top == QStringLiteral("updates") || top == QStringLiteral("packages"))) {
        return true;
    }
    if (rel == QStringLiteral("cfdi_local.sqlite3") || rel == QStringLiteral("restore_pending.json")) return true;
    // A store file still being written (or left by a crash) and the writers' markers are not CFDI.
    if (platform::is_store_temp_name(rel.section(QLatin1Char('/'), -1))) return true;
    const QString lower = rel.toLower();
    for (const char* suffix : {".tmp", ".work", ".db-journal", ".new", "-wal", "-shm"}) {
        if (lower.endsWith(QLatin1String(suffix))) return true;
    }
    return false;
}

QByteArray manifest(const QString& format) {
    ordered_json m;
    m["format"] = format.toStdString();
    m["app_version"] = build_info::APP_VERSION.toStdString();
    m["created_at"] = Clock::now_local().toString(Qt::ISODate).left(19).toStdString();
    m["data_dir"] = QDir::toNativeSeparators(config::data_dir()).toStdString();
    return QByteArray::fromStdString(m.dump(2));
}

// A file that vanished between the folder walk and its reading (the store reorganisation moves files).
void skipped(const QString& rel) {
    log_event(QStringLiteral("BACKUP_LOCAL"),
              QStringLiteral("Archivo omitido del respaldo (ya no existe): %1").arg(rel), QStringLiteral("WARNING"));
}

std::function<void(const QString&)> g_file_hook;

// Calls `each(path, rel, info)` for every selected data file, in the folder walk's order.
template <class Each>
void for_each_selected(Each&& each) {
    const QDir data(config::data_dir());
    QDirIterator it(data.path(), QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Quitting the program asks the backup's thread to stop: it ends between files, leaving nothing.
        if (QThread::currentThread()->isInterruptionRequested()) {
            throw Error(QStringLiteral("Respaldo interrumpido"));
        }
        const QString path = it.next();
        if (it.fileInfo().isSymLink()) continue;
        const QString rel = data.relativeFilePath(path);
        if (excluded(rel)) continue;
        each(path, rel, it.fileInfo());
    }
}

// A data folder past the restore limits fails at once with their message, before an hour of work makes a
// backup that no restore would take. The writer counts again as it writes: files grow meanwhile.
void require_within_limits(const QString& snapshot) {
    const RestoreLimits limits = restore_limits();
    qint64 entries = 2;  // the database and the manifest
    qint64 bytes = QFileInfo(snapshot).size();
    for_each_selected([&](const QString&, const QString&, const QFileInfo& info) {
        bytes += info.size();
        if (++entries > limits.entries || bytes > limits.bytes) restore_limits_exceeded();
    });
}

// The ZIP of a backup: the snapshot first, the selected data files in walk order, the manifest last. With
// a key (portable), the per-user sealed key files travel as sealed secrets under that key instead.
void write_backup_zip(GCMZipWriter& sink, const QString& snapshot, const std::optional<QByteArray>& portable_key) {
    ZipStream zip(sink);
    if (!zip.add_file(DB_ENTRY, snapshot)) throw FileError(QStringLiteral("No se pudo leer la copia de la base"));
    for_each_selected([&](const QString& path, const QString& rel, const QFileInfo& info) {
        if (g_file_hook) g_file_hook(rel);
        if (portable_key &&
            (rel == QStringLiteral(".fernet_key.dpapi") || rel.endsWith(QStringLiteral(".key.dpapi")))) {
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly)) {
                skipped(rel);
                return;
            }
            const QByteArray sealed = seal_secret(*portable_key, platform::unseal(f.readAll()));
            const QString name = rel == QStringLiteral(".fernet_key.dpapi")
                                     ? QStringLiteral("secrets/fernet.key.pwenc")
                                     : QStringLiteral("data/") + rel + QStringLiteral(".pwenc");
            zip.add_bytes(name, sealed, info.lastModified());
            return;
        }
        if (!zip.add_file(QStringLiteral("data/") + rel, path)) skipped(rel);
    });
    zip.add_bytes(QStringLiteral("MANIFEST.json"),
                  manifest(portable_key ? QStringLiteral("portable") : QStringLiteral("local")));
    zip.close();
}

void require_sealing(const QString& message) {
    if (!platform::sealing_available()) throw ValidationError(message);
}

// Reads every entry through libzip, which checks each CRC, and counts the bytes really inflated: a
// declared size that lies is caught here.
int verify_entries(const QString& zip_path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    // libzip takes file names in UTF-8 on every system (on Windows too, not in the ANSI code page).
    const QByteArray native = zip_path.toUtf8();
    zip_t* za = zip_open(native.constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!za) throw ZipError(QStringLiteral("ZIP interno dañado"));
    struct Closer {
        zip_t* z;
        ~Closer() { zip_discard(z); }
    } closer{za};
    if (zip_get_num_entries(za, 0) != static_cast<zip_int64_t>(entries.size())) {
        throw ZipError(QStringLiteral("ZIP interno dañado"));
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    quint64 total = 0;
    const quint64 max_bytes = static_cast<quint64>(restore_limits().bytes);
    for (zip_uint64_t i = 0; i < entries.size(); ++i) {
        zip_file_t* zf = zip_fopen_index(za, i, 0);
        if (!zf) throw ZipError(QStringLiteral("ZIP interno dañado"));
        quint64 got = 0;
        zip_int64_t n = 0;
        while ((n = zip_fread(zf, buffer.data(), static_cast<zip_uint64_t>(buffer.size()))) > 0) {
            got += static_cast<quint64>(n);
            total += static_cast<quint64>(n);
            if (got > entries[i].size || total > max_bytes) break;
        }
        zip_fclose(zf);
        if (n < 0 || got != entries[i].size) throw ZipError(QStringLiteral("ZIP interno dañado"));
        if (total > max_bytes) restore_limits_exceeded();
    }
    return static_cast<int>(entries.size());
}

QString local_name() {
    const QDateTime now = Clock::now_local();
    // Microseconds: Qt keeps milliseconds; the rest comes from the steady clock so that two backups in one
    // millisecond still get two names.
    const auto micro =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count() %
        1000;
    return QStringLiteral("CFDI_LOCAL_%1_%2%3.cfdbak")
        .arg(now.toString(QStringLiteral("yyyyMMdd_HHmmss")))
        .arg(now.time().msec(), 3, 10, QLatin1Char('0'))
        .arg(static_cast<int>(micro), 3, 10, QLatin1Char('0'));
}

bool stale(const QFileInfo& info) { return info.lastModified().secsTo(Clock::now_local()) > STALE_SECONDS; }

}  // namespace

namespace restore_testing {
void set_backup_file_hook(std::function<void(const QString& rel)> hook) { g_file_hook = std::move(hook); }
}  // namespace restore_testing

QString check_folder() {
    if (!QDir().mkpath(check_root())) {
        throw FileError(QStringLiteral("No se pudo crear la carpeta de verificación %1").arg(check_root()));
    }
    QFile::setPermissions(check_root(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return check_root();
}

void sweep_check_folders() {
    // Only folders left for more than an hour: a check or export of the command line may be running now.
    const QDir root(check_root());
    for (const QFileInfo& f : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (stale(f)) QDir(f.absoluteFilePath()).removeRecursively();
    }
}

int check_backup(const QString& path, const std::optional<QString>& password) {
    // QTemporaryDir creates its folder readable by the owner only.
    QTemporaryDir work(QDir(check_folder()).filePath(QStringLiteral("chk-XXXXXX")));
    if (!work.isValid()) throw FileError(QStringLiteral("No se pudo crear la carpeta de verificación"));
    const QString plain = work.filePath(QStringLiteral("contenido.zip"));
    (void)decrypt_to(path, plain, password);
    const std::vector<ZipEntry> entries = validate_zip(plain);
    if (std::none_of(entries.begin(), entries.end(), [](const ZipEntry& e) { return e.name == DB_ENTRY; })) {
        throw ValidationError(QStringLiteral("El respaldo no contiene la base de datos."));
    }
    return verify_entries(plain, entries);
}

QStringList list_backups() {
    QDir dir(config::backup_dir());
    dir.mkpath(QStringLiteral("."));
    const QFileInfoList files =
        dir.entryInfoList({QStringLiteral("CFDI_LOCAL_*.cfdbak")}, QDir::Files | QDir::Hidden, QDir::Time);
    QStringList out;
    for (const QFileInfo& f : files) out << f.absoluteFilePath();
    return out;
}

int prune_backups(int keep) {
    int deleted = 0;
    const QStringList listed = list_backups();
    for (qsizetype i = std::max(keep, 0); i < listed.size(); ++i) {
        if (QFile::remove(listed[i])) ++deleted;
    }
    const QDir dir(config::backup_dir());
    for (const QFileInfo& f : dir.entryInfoList({QStringLiteral("*.sqlite.tmp"), QStringLiteral("*.cfdbak.part")},
                                                QDir::Files | QDir::Hidden)) {
        if (stale(f) && QFile::remove(f.absoluteFilePath())) ++deleted;
    }
    return deleted;
}

bool auto_backup_due() {
    try {
        const QStringList listed = list_backups();
        if (listed.isEmpty()) return true;
        return QFileInfo(listed.front()).lastModified().secsTo(Clock::now_local()) >= 20 * 3600;
    } catch (...) {
        return true;
    }
}

QString create_backup() {
    require_sealing(QStringLiteral("Los respaldos cifrados automáticos se generan en Windows"));
    const QDir dir(config::backup_dir());
    if (!dir.mkpath(QStringLiteral("."))) {
        throw FileError(QStringLiteral("No se pudo crear la carpeta de respaldos %1").arg(dir.path()));
    }
    QString name = local_name();
    while (QFileInfo::exists(dir.filePath(name))) name = local_name();
    const QString final_path = dir.filePath(name);
    const QString part = final_path + QStringLiteral(".part");
    QString snapshot = final_path;
    snapshot.replace(snapshot.size() - 7, 7, QStringLiteral(".sqlite.tmp"));
    struct Cleanup {
        QString snapshot, part;
        ~Cleanup() {
            QFile::remove(snapshot);
            QFile::remove(part);  // gone already after the rename
        }
    } cleanup{snapshot, part};
    snapshot_database(snapshot);
    require_within_limits(snapshot);
    {
        GCMZipWriter writer(part);
        write_backup_zip(writer, snapshot, std::nullopt);
        writer.finish();
    }
    (void)check_backup(part);
    std::error_code ec;
    std::filesystem::rename(part.toStdU16String(), final_path.toStdU16String(), ec);
    if (ec) throw FileError(QStringLiteral("No se pudo nombrar el respaldo %1").arg(final_path));
    prune_backups();
    return final_path;
}

QString export_portable(const QString& target, const QString& password) {
    require_sealing(QStringLiteral("El respaldo portátil requiere Windows"));
    if (password.size() < 8) {
        throw ValidationError(QStringLiteral("La contraseña del respaldo debe tener al menos 8 caracteres."));
    }
    const QFileInfo info(target);
    if (!QDir().mkpath(info.absolutePath())) {
        throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(info.absolutePath()));
    }
    const QString tmp = info.absoluteFilePath() + QStringLiteral(".tmp");
    QTemporaryDir work(QDir(check_folder()).filePath(QStringLiteral("exp-XXXXXX")));
    if (!work.isValid()) throw FileError(QStringLiteral("No se pudo crear una carpeta temporal"));
    const QString snapshot = work.filePath(QStringLiteral("cfdi_local.sqlite3"));
    struct Cleanup {
        QString tmp;
        ~Cleanup() { QFile::remove(tmp); }
    } cleanup{tmp};
    snapshot_database(snapshot);
    require_within_limits(snapshot);
    {
        GCMZipWriter writer(tmp, password);
        write_backup_zip(writer, snapshot, writer.key());
        writer.finish();
    }
    QFile::remove(snapshot);
    (void)check_backup(tmp, password);
    std::error_code ec;
    std::filesystem::rename(tmp.toStdU16String(), info.absoluteFilePath().toStdU16String(), ec);
    if (ec) throw FileError(QStringLiteral("No se pudo escribir %1").arg(info.absoluteFilePath()));
    return info.absoluteFilePath();
}

}  // namespace quillan::backup
