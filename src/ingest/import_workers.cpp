#include "ingest/import_workers.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/folder_scan.h"
#include "ingest/import_pipeline.h"
#include "ingest/importer.h"
#include "platform/file_copy.h"
#include "xml/reader.h"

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

// Counts one file's outcome and writes its line (duplicates only when asked), as every file run shows it.
void count_outcome(FileRunCounts& counts, const QString& name, const FileOutcome& outcome, bool duplicate_lines,
                   const LineFn& line) {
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
        case FileStatus::Skipped: break;  // a folder's other files
    }
    ++counts.processed;
}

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
            count_outcome(counts, name, outcome, duplicate_lines, line);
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

namespace {

// A CFDI UUID of 8-4-4-4-12 hex digits as 16 bytes; other texts can never be a request id (those are all
// of that shape) and are not kept.
using UuidKey = std::array<unsigned char, 16>;

std::optional<UuidKey> uuid_key(const QString& uuid) {
    if (uuid.size() != 36) return std::nullopt;
    UuidKey key{};
    int nibble = 0;
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t c = uuid[i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-') return std::nullopt;
            continue;
        }
        int v = -1;
        if (c >= u'0' && c <= u'9') v = c - u'0';
        if (c >= u'A' && c <= u'F') v = c - u'A' + 10;
        if (c >= u'a' && c <= u'f') v = c - u'a' + 10;
        if (v < 0) return std::nullopt;
        key[static_cast<std::size_t>(nibble / 2)] |= static_cast<unsigned char>(nibble % 2 == 0 ? v << 4 : v);
        ++nibble;
    }
    return key;
}

// What the scan learnt from the files of a folder run so far, in walk order.
struct FolderFindings {
    int owners_xml = 0;
    int unrelated_xml = 0;
    int invalid_xml = 0;
    std::vector<DamagedXml> damaged;
    std::vector<UuidKey> cfdi_uuids;
    std::vector<FoundRequestId> candidates;  // before the CFDI UUIDs are dropped
    std::size_t scanned = 0;                 // files 0 .. scanned-1 are counted here
};

// One file of the tree as the scan sees it, read once: an .xml file is parsed (and, when it is the RFC's,
// becomes an import item) and searched for request ids from the same bytes; other files are only searched.
struct FileScan {
    enum class Kind { Other, Invalid, Unrelated, Owner } kind = Kind::Other;
    QString damaged_reason;
    std::optional<UuidKey> uuid;
    std::vector<FoundRequestId> candidates;
    std::unique_ptr<PipelineItem> import;  // the RFC's XML
    std::exception_ptr import_error;       // preparing its copy failed
};

FileScan scan_file(const QString& path, const QString& wanted_rfc, const QString& rfc, const QString& xml_root,
                   bool prepare_import) {
    FileScan out;
    if (!path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) {
        collect_request_candidates(path, nullptr, out.candidates);
        return out;
    }
    std::optional<platform::ReadResult> read;
    ParsedCfdi parsed;
    try {
        read = platform::read_bounded(path, xml::MAX_XML_BYTES);
        if (!read) throw XmlError(xml::too_large_message());
        parsed = parse_cfdi_bytes(read->bytes);
    } catch (const std::exception& e) {
        out.kind = FileScan::Kind::Invalid;
        out.damaged_reason = error_kind(e) + QStringLiteral(": ") + error_message(e);
        // Read but not a CFDI: its text is still searched; unreadable: nothing to search.
        collect_request_candidates(path, read ? &read->bytes : nullptr, out.candidates);
        return out;
    }
    collect_request_candidates(path, &read->bytes, out.candidates);
    out.uuid = uuid_key(parsed.cfdi.uuid.trimmed().toUpper());
    const bool owners = !wanted_rfc.isEmpty() && (normalize_rfc(parsed.cfdi.rfc_emisor) == wanted_rfc ||
                                                  normalize_rfc(parsed.cfdi.rfc_receptor) == wanted_rfc);
    out.kind = owners ? FileScan::Kind::Owner : FileScan::Kind::Unrelated;
    if (owners && prepare_import) {
        try {
            out.import = prepare_read_xml_file(path, rfc, xml_root, std::move(*read), std::move(parsed));
        } catch (...) {
            out.import_error = std::current_exception();  // the file fails when the writer reaches it
        }
    }
    return out;
}

void add_findings(FolderFindings& findings, const FileScan& scan, const QString& path) {
    switch (scan.kind) {
        case FileScan::Kind::Owner: ++findings.owners_xml; break;
        case FileScan::Kind::Unrelated: ++findings.unrelated_xml; break;
        case FileScan::Kind::Invalid:
            ++findings.invalid_xml;
            if (static_cast<int>(findings.damaged.size()) < MAX_DAMAGED_NAMED) {
                findings.damaged.push_back(DamagedXml{path, scan.damaged_reason});
            }
            break;
        case FileScan::Kind::Other: break;
    }
    if (scan.uuid) findings.cfdi_uuids.push_back(*scan.uuid);
    findings.candidates.insert(findings.candidates.end(), scan.candidates.begin(), scan.candidates.end());
    ++findings.scanned;
}

// The files a walk found, in walk order, kept small: each folder's path once, the names one after another
// in blocks of text (about 100 bytes a file instead of about 230 for a string each, and no reallocation of
// a block the size of the whole tree).
class WalkedFiles {
public:
    void add(const QString& path) {
        // Qt's separator, or the system's own should a path hold it (Windows).
        const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(QDir::separator()));
        const QStringView folder = QStringView(path).left(slash + 1);
        const QStringView name = QStringView(path).mid(slash + 1);
        if (folders_.empty() || folders_.back() != folder) folders_.push_back(folder.toString());
        if (blocks_.empty() || blocks_.back().size() + name.size() > BLOCK_CHARS) {
            blocks_.emplace_back();
            blocks_.back().reserve(std::max<qsizetype>(BLOCK_CHARS, name.size()));
        }
        QString& block = blocks_.back();
        entries_.push_back(Entry{static_cast<std::uint32_t>(folders_.size() - 1),
                                 static_cast<std::uint32_t>(blocks_.size() - 1),
                                 static_cast<std::uint32_t>(block.size()), static_cast<std::uint32_t>(name.size())});
        block.append(name);
    }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] QString path(std::size_t i) const { return folders_[entries_[i].folder] + name_view(i); }
    [[nodiscard]] QString name(std::size_t i) const { return name_view(i).toString(); }

private:
    static constexpr qsizetype BLOCK_CHARS = 1 << 16;
    [[nodiscard]] QStringView name_view(std::size_t i) const {
        const Entry& e = entries_[i];
        return QStringView(blocks_[e.block]).mid(e.offset, e.length);
    }
    struct Entry {
        std::uint32_t folder;
        std::uint32_t block;
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::vector<QString> folders_;  // each with its closing slash
    std::vector<QString> blocks_;
    std::vector<Entry> entries_;
};

// A file of the folder in the pipeline: counted in walk order by the writer, which also stores it when it
// is the RFC's XML.
class FolderFileItem final : public PipelineItem {
public:
    FolderFileItem(FileScan scan, QString path, FolderFindings& findings)
        : scan_(std::move(scan)), path_(std::move(path)), findings_(findings) {}

    FileOutcome store(UnitOfWork& db) override {
        if (!counted_) add_findings(findings_, scan_, path_);
        counted_ = true;  // once, should its batch be stored again
        if (scan_.import_error) std::rethrow_exception(scan_.import_error);
        if (!scan_.import) return FileOutcome(FileStatus::Skipped, QString());
        return scan_.import->store(db);
    }
    [[nodiscard]] bool writes() const override { return scan_.import != nullptr; }
    void rolled_back() noexcept override {
        if (scan_.import) scan_.import->rolled_back();
    }
    [[nodiscard]] bool placement_pending() const override {
        return scan_.import != nullptr && scan_.import->placement_pending();
    }
    void place() override { scan_.import->place(); }
    void place_within_store() override {
        if (scan_.import) scan_.import->place_within_store();
    }

private:
    FileScan scan_;
    QString path_;
    FolderFindings& findings_;
    bool counted_ = false;
};

}  // namespace

FolderImportResult run_folder_import(UnitOfWork& db, const QString& folder, std::int64_t rfc_id, const QString& rfc,
                                     std::int64_t user_id, const RequestAdopter& adopt, const ProgressFn& progress,
                                     const StopFn& stop) {
    FolderImportResult result;
    LineTail lines(MESSAGE_LINES_SHOWN);
    LineTail found(FOUND_ID_LINES_SHOWN);
    if (progress) progress(0, 0, QStringLiteral("Buscando XML del RFC y IDs de solicitud SAT..."));

    // One listing of the tree, then every file read once on the pipeline's workers: an .xml file is
    // parsed, sorted (the RFC's, another RFC's, damaged) and searched for request ids from the same bytes,
    // and the RFC's are stored by the writer as in a list run; the other files are only searched. The
    // opening lines, which count the whole tree, are put before the run's lines once it is known.
    WalkedFiles paths;
    walk_files(folder, [&](const QString& path) { paths.add(path); });
    const QString wanted = normalize_rfc(rfc);
    const QString xml_root = config::xml_dir();
    FolderFindings findings;
    LineTail file_lines(MESSAGE_LINES_SHOWN);
    FileRunCounts counts;
    const int total = static_cast<int>(paths.size());
    {
        const BackgroundCheckpoint checkpoints(db);
        const PipelineSummary summary = run_import_pipeline(
            db, paths.size(),
            [&](std::size_t i) -> std::unique_ptr<PipelineItem> {
                QString path = paths.path(i);
                FileScan scan = scan_file(path, wanted, rfc, xml_root, true);
                return std::make_unique<FolderFileItem>(std::move(scan), std::move(path), findings);
            },
            [&](std::size_t i, const FileOutcome& outcome) {
                const QString name = paths.name(i);
                count_outcome(counts, name, outcome, false, [&](const QString& l) { file_lines.add(l); });
                if (progress) progress(counts.processed, total, name);
            },
            stop);
        counts.disk_full = summary.disk_full;
    }
    // A stop request or a full disk ended the imports early: the rest of the tree is still searched, so
    // that the request ids of the whole folder are registered.
    for (std::size_t i = findings.scanned; i < paths.size(); ++i) {
        const QString path = paths.path(i);
        add_findings(findings, scan_file(path, wanted, rfc, xml_root, false), path);
    }

    lines.add(QStringLiteral("Carpeta: %1").arg(folder));
    lines.add(QStringLiteral("XML del RFC encontrados: %1").arg(findings.owners_xml));
    lines.add(QStringLiteral("XML de otros RFC omitidos: %1").arg(findings.unrelated_xml));
    lines.add(QStringLiteral("XML no reconocidos/dañados omitidos: %1").arg(findings.invalid_xml));
    // Each damaged file by name (relative to the folder) and why, so the user can find and fix it.
    const QDir base(folder);
    for (const DamagedXml& damaged : findings.damaged) {
        lines.add(QStringLiteral("DAÑADO %1: %2")
                      .arg(QDir::toNativeSeparators(base.relativeFilePath(damaged.path)), damaged.reason));
    }
    if (findings.invalid_xml > static_cast<int>(findings.damaged.size())) {
        lines.add(QStringLiteral("… y %1 XML dañados más")
                      .arg(findings.invalid_xml - static_cast<int>(findings.damaged.size())));
    }
    for (const QString& l : file_lines.lines()) lines.add(l);
    if (counts.disk_full) lines.add(disk_full_line());
    result.added = counts.added;
    result.duplicates = counts.duplicates;
    result.errors = counts.errors;

    // The ids found, in walk order, each with its first source, never a CFDI UUID of the folder.
    std::sort(findings.cfdi_uuids.begin(), findings.cfdi_uuids.end());
    QSet<QString> seen;
    for (const FoundRequestId& request : findings.candidates) {
        const std::optional<UuidKey> key = uuid_key(request.id);
        if (key && std::binary_search(findings.cfdi_uuids.begin(), findings.cfdi_uuids.end(), *key)) continue;
        if (seen.contains(request.id)) continue;
        seen.insert(request.id);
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
