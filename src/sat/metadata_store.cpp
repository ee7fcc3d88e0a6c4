/*
 * Stores metadata records in sat_metadata for one account and carries the cancellations they
 * report over to the archived CFDI. add() normalizes each record, turns away those it cannot place
 * and upserts the rest in a transaction that flush() commits every BATCH_ROWS rows. finish()
 * commits the remainder, derives the totals from row counts, then links rows to CFDI and applies
 * cancellations, each step with its own commit. The import functions open a package, let
 * read_metadata_package() feed the writer and return its totals.
 */
#include "sat/metadata_store.h"

#include <QFile>
#include <QFileInfo>

#include "core/db.h"
#include "core/decimal.h"
#include "core/errors.h"
#include "sat/metadata_reader.h"
#include "sat/sat_ids.h"
#include "sat/zip_reader.h"

namespace quillan::sat {

namespace {

// Counts rows written, so bad and foreign records do not fill a batch. A failure loses only the
// batch still open.
constexpr int BATCH_ROWS = 2000;

// A later package's empty value never erases what an earlier one said; a cancellation is final.
const char* const UPSERT =
    "INSERT INTO sat_metadata (rfc_owner, uuid, direction, rfc_emisor, nombre_emisor, rfc_receptor, "
    "nombre_receptor, rfc_pac, fecha_emision, fecha_certificacion, monto, efecto, estatus, fecha_cancelacion, "
    "rfc_a_cuenta_terceros, nombre_a_cuenta_terceros, request_id, cfdi_id, first_seen, last_seen) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
    "(SELECT c.id FROM cfdi c WHERE c.rfc_owner = ?1 AND c.uuid = ?2), ?18, ?19) "
    "ON CONFLICT (rfc_owner, uuid) DO UPDATE SET direction = excluded.direction, "
    "rfc_emisor = CASE WHEN excluded.rfc_emisor <> '' THEN excluded.rfc_emisor ELSE rfc_emisor END, "
    "nombre_emisor = CASE WHEN excluded.nombre_emisor <> '' THEN excluded.nombre_emisor ELSE nombre_emisor END, "
    "rfc_receptor = CASE WHEN excluded.rfc_receptor <> '' THEN excluded.rfc_receptor ELSE rfc_receptor END, "
    "nombre_receptor = CASE WHEN excluded.nombre_receptor <> '' THEN excluded.nombre_receptor "
    "ELSE nombre_receptor END, "
    "rfc_pac = CASE WHEN excluded.rfc_pac <> '' THEN excluded.rfc_pac ELSE rfc_pac END, "
    "fecha_emision = excluded.fecha_emision, "
    "fecha_certificacion = CASE WHEN excluded.fecha_certificacion <> '' THEN excluded.fecha_certificacion "
    "ELSE fecha_certificacion END, "
    "monto = CASE WHEN excluded.monto <> '' THEN excluded.monto ELSE monto END, "
    "efecto = CASE WHEN excluded.efecto <> '' THEN excluded.efecto ELSE efecto END, "
    "estatus = CASE WHEN estatus = 'CANCELADO' THEN estatus WHEN excluded.estatus <> '' THEN excluded.estatus "
    "ELSE estatus END, "
    "fecha_cancelacion = CASE WHEN excluded.fecha_cancelacion <> '' THEN excluded.fecha_cancelacion "
    "ELSE fecha_cancelacion END, "
    "rfc_a_cuenta_terceros = CASE WHEN excluded.rfc_a_cuenta_terceros <> '' THEN excluded.rfc_a_cuenta_terceros "
    "ELSE rfc_a_cuenta_terceros END, "
    "nombre_a_cuenta_terceros = CASE WHEN excluded.nombre_a_cuenta_terceros <> '' "
    "THEN excluded.nombre_a_cuenta_terceros ELSE nombre_a_cuenta_terceros END, "
    "request_id = COALESCE(excluded.request_id, request_id), cfdi_id = COALESCE(cfdi_id, excluded.cfdi_id), "
    "last_seen = excluded.last_seen";

QString text(std::string_view view, int max_chars) {
    return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size())).trimmed().left(max_chars);
}

// An RFC has 12 or 13 characters. Upper case is needed because add() compares the result with
// owner_, which is upper case too.
QString rfc_text(std::string_view view) { return text(view, 13).toUpper(); }

bool digits(const QString& s, int from, int count) {
    for (int i = from; i < from + count; ++i) {
        if (i >= s.size() || !s.at(i).isDigit()) return false;
    }
    return true;
}

// "YYYY-MM-DD hh:mm:ss" (a "T" accepted in place of the blank); empty when it is not a date.
QString date_time_text(std::string_view view) {
    // Nineteen characters end at the seconds, so "2024-01-31T10:20:30.5" becomes "2024-01-31
    // 10:20:30" once the T is replaced.
    QString s = text(view, 19);
    if (s.size() >= 11 && s.at(10) == QLatin1Char('T')) s[10] = QLatin1Char(' ');
    // The shape of the first ten characters decides, so a date without a time passes.
    if (s.size() < 10 || !digits(s, 0, 4) || s.at(4) != QLatin1Char('-') || !digits(s, 5, 2) ||
        s.at(7) != QLatin1Char('-') || !digits(s, 8, 2)) {
        return {};
    }
    return s;
}

// Accepts the digit or the word. Anything else becomes empty, which UPSERT takes as no news,
// keeping the stored status.
QString estatus_text(std::string_view view) {
    const QString s = text(view, 20).toUpper();
    if (s == QLatin1String("1") || s == QLatin1String("VIGENTE")) return METADATA_VIGENTE;
    if (s == QLatin1String("0") || s == QLatin1String("CANCELADO")) return METADATA_CANCELADO;
    return {};
}

std::int64_t owner_rows(UnitOfWork& db, const QString& owner) {
    return db.scalar_int("SELECT COUNT(*) FROM sat_metadata WHERE rfc_owner = ?", {owner}).value_or(0);
}

}  // namespace

MetadataWriter::MetadataWriter(UnitOfWork& db, const QString& rfc_owner, std::int64_t request_id)
    : db_(db), owner_(rfc_owner.trimmed().toUpper()), request_id_(request_id), now_(db_timestamp_now()) {
    // Starts at minus the rows already there, and finish() adds the count after the import: with
    // 100 rows before and 130 after, -100 + 130 gives 30 inserted.
    stats_.inserted = -owner_rows(db_, owner_);
}

MetadataWriter::~MetadataWriter() {
    // Drops the open batch when an exception skips finish(); batches already committed stay. db_
    // is a reference, so the unit of work must outlive the writer.
    if (db_.in_transaction()) db_.rollback();
}

void MetadataWriter::add(const MetadataRecord& r) {
    ++stats_.records;
    const QString uuid = canonical_uuid(r.uuid);
    const QString fecha = date_time_text(r.fecha_emision);
    if (uuid.isEmpty() || fecha.isEmpty()) {
        ++stats_.bad;
        return;
    }
    const QString emisor = rfc_text(r.rfc_emisor);
    const QString receptor = rfc_text(r.rfc_receptor);
    QString direction;
    // The issuer is tested first, so a CFDI the account issued to itself is stored as EMITIDOS.
    if (emisor == owner_) {
        direction = QStringLiteral("EMITIDOS");
    } else if (receptor == owner_) {
        direction = QStringLiteral("RECIBIDOS");
    } else {
        ++stats_.foreign;
        return;
    }
    const QString monto_raw = text(r.monto, 40);
    const std::optional<Decimal> monto = Decimal::parse(monto_raw);
    SQLite::Statement& stmt = db_.cached(UPSERT);
    // Runs for each record that is stored while flush() commits only per batch, so begin() has to
    // accept a transaction that is already open.
    db_.begin();
    // The values must follow the order of ?1 to ?19 in UPSERT. Request 0 is bound as NULL, so
    // COALESCE keeps an earlier request. now_ fills both first_seen and last_seen, but a conflict
    // changes only last_seen.
    bind_all(stmt,
             {owner_, uuid, direction, emisor, text(r.nombre_emisor, 250), receptor, text(r.nombre_receptor, 250),
              rfc_text(r.rfc_pac), fecha, date_time_text(r.fecha_certificacion), monto ? monto->to_text(2) : QString(),
              text(r.efecto, 5).toUpper(), estatus_text(r.estatus), date_time_text(r.fecha_cancelacion),
              rfc_text(r.rfc_a_cuenta_terceros), text(r.nombre_a_cuenta_terceros, 250),
              request_id_ > 0 ? SqlValue(request_id_) : SqlValue(nullptr), now_, now_});
    run_and_reset(stmt);
    if (++pending_ >= BATCH_ROWS) flush();
}

void MetadataWriter::flush() {
    if (db_.in_transaction()) db_.commit();
    pending_ = 0;
}

MetadataImport MetadataWriter::finish() {
    flush();
    stats_.inserted += owner_rows(db_, owner_);
    // With 50 records, 2 bad, 3 foreign and 30 inserted, 15 are updated. A new UUID that occurs
    // twice in one package counts once as inserted and once as updated.
    stats_.updated = stats_.records - stats_.bad - stats_.foreign - stats_.inserted;
    (void)link_archived_metadata(db_, owner_);
    stats_.cancellations = apply_metadata_cancellations(db_, owner_);
    return stats_;
}

MetadataImport import_metadata_zip(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                                   std::int64_t request_id) {
    const ZipReader zip(raw, true);
    MetadataWriter writer(db, account.rfc, request_id);
    (void)read_metadata_package(zip, [&writer](const MetadataRecord& r) { writer.add(r); });
    return writer.finish();
}

PackageStats import_metadata_bytes(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                                   const QString& package_id, std::int64_t request_id) {
    const MetadataImport done = import_metadata_zip(db, account, raw, request_id);
    PackageStats stats;
    stats.package_id = package_id;
    stats.path = package_path(account.rfc, package_id);
    stats.imported = static_cast<int>(done.inserted);
    stats.duplicates = static_cast<int>(done.updated);
    stats.bad = static_cast<int>(done.bad);
    return stats;
}

std::optional<PackageStats> import_kept_metadata(UnitOfWork& db, const RfcAccount& account, const QString& package_id,
                                                 std::int64_t request_id) {
    const QString path = package_path(account.rfc, _normalize_sat_id(package_id, QStringLiteral("ID de paquete SAT")));
    QFile file(path);
    // The size is checked before reading, so an oversized file is not loaded into memory.
    if (!file.exists() || QFileInfo(path).size() > MAX_PACKAGE_BYTES || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray raw = file.readAll();
    // Bytes that do not open as a ZIP count as no usable file; failures later in the import are
    // raised instead.
    if (!ZipReader::opens(raw)) return std::nullopt;
    return import_metadata_bytes(db, account, raw, package_id, request_id);
}

std::int64_t link_archived_metadata(UnitOfWork& db, const QString& rfc_owner) {
    const QString owner = rfc_owner.trimmed().toUpper();
    try {
        db.begin();
        // The EXISTS test keeps rows without an archived CFDI out of the update; they would
        // otherwise be set to NULL again and counted as linked.
        const int linked = db.exec(
            "UPDATE sat_metadata SET cfdi_id = (SELECT c.id FROM cfdi c WHERE c.rfc_owner = sat_metadata.rfc_owner "
            "AND c.uuid = sat_metadata.uuid) WHERE rfc_owner = ? AND cfdi_id IS NULL AND EXISTS (SELECT 1 FROM cfdi c "
            "WHERE c.rfc_owner = sat_metadata.rfc_owner AND c.uuid = sat_metadata.uuid)",
            {owner});
        db.commit();
        return linked;
    } catch (...) {
        db.rollback();
        throw;
    }
}

std::int64_t apply_metadata_cancellations(UnitOfWork& db, const QString& rfc_owner) {
    const QString owner = rfc_owner.trimmed().toUpper();
    const QString now = db_timestamp_now();
    // The archived CFDI the metadata says are cancelled and the archive does not yet know as such.
    const std::string candidates =
        "FROM sat_metadata m JOIN cfdi c ON c.rfc_owner = m.rfc_owner AND c.uuid = m.uuid "
        "WHERE m.rfc_owner = ? AND m.estatus = 'CANCELADO' AND UPPER(TRIM(c.estado)) <> 'CANCELADO'";
    try {
        // The three statements share candidates, so their order matters: the history goes first,
        // while the old states can still be read, and cfdi.estado changes last, because that
        // empties candidates. One transaction keeps the three tables in step.
        db.begin();
        // previous_estado comes from cfdi_sat_status when it has a value there, otherwise from
        // cfdi. For request 7 the detail reads "Fuente: metadatos del SAT (solicitud 7);
        // FechaCancelacion=2024-01-31 10:20:30". The owner is bound last because candidates ends
        // the statement.
        const int marked = db.exec(
            "INSERT INTO cfdi_sat_status_events (cfdi_id, uuid, previous_estado, new_estado, codigo_estatus, detail, "
            "created_at) SELECT c.id, c.uuid, COALESCE((SELECT s.estado FROM cfdi_sat_status s WHERE s.cfdi_id = c.id "
            "AND s.estado <> ''), c.estado), 'Cancelado', ?, "
            "'Fuente: metadatos del SAT' || CASE WHEN m.request_id IS NULL THEN '' ELSE ' (solicitud ' || "
            "m.request_id || ')' END || CASE WHEN m.fecha_cancelacion <> '' THEN '; FechaCancelacion=' || "
            "m.fecha_cancelacion ELSE '' END, ? " +
                candidates,
            {METADATA_STATUS_SOURCE, now, owner});
        if (marked > 0) {
            // SQLite evaluates the right-hand sides before assigning, so previous_estado receives
            // the old estado. Rows already cancelled are left out and keep their change date and
            // previous state.
            db.exec(
                "UPDATE cfdi_sat_status SET previous_estado = estado, estado = 'Cancelado', status_changed_at = ? "
                "WHERE UPPER(TRIM(estado)) <> 'CANCELADO' AND cfdi_id IN (SELECT c.id " +
                    candidates + ")",
                {now, owner});
            db.exec("UPDATE cfdi SET estado = 'CANCELADO' WHERE id IN (SELECT c.id " + candidates + ")", {owner});
        }
        db.commit();
        return marked;
    } catch (...) {
        db.rollback();
        throw;
    }
}

}  // namespace quillan::sat
