#include "sat/package_import.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <zip.h>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "ingest/cfdi_parser.h"
#include "ingest/importer.h"
#include "ingest/xml_store.h"
#include "platform/files.h"
#include "sat/sat_ids.h"

namespace quillan::sat {

namespace {

const QString PACKAGE_LABEL = QStringLiteral("ID de paquete SAT");

std::filesystem::path fs_path(const QString& p) { return std::filesystem::path(p.toStdU16String()); }

// The RFC names one folder of the store and of the packages folder; nothing in it may lead elsewhere.
void check_rfc_folder_name(const QString& rfc) {
    if (rfc.isEmpty() || rfc == QStringLiteral(".") || rfc == QStringLiteral("..") ||
        rfc.contains(QLatin1Char('/')) || rfc.contains(QLatin1Char('\\')) || rfc.contains(QLatin1Char(':'))) {
        throw ValidationError(QStringLiteral("RFC inválido para la carpeta de paquetes: %1").arg(rfc));
    }
}

constexpr qsizetype MAX_ENTRY_NAME = 255;  // a file name's limit on Linux (bytes) and Windows (characters)

// A name from outside used as a file name inside one folder: ":" would name a drive or a stream on Windows.
QString file_name_in_folder(QString name) {
    name.replace(QLatin1Char(':'), QLatin1Char('_'));
    return name;
}

QString make_folder(const QString& path) {
    if (!QDir().mkpath(path)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(path));
    return path;
}

// ---- libzip, held by RAII ----
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Opens bytes the caller keeps alive for the archive's lifetime; empty when they are not a ZIP.
Archive open_archive(const QByteArray& raw, int flags = 0) {
    if (raw.isEmpty()) return nullptr;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(raw.constData(), static_cast<zip_uint64_t>(raw.size()), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | flags, &error);
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        return nullptr;
    }
    return Archive(archive);
}

[[noreturn]] void refuse(const char* message) { throw ZipError(QString::fromUtf8(message)); }

struct EntryInfo {
    zip_uint64_t index = 0;
    QString name;
    zip_uint64_t size = 0;
};

// Every limit, from the central directory alone; returns the entries in archive order.
std::vector<EntryInfo> checked_entries(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) refuse("El paquete recibido no es un ZIP válido.");
    if (count > MAX_PACKAGE_ENTRIES) refuse("El paquete SAT supera los límites de seguridad (archivos o tamaño expandido)");

    std::vector<zip_stat_t> stats(static_cast<std::size_t>(count));
    zip_uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t& st = stats[static_cast<std::size_t>(i)];
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
            !(st.valid & ZIP_STAT_COMP_SIZE)) {
            refuse("El paquete recibido no es un ZIP válido.");
        }
        // Stops adding once over the limit, so the sum never wraps.
        if (st.size > static_cast<zip_uint64_t>(MAX_PACKAGE_EXPANDED) - total) {
            refuse("El paquete SAT supera los límites de seguridad (archivos o tamaño expandido)");
        }
        total += st.size;
    }

    std::vector<EntryInfo> entries;
    entries.reserve(stats.size());
    for (std::size_t i = 0; i < stats.size(); ++i) {
        const zip_stat_t& st = stats[i];
        if (st.size > static_cast<zip_uint64_t>(MAX_ENTRY_BYTES)) refuse("Paquete SAT contiene un XML mayor a 16 MiB");
        if (st.comp_size > 0 && st.size > static_cast<zip_uint64_t>(MAX_ENTRY_RATIO) * st.comp_size) {
            refuse("Paquete SAT presenta compresión anómala");
        }
        const char* name = zip_get_name(archive, i, 0);
        entries.push_back({i, name ? QString::fromUtf8(name) : QString(), st.size});
    }
    return entries;
}

QString last_component(const QString& name) {
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return name.mid(cut + 1);
}

// Two imports running at once may stage entries of the same name; each staged file is owned by one of them
// from its copy until it is moved into the store or deleted.
std::mutex& staging_lock(const QString& path) {
    static std::mutex table_mutex;
    static std::map<QString, std::unique_ptr<std::mutex>> table;
    const std::lock_guard<std::mutex> guard(table_mutex);
    auto& slot = table[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Streams one entry to `target`, never writing more than its declared size. On failure nothing is left.
void stage_entry(zip_t* archive, const EntryInfo& entry, const QString& target) {
    QFile out(target);
    auto fail = [&](const QString& message) {
        out.close();
        QFile::remove(target);
        throw ZipError(message);
    };
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileError(QStringLiteral("No se pudo crear %1: %2").arg(target, out.errorString()));
    }
    Entry file(zip_fopen_index(archive, entry.index, 0));
    if (!file) fail(QStringLiteral("No se pudo leer %1 del paquete: %2").arg(entry.name, QString::fromUtf8(zip_strerror(archive))));
    std::vector<char> buffer(64 * 1024);
    zip_uint64_t written = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            fail(QStringLiteral("No se pudo leer %1 del paquete: %2")
                     .arg(entry.name, QString::fromUtf8(zip_file_strerror(file.get()))));
        }
        if (n == 0) break;
        written += static_cast<zip_uint64_t>(n);
        // An entry that expands past what its directory declared is a bomb in disguise.
        if (written > entry.size) fail(QStringLiteral("Paquete SAT presenta compresión anómala"));
        if (out.write(buffer.data(), n) != n) {
            fail(QStringLiteral("No se pudo escribir %1: %2").arg(target, out.errorString()));
        }
    }
    if (!out.flush()) fail(QStringLiteral("No se pudo escribir %1: %2").arg(target, out.errorString()));
    out.close();
    // The file must be whole on disk before a committed row can point at it.
    platform::sync_file(target);
}

struct ArchivedCfdi {
    std::int64_t id = 0;
    QString xml_path;
};

std::optional<ArchivedCfdi> archived_cfdi(UnitOfWork& db, const QString& rfc, const QString& uuid) {
    auto q = db.query("SELECT id, xml_path FROM cfdi WHERE rfc_owner = ? AND uuid = ? ORDER BY id LIMIT 1", {rfc, uuid});
    if (!q->executeStep()) return std::nullopt;
    return ArchivedCfdi{col_int(*q, 0), col_text(*q, 1)};
}

void remove_if_present(const QString& path) {
    if (QFileInfo::exists(path)) QFile::remove(path);
}

void move_file(const QString& from, const QString& to) {
    std::error_code ec;
    std::filesystem::rename(fs_path(from), fs_path(to), ec);
    if (ec) {
        throw FileError(QStringLiteral("No se pudo mover %1 a %2: %3")
                            .arg(from, to, QString::fromLocal8Bit(ec.message().c_str())));
    }
}

enum class Outcome { Imported, Duplicate, Bad };

// Steps 2 to 6 of one staged XML; each outcome commits or rolls back on its own.
Outcome import_staged(UnitOfWork& db, const QString& rfc, const QString& staged) {
    try {
        const ingest::ParsedCfdi parsed = ingest::parse_cfdi(staged);
        const ingest::CfdiHeader& h = parsed.cfdi;
        if (h.uuid.isEmpty()) {
            remove_if_present(staged);
            return Outcome::Bad;
        }
        const QString target =
            ingest::xml_target(config::xml_dir(), rfc, h.fecha, h.uuid, h.rfc_emisor, h.rfc_receptor);
        if (QFileInfo::exists(target)) {
            QFile::remove(staged);
        } else {
            move_file(staged, target);
        }

        if (std::optional<ArchivedCfdi> existing = archived_cfdi(db, rfc, h.uuid)) {
            if (existing->xml_path.isEmpty() || !QFileInfo::exists(existing->xml_path)) {
                try {
                    db.exec("UPDATE cfdi SET xml_path = ? WHERE id = ?", {target, existing->id});
                    db.commit();
                } catch (...) {
                    db.rollback();
                    throw;
                }
            }
            return Outcome::Duplicate;
        }
        try {
            (void)ingest::insert_parsed_cfdi(db, parsed, rfc, target);
            db.commit();
            return Outcome::Imported;
        } catch (const IntegrityError&) {
            db.rollback();  // another writer archived it first
            return Outcome::Duplicate;
        }
    } catch (const std::exception&) {
        db.rollback();
        remove_if_present(staged);
        return Outcome::Bad;
    }
}

PackageStats import_package(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                            const QString& package_id, bool write_package_file,
                            const std::function<void()>& alive = {}) {
    const QString id = _normalize_sat_id(package_id, PACKAGE_LABEL);
    check_rfc_folder_name(account.rfc);
    const QString rfc_xml = make_folder(QDir(config::xml_dir()).filePath(account.rfc));
    make_folder(QDir(config::packages_dir()).filePath(account.rfc));

    if (raw.size() > MAX_PACKAGE_BYTES) {
        refuse("Paquete SAT excede 150 MiB comprimidos: se rechazó para evitar agotar el disco");
    }
    PackageStats stats;
    stats.package_id = id;
    stats.path = package_path(account.rfc, id);
    if (write_package_file) platform::write_file_atomic(stats.path, raw);

    Archive archive = open_archive(raw);
    if (!archive) refuse("El paquete recibido no es un ZIP válido.");
    const std::vector<EntryInfo> entries = checked_entries(archive.get());

    const QString incoming = QDir(rfc_xml).filePath(INCOMING_FOLDER);
    const BackgroundCheckpoint checkpoints(db);
    for (const EntryInfo& entry : entries) {
        if (!entry.name.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) continue;
        const QString name = file_name_in_folder(last_component(entry.name));
        // A name no file system holds (over 255 bytes or characters) leaves out that entry, never the package.
        if (name.size() > MAX_ENTRY_NAME || name.toUtf8().size() > MAX_ENTRY_NAME) {
            ++stats.bad;
            stats.skipped << QStringLiteral("%1…: el nombre tiene %2 caracteres y el máximo es %3; se omitió")
                                 .arg(name.left(40))
                                 .arg(name.size())
                                 .arg(MAX_ENTRY_NAME);
            continue;
        }
        make_folder(incoming);
        const QString staged = QDir(incoming).filePath(name);
        const std::lock_guard<std::mutex> guard(staging_lock(staged));
        stage_entry(archive.get(), entry, staged);
        switch (import_staged(db, account.rfc, staged)) {
            case Outcome::Imported: ++stats.imported; break;
            case Outcome::Duplicate: ++stats.duplicates; break;
            case Outcome::Bad: ++stats.bad; break;
        }
        if (alive) alive();
    }
    return stats;
}

}  // namespace

ordered_json to_json(const PackageStats& stats) {
    return {{"package_id", stats.package_id.toStdString()},
            {"path", stats.path.toStdString()},
            {"imported", stats.imported},
            {"duplicates", stats.duplicates},
            {"bad", stats.bad},
            {"skipped", [&] {
                 ordered_json out = ordered_json::array();
                 for (const QString& line : stats.skipped) out.push_back(line.toStdString());
                 return out;
             }()}};
}

QString package_path(const QString& rfc, const QString& package_id) {
    return QDir::toNativeSeparators(QDir(QDir(config::packages_dir()).filePath(rfc))
                                        .filePath(file_name_in_folder(package_id) + QStringLiteral(".zip")));
}

PackageStats _import_package_bytes(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                                   const QString& package_id) {
    return import_package(db, account, raw, package_id, true);
}

std::optional<PackageStats> import_kept_package(UnitOfWork& db, const RfcAccount& account,
                                                const QString& package_id, const std::function<void()>& alive) {
    const QString id = _normalize_sat_id(package_id, PACKAGE_LABEL);
    check_rfc_folder_name(account.rfc);
    const QString path = package_path(account.rfc, id);
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > MAX_PACKAGE_BYTES) return std::nullopt;
    QByteArray raw;
    try {
        raw = platform::read_file(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (!open_archive(raw, ZIP_CHECKCONS)) return std::nullopt;
    return import_package(db, account, raw, id, false, alive);
}

std::function<void()> import_heartbeat(UnitOfWork& db, std::int64_t request_id) {
    auto last = std::make_shared<QDateTime>(Clock::now_utc());
    return [&db, request_id, last] {
        const QDateTime now = Clock::now_utc();
        if (last->secsTo(now) < IMPORT_HEARTBEAT_SECONDS) return;
        *last = now;
        db.exec("UPDATE download_requests SET updated_at = ? WHERE id = ? AND status = ?",
                {db_timestamp_now(), request_id, STATUS_IMPORTANDO});
        db.commit();
    };
}

QString external_zip_done_message(const PackageStats& stats) {
    return QStringLiteral("ZIP externo importado. XML nuevos: %1 | Duplicados: %2 | No procesados: %3")
        .arg(stats.imported)
        .arg(stats.duplicates)
        .arg(stats.bad);
}

QString local_package_name(const QString& file_name, const QDateTime& local_time) {
    static const QRegularExpression others(QStringLiteral("[^A-Za-z0-9_.\\-]+"));
    QString stem = QFileInfo(file_name).completeBaseName();
    stem.replace(others, QStringLiteral("_"));
    return QStringLiteral("IMPORTADO_") + local_time.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
           QStringLiteral("_") + stem.left(50);
}

ExternalZipImport import_external_zip(UnitOfWork& db, std::int64_t rfc_id, const QString& zip_path,
                                      std::int64_t requested_by) {
    const RfcAccount account = load_account(db, rfc_id);
    const QFileInfo info(zip_path);
    if (!info.isFile()) throw FileError(QStringLiteral("No se encontró el archivo: %1").arg(zip_path));
    // A file beyond the package limit is never read into memory; it is refused below like any other.
    const bool oversize = info.size() > MAX_PACKAGE_BYTES;
    const QByteArray raw = oversize ? QByteArray() : platform::read_file(zip_path);
    const QString name = local_package_name(info.fileName(), Clock::now_local());

    DownloadRequest row = insert_request_row(db, rfc_id, requested_by, DIRECTION_ZIP_OTRO_EQUIPO, QString(), QString(),
                                             LOCAL_ID_PREFIX + name, STATUS_IMPORTANDO,
                                             QStringLiteral("Importando ZIP externo: %1").arg(info.fileName()));
    PackageStats stats;
    try {
        if (oversize) refuse("Paquete SAT excede 150 MiB comprimidos: se rechazó para evitar agotar el disco");
        stats = import_package(db, account, raw, name, true, import_heartbeat(db, row.id));
        set_request_status(db, row, STATUS_DESCARGADA, external_zip_done_message(stats));
        db.commit();
    } catch (const std::exception& e) {
        db.rollback();
        row = load_request(db, row.id);
        set_request_status(db, row, STATUS_ERROR_LOCAL,
                           QStringLiteral("No fue posible importar ZIP externo: ") + kind_and_message(e));
        db.commit();
        throw;
    }
    log_event(QStringLiteral("SAT_RECUPERACION"), row.sat_message, QStringLiteral("OK"), row.id);
    return {row, stats};
}

}  // namespace quillan::sat
