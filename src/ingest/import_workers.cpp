#include "ingest/import_workers.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <exception>
#include <memory>
#include <optional>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/folder_scan.h"
#include "ingest/import_pipeline.h"
#include "ingest/importer.h"

namespace quillan::ingest {

namespace {

QString kind_and_message(const std::exception& e) { return describe_error(e); }

void rollback_quietly(UnitOfWork& db) {
    try {
        db.rollback();
    } catch (const std::exception&) {
    }
}

QString disk_full_line() {
    return QStringLiteral(
        "No hay espacio en disco: la importación se detuvo. Libere espacio y vuelva a importar; los archivos ya "
        "importados se reconocerán como duplicados.");
}

bool thread_asked_to_stop() { return QThread::currentThread()->isInterruptionRequested(); }

}  // namespace

void LineTail::add(const QString& line) {
    lines_.push_back(line);
    while (static_cast<int>(lines_.size()) > capacity_) lines_.pop_front();
}

QStringList LineTail::lines() const { return QStringList(lines_.begin(), lines_.end()); }

FileRunCounts import_file_list(UnitOfWork& db, const QStringList& paths, const QString& rfc, bool duplicate_lines,
                               const LineFn& line, const ProgressFn& progress, const StopFn& stop) {
    FileRunCounts counts;
    const int total = static_cast<int>(paths.size());
    const QString xml_root = config::xml_dir();
    const BackgroundCheckpoint checkpoints(db);
    const PipelineSummary summary = run_import_pipeline(
        db, static_cast<std::size_t>(total),
        [&](std::size_t i) { return prepare_xml_file(paths.at(static_cast<qsizetype>(i)), rfc, xml_root); },
        [&](std::size_t i, const FileOutcome& outcome) {
            const QString name = QFileInfo(paths.at(static_cast<qsizetype>(i))).fileName();
            switch (outcome.status) {
                case FileStatus::Added:
                    ++counts.added;
                    line(QStringLiteral("OK %1 · %2").arg(name, outcome.uuid));
                    break;
                case FileStatus::Duplicate:
                    ++counts.duplicates;
                    if (duplicate_lines) line(QStringLiteral("DUPLICADO %1").arg(name));
                    break;
                case FileStatus::Refused:
                    ++counts.errors;
                    line(QStringLiteral("OMITIDO %1: %2")
                             .arg(name, outcome.detail.isEmpty() ? QStringLiteral("Sin detalle") : outcome.detail));
                    break;
                case FileStatus::Failed:
                    ++counts.errors;
                    line(QStringLiteral("ERROR %1: %2").arg(name, outcome.detail));
                    break;
            }
            ++counts.processed;
            if (progress) progress(counts.processed, total, name);
        },
        stop);
    counts.disk_full = summary.disk_full;
    return counts;
}

ListImportResult run_list_import(UnitOfWork& db, const QStringList& paths, const QString& rfc,
                                 const ProgressFn& progress, const StopFn& stop) {
    ListImportResult result;
    LineTail lines(MESSAGE_LINES_SHOWN);
    const FileRunCounts counts = import_file_list(
        db, paths, rfc, true, [&](const QString& l) { lines.add(l); }, progress, stop);
    if (counts.disk_full) lines.add(disk_full_line());
    result.added = counts.added;
    result.duplicates = counts.duplicates;
    result.errors = counts.errors;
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

    const QStringList paths(scan.xml_files.begin(), scan.xml_files.end());
    const FileRunCounts counts = import_file_list(
        db, paths, rfc, false, [&](const QString& l) { lines.add(l); }, progress, stop);
    if (counts.disk_full) lines.add(disk_full_line());
    result.added = counts.added;
    result.duplicates = counts.duplicates;
    result.errors = counts.errors;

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
