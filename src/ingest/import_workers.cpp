#include "ingest/import_workers.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <exception>
#include <memory>
#include <optional>

#include "core/db.h"
#include "core/errors.h"
#include "ingest/folder_scan.h"
#include "ingest/importer.h"

namespace quillan::ingest {

namespace {

// DiskFull is a refused file after which the run stops: every later file would fail the same way.
enum class Outcome { Added, Duplicate, Refused, DiskFull };

// "{kind}: {message}", the form of every error line.
QString kind_and_message(const std::exception& e) { return error_kind(e) + QStringLiteral(": ") + error_message(e); }

void rollback_quietly(UnitOfWork& db) {
    try {
        db.rollback();
    } catch (const std::exception&) {
    }
}

// Imports one file and adds its line (duplicates only when `duplicate_lines`).
Outcome import_one(UnitOfWork& db, const QString& path, const QString& rfc, bool duplicate_lines, LineTail& lines) {
    const QString name = QFileInfo(path).fileName();
    try {
        const ImportResult result = import_xml_file(db, path, rfc);
        if (result.ok) {
            lines.add(QStringLiteral("OK %1 · %2").arg(name, result.uuid.value_or(QString())));
            return Outcome::Added;
        }
        if (is_duplicate(result)) {
            if (duplicate_lines) lines.add(QStringLiteral("DUPLICADO %1").arg(name));
            return Outcome::Duplicate;
        }
        const QString reason = result.reason.value_or(QString());
        lines.add(
            QStringLiteral("OMITIDO %1: %2").arg(name, reason.isEmpty() ? QStringLiteral("Sin detalle") : reason));
        return Outcome::Refused;
    } catch (const std::exception& e) {
        rollback_quietly(db);
        lines.add(QStringLiteral("ERROR %1: %2").arg(name, kind_and_message(e)));
        if (is_disk_full(e)) {
            lines.add(
                QStringLiteral("No hay espacio en disco: la importación se detuvo. Libere espacio y vuelva a "
                               "importar; los archivos ya importados se reconocerán como duplicados."));
            return Outcome::DiskFull;
        }
        return Outcome::Refused;
    }
}

// Counts the outcome; false when the run must stop.
template <class Result>
bool count(Result& result, Outcome outcome) {
    switch (outcome) {
        case Outcome::Added: ++result.added; break;
        case Outcome::Duplicate: ++result.duplicates; break;
        case Outcome::Refused: ++result.errors; break;
        case Outcome::DiskFull: ++result.errors; return false;
    }
    return true;
}

bool thread_asked_to_stop() { return QThread::currentThread()->isInterruptionRequested(); }

}  // namespace

void LineTail::add(const QString& line) {
    lines_.push_back(line);
    while (static_cast<int>(lines_.size()) > capacity_) lines_.pop_front();
}

QStringList LineTail::lines() const { return QStringList(lines_.begin(), lines_.end()); }

ListImportResult run_list_import(UnitOfWork& db, const QStringList& paths, const QString& rfc,
                                 const ProgressFn& progress, const StopFn& stop) {
    ListImportResult result;
    LineTail lines(MESSAGE_LINES_SHOWN);
    const int total = static_cast<int>(paths.size());
    const BackgroundCheckpoint checkpoints(db);
    for (int i = 0; i < total; ++i) {
        if (stop && stop()) break;
        const QString& path = paths.at(i);
        const bool go_on = count(result, import_one(db, path, rfc, true, lines));
        if (progress) progress(i + 1, total, QFileInfo(path).fileName());
        if (!go_on) break;
    }
    result.messages = lines.lines();
    return result;
}

FolderImportResult run_folder_import(UnitOfWork& db, const QString& folder, std::int64_t rfc_id, const QString& rfc,
                                     std::int64_t user_id, const RequestAdopter& adopt, const ProgressFn& progress,
                                     const StopFn& stop) {
    FolderImportResult result;
    LineTail lines(MESSAGE_LINES_SHOWN);
    LineTail found(FOUND_ID_LINES_SHOWN);
    if (progress) progress(0, 0, QStringLiteral("Buscando XML del RFC y IDs de solicitud SAT..."));

    const FolderScan scan = scan_folder(folder, rfc);
    lines.add(QStringLiteral("Carpeta: %1").arg(folder));
    lines.add(QStringLiteral("XML del RFC encontrados: %1").arg(scan.xml_files.size()));
    lines.add(QStringLiteral("XML de otros RFC omitidos: %1").arg(scan.unrelated_xml));
    lines.add(QStringLiteral("XML no reconocidos/dañados omitidos: %1").arg(scan.invalid_xml));
    // Each damaged file by name (relative to the folder) and why, so the user can find and fix it.
    const QDir base(folder);
    for (const DamagedXml& damaged : scan.damaged_xml) {
        lines.add(QStringLiteral("DAÑADO %1: %2")
                      .arg(QDir::toNativeSeparators(base.relativeFilePath(damaged.path)), damaged.reason));
    }
    if (scan.invalid_xml > static_cast<int>(scan.damaged_xml.size())) {
        lines.add(
            QStringLiteral("… y %1 XML dañados más").arg(scan.invalid_xml - static_cast<int>(scan.damaged_xml.size())));
    }

    const int total = static_cast<int>(scan.xml_files.size());
    std::optional<BackgroundCheckpoint> checkpoints(std::in_place, db);
    for (int i = 0; i < total; ++i) {
        if (stop && stop()) break;
        const QString& path = scan.xml_files[static_cast<std::size_t>(i)];
        const bool go_on = count(result, import_one(db, path, rfc, false, lines));
        if (progress) progress(i + 1, total, QFileInfo(path).fileName());
        if (!go_on) break;
    }
    checkpoints.reset();

    for (const FoundRequestId& request : scan.request_ids) {
        try {
            const bool created = adopt(db, rfc_id, request.id, user_id);
            if (created) {
                ++result.ids_added;
            } else {
                ++result.ids_existing;
            }
            found.add(QStringLiteral("%1 | %2 | %3")
                          .arg(request.id, created ? QStringLiteral("AGREGADO") : QStringLiteral("YA EXISTÍA"),
                               request.source));
        } catch (const std::exception& e) {
            rollback_quietly(db);
            lines.add(QStringLiteral("ID SAT omitido %1: %2").arg(request.id, kind_and_message(e)));
        }
    }
    result.messages = lines.lines();
    result.found_ids = found.lines();
    return result;
}

ImportWorker::ImportWorker(QStringList paths, QString rfc, QObject* parent)
    : QObject(parent), paths_(std::move(paths)), rfc_(std::move(rfc)) {}

void ImportWorker::run() {
    try {
        // Opened here, on the worker's thread, and closed when the run ends however it ends.
        auto db = std::make_unique<UnitOfWork>();
        const ListImportResult result = run_list_import(
            *db, paths_, rfc_,
            [this](int current, int total, const QString& name) { emit progress(current, total, name); },
            thread_asked_to_stop);
        db.reset();
        emit finished(result.added, result.duplicates, result.errors, result.messages);
    } catch (const std::exception& e) {
        emit fatal_error(kind_and_message(e));
    }
}

FolderImportWorker::FolderImportWorker(QString folder, std::int64_t rfc_id, QString rfc, std::int64_t user_id,
                                       RequestAdopter adopt, QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      rfc_id_(rfc_id),
      rfc_(std::move(rfc)),
      user_id_(user_id),
      adopt_(std::move(adopt)) {}

void FolderImportWorker::run() {
    try {
        auto db = std::make_unique<UnitOfWork>();
        const FolderImportResult result = run_folder_import(
            *db, folder_, rfc_id_, rfc_, user_id_, adopt_,
            [this](int current, int total, const QString& name) { emit progress(current, total, name); },
            thread_asked_to_stop);
        db.reset();
        emit finished(result.added, result.duplicates, result.errors, result.ids_added, result.ids_existing,
                      result.messages, result.found_ids);
    } catch (const std::exception& e) {
        emit fatal_error(kind_and_message(e));
    }
}

}  // namespace quillan::ingest
