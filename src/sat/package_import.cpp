#include "sat/package_import.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "ingest/cfdi_parser.h"
#include "ingest/import_pipeline.h"
#include "ingest/importer.h"
#include "ingest/xml_store.h"
#include "platform/files.h"
#include "platform/store_files.h"
#include "sat/sat_ids.h"

namespace quillan::sat {

namespace {

const QString PACKAGE_LABEL = QStringLiteral("ID de paquete SAT");

// The RFC names one folder of the store and of the packages folder; nothing in it may lead elsewhere.
void check_rfc_folder_name(const QString& rfc) {
    if (rfc.isEmpty() || rfc == QStringLiteral(".") || rfc == QStringLiteral("..") || rfc.contains(QLatin1Char('/')) ||
        rfc.contains(QLatin1Char('\\')) || rfc.contains(QLatin1Char(':'))) {
        throw ValidationError(QStringLiteral("RFC inválido para la carpeta de paquetes: %1").arg(rfc));
    }
}

// A name from outside used as a file name inside one folder: ":" would name a drive or a stream on Windows.
QString file_name_in_folder(QString name) {
    name.replace(QLatin1Char(':'), QLatin1Char('_'));
    return name;
}

QString make_folder(const QString& path) {
    if (!QDir().mkpath(path)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(path));
    return path;
}

[[noreturn]] void refuse(const char* message) { throw ZipError(QString::fromUtf8(message)); }

struct ArchivedCfdi {
    std::int64_t id = 0;
    QString xml_path;
};

std::optional<ArchivedCfdi> archived_cfdi(UnitOfWork& db, const QString& rfc, const QString& uuid) {
    auto q =
        db.query("SELECT id, xml_path FROM cfdi WHERE rfc_owner = ? AND uuid = ? ORDER BY id LIMIT 1", {rfc, uuid});
    if (!q->executeStep()) return std::nullopt;
    return ArchivedCfdi{col_int(*q, 0), col_text(*q, 1)};
}

void remove_if_present(const QString& path) {
    if (QFileInfo::exists(path)) QFile::remove(path);
}

// One XML entry of a package. On a worker: extracted to a temporary name of its own in the RFC's
// "_incoming" folder (two imports at once never share one), forced to disk because a committed row will
// point at it, and parsed. On the writer, inside its savepoint: moved into the store and archived, or its
// archived row's lost path repaired.
class PackageEntry final : public ingest::PipelineItem {
public:
    PackageEntry(QString rfc, const QString& incoming) : rfc_(std::move(rfc)), incoming_(incoming) {}
    ~PackageEntry() override {
        if (!staged_.isEmpty()) remove_if_present(staged_);
    }
    PackageEntry(const PackageEntry&) = delete;
    PackageEntry& operator=(const PackageEntry&) = delete;

    void prepare(const ZipReader& archive, const ZipEntryInfo& entry) {
        try {
            platform::StoreFileWriter out(QDir(incoming_).filePath(QStringLiteral("entrada.xml")));
            archive.extract(entry, out);
            staged_ = out.keep(true);
        } catch (const std::exception& e) {
            // A failed extraction ends the whole import with its error, after the entries before it.
            copy_failure_ = ingest::FileOutcome::failed(e);
            copy_failure_->ends_run = true;
            return;
        }
        parsed_ = ingest::parse_cfdi(staged_);
    }

    ingest::FileOutcome store(UnitOfWork& db) override {
        if (copy_failure_) return *copy_failure_;
        const ingest::CfdiHeader& h = parsed_.cfdi;
        if (h.uuid.isEmpty()) return {ingest::FileStatus::Refused, QString(), QStringLiteral("Sin UUID")};
        const QString target =
            ingest::xml_target(config::xml_dir(), rfc_, h.fecha, h.uuid, h.rfc_emisor, h.rfc_receptor);
        // The same bytes already there are kept and the staged copy goes; other bytes at the target (a
        // file claiming this UUID that is not this CFDI) are never replaced: the entry is refused.
        const QString staged = std::exchange(staged_, QString());
        try {
            placed_ = platform::move_into_store(staged, target) == platform::Placed::Written;
        } catch (...) {
            remove_if_present(staged);
            throw;
        }
        target_ = target;
        if (std::optional<ArchivedCfdi> existing = archived_cfdi(db, rfc_, h.uuid)) {
            if (existing->xml_path.isEmpty() || !QFileInfo::exists(existing->xml_path)) {
                db.exec("UPDATE cfdi SET xml_path = ? WHERE id = ?", {target, existing->id});
            }
            return {ingest::FileStatus::Duplicate, h.uuid};
        }
        try {
            (void)ingest::insert_parsed_cfdi(db, parsed_, rfc_, target);
        } catch (const IntegrityError&) {
            return {ingest::FileStatus::Duplicate, h.uuid};  // another writer archived it first
        }
        return {ingest::FileStatus::Added, h.uuid};
    }

    // The batch did not commit: a file this entry moved into the store goes with its row.
    void rolled_back() noexcept override {
        if (placed_) QFile::remove(target_);
        placed_ = false;
    }

private:
    QString rfc_;
    const QString& incoming_;
    QString staged_;
    ingest::ParsedCfdi parsed_;
    QString target_;
    bool placed_ = false;
    std::optional<ingest::FileOutcome> copy_failure_;
};

// Readers of one package's bytes for the workers: a reader belongs to one thread at a time.
class ReaderPool {
public:
    explicit ReaderPool(const QByteArray& raw) : raw_(raw) {}

    template <class Fn>
    void with_reader(Fn&& fn) {
        std::unique_ptr<ZipReader> reader;
        {
            const std::lock_guard<std::mutex> guard(mutex_);
            if (!free_.empty()) {
                reader = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!reader) reader = std::make_unique<ZipReader>(raw_);
        fn(*reader);
        const std::lock_guard<std::mutex> guard(mutex_);
        free_.push_back(std::move(reader));
    }

private:
    const QByteArray& raw_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<ZipReader>> free_;
};

PackageStats import_package(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw, const QString& package_id,
                            bool write_package_file, const std::function<void()>& alive = {}) {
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

    std::vector<ZipEntryInfo> xml_entries;
    {
        const ZipReader archive(raw);
        // One entry over its limits refuses the whole package, before anything is extracted.
        for (const ZipEntryInfo& entry : archive.entries()) {
            const QString problem = ZipReader::entry_problem(entry);
            if (!problem.isEmpty()) throw ZipError(problem);
        }
        for (const ZipEntryInfo& entry : archive.entries()) {
            if (entry.name.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) xml_entries.push_back(entry);
        }
    }

    const QString incoming = QDir(rfc_xml).filePath(INCOMING_FOLDER);
    ReaderPool readers(raw);
    std::exception_ptr ending;  // the error that ended the import
    const BackgroundCheckpoint checkpoints(db);
    (void)ingest::run_import_pipeline(
        db, xml_entries.size(),
        [&](std::size_t i) {
            auto item = std::make_unique<PackageEntry>(account.rfc, incoming);
            readers.with_reader([&](const ZipReader& archive) { item->prepare(archive, xml_entries[i]); });
            return item;
        },
        [&](std::size_t, const ingest::FileOutcome& outcome) {
            switch (outcome.status) {
                case ingest::FileStatus::Added: ++stats.imported; break;
                case ingest::FileStatus::Duplicate: ++stats.duplicates; break;
                case ingest::FileStatus::Refused: ++stats.bad; break;
                case ingest::FileStatus::Skipped: break;  // never made by this import
                case ingest::FileStatus::Failed:
                    // A full disk fails every entry after this one too: the package import stops with it, as
                    // with a failed extraction.
                    if (outcome.disk_full || outcome.ends_run) {
                        if (!ending) ending = outcome.error;
                        break;
                    }
                    ++stats.bad;
                    try {
                        log_event(QStringLiteral("SAT_DESCARGA"),
                                  QString(QStringLiteral("XML del paquete no procesado: ") + outcome.detail),
                                  QStringLiteral("ERROR"));
                    } catch (const std::exception&) {
                    }
                    break;
            }
            // Between batches: the heartbeat commits on this session.
            if (alive) alive();
        });
    if (ending) std::rethrow_exception(ending);
    return stats;
}

}  // namespace

ordered_json to_json(const PackageStats& stats) {
    return {{"package_id", stats.package_id.toStdString()},
            {"path", stats.path.toStdString()},
            {"imported", stats.imported},
            {"duplicates", stats.duplicates},
            {"bad", stats.bad}};
}

QString package_path(const QString& rfc, const QString& package_id) {
    return QDir::toNativeSeparators(QDir(QDir(config::packages_dir()).filePath(rfc))
                                        .filePath(file_name_in_folder(package_id) + QStringLiteral(".zip")));
}

PackageStats _import_package_bytes(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                                   const QString& package_id) {
    return import_package(db, account, raw, package_id, true);
}

QString keep_package_file(const RfcAccount& account, const QByteArray& raw, const QString& package_id) {
    const QString id = _normalize_sat_id(package_id, PACKAGE_LABEL);
    check_rfc_folder_name(account.rfc);
    make_folder(QDir(config::packages_dir()).filePath(account.rfc));
    if (raw.size() > MAX_PACKAGE_BYTES) {
        refuse("Paquete SAT excede 150 MiB comprimidos: se rechazó para evitar agotar el disco");
    }
    const QString path = package_path(account.rfc, id);
    platform::write_file_atomic(path, raw);
    return path;
}

PackageStats import_kept_bytes(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                               const QString& package_id) {
    return import_package(db, account, raw, package_id, false);
}

std::optional<PackageStats> import_kept_package(UnitOfWork& db, const RfcAccount& account, const QString& package_id,
                                                const std::function<void()>& alive) {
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
    if (!ZipReader::opens(raw)) return std::nullopt;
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
    return QStringLiteral("IMPORTADO_") + local_time.toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral("_") +
           stem.left(50);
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
