#include "retentions/retention_import.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <optional>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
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

RetentionImport import_retention_xml(UnitOfWork& db, const QString& path, const QString& rfc_owner) {
    const std::optional<platform::ReadResult> read = platform::read_bounded(path, MAX_RETENTION_BYTES);
    if (!read) throw ValidationError(QStringLiteral("XML de retenciones excede 16 MiB"));
    const ParsedRetention doc = parse_retention_bytes(read->bytes);

    const QString owner = rfc_owner.trimmed().toUpper();
    if (owner != doc.rfc_emisor.trimmed().toUpper() && owner != doc.rfc_receptor.trimmed().toUpper()) {
        return {false, doc.uuid, 0, REASON_OTHER_RFC};
    }
    // Checked before anything is looked up or written: the UUID names the stored file.
    const QString uuid = canonical_uuid(doc.uuid);
    const QString target = retention_target(owner, doc.fecha_exp, uuid);

    try {
        const std::optional<StoredRow> row = stored_row(db, owner, uuid);
        const QString expected = row && !row->sha256.isEmpty() ? row->sha256 : doc.sha256;
        place_file(path, *read, target, doc.sha256, expected);
        if (row) {
            if (row->xml_path.isEmpty() || !QFileInfo::exists(row->xml_path)) {
                db.exec("UPDATE retention_documents SET xml_path = ? WHERE id = ?", {target, row->id});
                db.commit();
            }
            return {false, uuid, 0, REASON_DUPLICATE};
        }
        try {
            db.exec(
                "INSERT INTO retention_documents (rfc_owner, uuid, version, fecha_exp, cve_retenc, "
                "desc_retenc, "
                "rfc_emisor, nombre_emisor, rfc_receptor, nombre_receptor, monto_tot_operacion, "
                "monto_tot_grav, "
                "monto_tot_exent, monto_tot_ret, xml_path, sha256, imported_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {owner, uuid, doc.version, doc.fecha_exp, doc.cve_retenc, doc.desc_retenc, doc.rfc_emisor,
                 doc.nombre_emisor, doc.rfc_receptor, doc.nombre_receptor, amount_text(doc.monto_tot_operacion),
                 amount_text(doc.monto_tot_grav), amount_text(doc.monto_tot_exent), amount_text(doc.monto_tot_ret),
                 target, doc.sha256, db_timestamp_now()});
            const std::int64_t id = db.last_insert_id();
            db.commit();
            return {true, uuid, id, {}};
        } catch (const IntegrityError&) {
            db.rollback();  // another writer registered it first
            return {false, uuid, 0, REASON_DUPLICATE};
        }
    } catch (...) {
        db.rollback();
        throw;
    }
}

RetentionCounters import_retentions_from_folder(UnitOfWork& db, const QString& folder, const QString& rfc_owner) {
    RetentionCounters counters;
    const BackgroundCheckpoint checkpoints(db);
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) continue;
        try {
            const RetentionImport r = import_retention_xml(db, path, rfc_owner);
            if (r.ok) {
                ++counters.imported;
            } else if (r.reason == REASON_DUPLICATE) {
                ++counters.duplicates;
            } else {
                ++counters.other_rfc;
            }
        } catch (const std::exception&) {
            // Only retention documents (and files that are not XML at all) count as invalid; other XML,
            // such as ordinary CFDI lying in the same folder, is not this import's business.
            std::optional<platform::ReadResult> again;
            try {
                again = platform::read_bounded(path, MAX_RETENTION_BYTES);
            } catch (const std::exception&) {
            }
            if (!again || !is_other_xml(again->bytes)) ++counters.invalid;
        }
    }
    return counters;
}

}  // namespace quillan::retentions
