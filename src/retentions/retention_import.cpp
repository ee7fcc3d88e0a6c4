#include "retentions/retention_import.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/import_pipeline.h"
#include "platform/file_copy.h"
#include "retentions/retention_parser.h"
#include "retentions/store_write.h"

namespace quillan::retentions {

namespace {

struct StoredRow {
    std::int64_t id = 0;
    QString xml_path;
    QString sha256;
};

std::optional<StoredRow> stored_row(UnitOfWork& db, const QString& owner, const QString& uuid) {
    auto q = db.query(
        "SELECT id, xml_path, sha256 FROM retention_documents WHERE rfc_owner = ? AND uuid = ? "
        "ORDER BY id LIMIT 1",
        {owner, uuid});
    if (!q->executeStep()) return std::nullopt;
    return StoredRow{col_int(*q, 0), col_text(*q, 1), col_text(*q, 2)};
}

bool same_file(const QString& a, const QString& b) {
    const QFileInfo fa(a), fb(b);
    const QString ca = fa.canonicalFilePath(), cb = fb.canonicalFilePath();
    if (!ca.isEmpty() && !cb.isEmpty()) return ca == cb;
    return QDir::cleanPath(fa.absoluteFilePath()) == QDir::cleanPath(fb.absoluteFilePath());
}

// The stored file must hold the bytes whose hash the row records (or will record). A missing file is
// written; one whose hash differs (a copy cut short by a crash, say) is replaced when the document being
// imported is the one the row records.
void place_file(const QString& source, const platform::ReadResult& read, const QString& target,
                const QString& document_sha, const QString& expected_sha) {
    if (same_file(source, target)) return;
    if (!QFileInfo::exists(target)) {
        write_store_file(target, read.bytes, read.stamp);
        return;
    }
    if (document_sha == expected_sha && file_sha256(target) != expected_sha) {
        write_store_file(target, read.bytes, read.stamp);
    }
}

QString amount_text(const Decimal& d) { return d.to_text(2); }

}  // namespace

ordered_json to_json(const RetentionImport& r) {
    ordered_json j = {{"ok", r.ok}, {"uuid", r.uuid.toStdString()}};
    if (r.ok) {
        j["id"] = r.id;
    } else {
        j["reason"] = r.reason.toStdString();
    }
    return j;
}

RetentionCounters& RetentionCounters::operator+=(const RetentionCounters& o) {
    imported += o.imported;
    duplicates += o.duplicates;
    other_rfc += o.other_rfc;
    invalid += o.invalid;
    messages += o.messages;
    return *this;
}

ordered_json to_json(const RetentionCounters& c) {
    ordered_json messages = ordered_json::array();
    for (const QString& m : c.messages) messages.push_back(m.toStdString());
    return {{"imported", c.imported},
            {"duplicates", c.duplicates},
            {"other_rfc", c.other_rfc},
            {"invalid", c.invalid},
            {"messages", std::move(messages)}};
}

QString counters_message(const RetentionCounters& c) {
    return QStringLiteral("Nuevas: %1 · Duplicadas: %2 · De otros RFC: %3 · Inválidas: %4")
        .arg(c.imported)
        .arg(c.duplicates)
        .arg(c.other_rfc)
        .arg(c.invalid);
}

QString retention_folder(const QString& rfc) {
    return QDir::cleanPath(QDir(QDir(config::xml_dir()).filePath(canonical_rfc(rfc))).filePath(RETENTIONS_FOLDER));
}

QString retention_target(const QString& rfc, const QString& fecha_exp, const QString& uuid) {
    QDate date = QDateTime::fromString(fecha_exp.trimmed(), Qt::ISODate).date();
    if (!date.isValid()) date = Clock::now_local().date();
    const QString month =
        QStringLiteral("%1/%2").arg(date.year(), 4, 10, QLatin1Char('0')).arg(date.month(), 2, 10, QLatin1Char('0'));
    return QDir(retention_folder(rfc))
        .filePath(month + QLatin1Char('/') + canonical_uuid(uuid) + QStringLiteral(".xml"));
}

namespace {

// One document, read and parsed: its row and its file, inside the caller's transaction (neither committed
// nor rolled back here). `wrote` is set when the file was written where none was.
RetentionImport store_retention(UnitOfWork& db, const QString& path, const platform::ReadResult& read,
                                const ParsedRetention& doc, const QString& rfc_owner, bool* wrote) {
    const QString owner = rfc_owner.trimmed().toUpper();
    if (owner != doc.rfc_emisor.trimmed().toUpper() && owner != doc.rfc_receptor.trimmed().toUpper()) {
        return {false, doc.uuid, 0, REASON_OTHER_RFC};
    }
    // Checked before anything is looked up or written: the UUID names the stored file.
    const QString uuid = canonical_uuid(doc.uuid);
    const QString target = retention_target(owner, doc.fecha_exp, uuid);

    const std::optional<StoredRow> row = stored_row(db, owner, uuid);
    const QString expected = row && !row->sha256.isEmpty() ? row->sha256 : doc.sha256;
    const bool existed = QFileInfo::exists(target);
    place_file(path, read, target, doc.sha256, expected);
    if (wrote != nullptr) *wrote = !existed && QFileInfo::exists(target);
    if (row) {
        if (row->xml_path.isEmpty() || !QFileInfo::exists(row->xml_path)) {
            db.exec("UPDATE retention_documents SET xml_path = ? WHERE id = ?", {target, row->id});
        }
        return {false, uuid, 0, REASON_DUPLICATE};
    }
    db.exec(
        "INSERT INTO retention_documents (rfc_owner, uuid, version, fecha_exp, cve_retenc, "
        "desc_retenc, "
        "rfc_emisor, nombre_emisor, rfc_receptor, nombre_receptor, monto_tot_operacion, "
        "monto_tot_grav, "
        "monto_tot_exent, monto_tot_ret, xml_path, sha256, imported_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {owner, uuid, doc.version, doc.fecha_exp, doc.cve_retenc, doc.desc_retenc, doc.rfc_emisor, doc.nombre_emisor,
         doc.rfc_receptor, doc.nombre_receptor, amount_text(doc.monto_tot_operacion), amount_text(doc.monto_tot_grav),
         amount_text(doc.monto_tot_exent), amount_text(doc.monto_tot_ret), target, doc.sha256, db_timestamp_now()});
    return {true, uuid, db.last_insert_id(), {}};
}

platform::ReadResult read_retention(const QString& path) {
    std::optional<platform::ReadResult> read = platform::read_bounded(path, MAX_RETENTION_BYTES);
    if (!read) throw ValidationError(QStringLiteral("XML de retenciones excede 16 MiB"));
    return std::move(*read);
}

// One file of a folder in the import pipeline: read and parsed on a worker, stored by the writer in the
// file's savepoint. A file that is not a retention document counts as invalid, unless it is XML of another
// kind (an ordinary CFDI lying in the same folder), which is not this import's business.
class RetentionFileItem final : public ingest::PipelineItem {
public:
    RetentionFileItem(QString path, QString rfc_owner) : path_(std::move(path)), rfc_owner_(std::move(rfc_owner)) {
        try {
            read_ = read_retention(path_);
            doc_ = parse_retention_bytes(read_.bytes);
            parsed_ = true;
        } catch (const std::exception&) {
            // Not read, or read and not a retention document.
            other_xml_ = !read_.bytes.isEmpty() && is_other_xml(read_.bytes);
        }
    }

    ingest::FileOutcome store(UnitOfWork& db) override {
        if (!parsed_) {
            return {other_xml_ ? ingest::FileStatus::Skipped : ingest::FileStatus::Failed, QString()};
        }
        RetentionImport r;
        try {
            r = store_retention(db, path_, read_, doc_, rfc_owner_, &wrote_);
        } catch (const IntegrityError&) {
            return {ingest::FileStatus::Duplicate, doc_.uuid};  // another writer registered it first
        }
        if (r.ok) return {ingest::FileStatus::Added, r.uuid};
        if (r.reason == REASON_DUPLICATE) return {ingest::FileStatus::Duplicate, r.uuid};
        return {ingest::FileStatus::Refused, r.uuid, r.reason};
    }
    [[nodiscard]] bool writes() const override { return parsed_; }
    void rolled_back() noexcept override {
        if (wrote_) QFile::remove(retention_target(rfc_owner_.trimmed().toUpper(), doc_.fecha_exp, doc_.uuid));
        wrote_ = false;
    }

private:
    QString path_;
    QString rfc_owner_;
    platform::ReadResult read_;
    ParsedRetention doc_;
    bool parsed_ = false;
    bool other_xml_ = false;
    bool wrote_ = false;
};

}  // namespace

RetentionImport import_retention_xml(UnitOfWork& db, const QString& path, const QString& rfc_owner) {
    const platform::ReadResult read = read_retention(path);
    const ParsedRetention doc = parse_retention_bytes(read.bytes);
    try {
        const RetentionImport r = store_retention(db, path, read, doc, rfc_owner, nullptr);
        db.commit();
        return r;
    } catch (const IntegrityError&) {
        db.rollback();  // another writer registered it first
        return {false, canonical_uuid(doc.uuid), 0, REASON_DUPLICATE};
    } catch (...) {
        db.rollback();
        throw;
    }
}

RetentionCounters import_retentions_from_folder(UnitOfWork& db, const QString& folder, const QString& rfc_owner) {
    RetentionCounters counters;
    std::vector<QString> paths;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) paths.push_back(path);
    }
    // The files go through the import pipeline: read and parsed on its workers, each stored in a savepoint
    // of its own and committed in batches, so one file's failure never undoes another's.
    const BackgroundCheckpoint checkpoints(db);
    (void)ingest::run_import_pipeline(
        db, paths.size(),
        [&](std::size_t i) -> std::unique_ptr<ingest::PipelineItem> {
            return std::make_unique<RetentionFileItem>(paths[i], rfc_owner);
        },
        [&](std::size_t, const ingest::FileOutcome& outcome) {
            switch (outcome.status) {
                case ingest::FileStatus::Added: ++counters.imported; break;
                case ingest::FileStatus::Duplicate: ++counters.duplicates; break;
                case ingest::FileStatus::Refused: ++counters.other_rfc; break;
                case ingest::FileStatus::Failed: ++counters.invalid; break;
                case ingest::FileStatus::Skipped: break;
            }
        });
    return counters;
}

}  // namespace quillan::retentions
