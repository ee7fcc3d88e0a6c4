// The stored status of each CFDI, its history, the choice of CFDI due for a check, the batch and the
// counters of the status page.
#include <QStringList>
#include <exception>

#include "core/clock.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "status/cfdi_status.h"

namespace quillan::status {

namespace {

QString kind_and_message(const std::exception& e) { return error_kind(e) + QStringLiteral(": ") + error_message(e); }

// read_cfdi reads these by position, so a change of order or number must be made in both. The "c."
// prefix obliges each query to alias the table `cfdi` as c.
constexpr const char* CFDI_COLUMNS =
    "c.id, c.rfc_owner, c.uuid, c.rfc_emisor, c.rfc_receptor, c.total, c.estado, c.xml_path";

// The seal and the XML total are not columns: they stay empty until read_stored_xml fills them.
StatusCfdi read_cfdi(const SQLite::Statement& q) {
    StatusCfdi c;
    c.id = col_int(q, 0);
    c.rfc_owner = col_text(q, 1);
    c.uuid = col_text(q, 2);
    c.rfc_emisor = col_text(q, 3);
    c.rfc_receptor = col_text(q, 4);
    c.total = col_text(q, 5);
    c.estado = col_text(q, 6);
    c.xml_path = col_text(q, 7);
    return c;
}

// The order is the one read_status counts on, from id at 0 to consecutive_failures at 13.
constexpr const char* STATUS_COLUMNS =
    "id, cfdi_id, rfc_owner, uuid, estado, previous_estado, codigo_estatus, es_cancelable, "
    "estatus_cancelacion, "
    "validacion_efos, checked_at, status_changed_at, last_error, consecutive_failures";

StatusRow read_status(const SQLite::Statement& q) {
    StatusRow r;
    r.id = col_int(q, 0);
    r.cfdi_id = col_int(q, 1);
    r.rfc_owner = col_text(q, 2);
    r.uuid = col_text(q, 3);
    r.estado = col_text(q, 4);
    r.previous_estado = col_text(q, 5);
    r.codigo_estatus = col_text(q, 6);
    r.es_cancelable = col_text(q, 7);
    r.estatus_cancelacion = col_text(q, 8);
    r.validacion_efos = col_text(q, 9);
    r.checked_at = col_text(q, 10);
    r.status_changed_at = col_text(q, 11);
    r.last_error = col_text(q, 12);
    r.consecutive_failures = static_cast<int>(col_int(q, 13));
    return r;
}

// A missing field and a blank one both come back empty, so callers need only one test.
QString field(const StatusAnswer& answer, const char* name) {
    const auto it = answer.find(QString::fromLatin1(name));
    return it == answer.end() ? QString() : it->second.trimmed();
}

// The CFDI's status row, created empty when it has none (inside the caller's transaction).
StatusRow status_row_for(UnitOfWork& db, const StatusCfdi& cfdi) {
    // Creating the row here lets save_status and save_error go on with a plain UPDATE by id. A
    // rollback by the caller also removes the row just inserted.
    if (std::optional<StatusRow> row = find_status(db, cfdi.id)) return *row;
    db.exec(
        "INSERT INTO cfdi_sat_status (cfdi_id, rfc_owner, uuid, codigo_estatus, estado, previous_estado, "
        "es_cancelable, estatus_cancelacion, validacion_efos, checked_at, status_changed_at, last_error, "
        "consecutive_failures) VALUES (?, ?, ?, '', '', '', '', '', '', NULL, NULL, '', 0)",
        {cfdi.id, cfdi.rfc_owner, cfdi.uuid});
    // The new row is built in memory instead of being read back; the fields not set here have
    // defaults that match the blanks, NULLs and zero inserted above.
    StatusRow row;
    row.id = db.last_insert_id();
    row.cfdi_id = cfdi.id;
    row.rfc_owner = cfdi.rfc_owner;
    row.uuid = cfdi.uuid;
    return row;
}

// Either the number or the words will do, in upper or lower case.
bool is_not_found(const QString& code) {
    const QString upper = code.toUpper();
    return upper.contains(QLatin1String("602")) || upper.contains(QLatin1String("NO ENCONTRADO"));
}

}  // namespace

std::optional<StatusRow> find_status(UnitOfWork& db, std::int64_t cfdi_id) {
    auto q = db.query(std::string("SELECT ") + STATUS_COLUMNS + " FROM cfdi_sat_status WHERE cfdi_id = ?", {cfdi_id});
    if (!q->executeStep()) return std::nullopt;
    return read_status(*q);
}

std::optional<StatusCfdi> find_cfdi(UnitOfWork& db, const QString& rfc_owner, const QString& uuid) {
    // Only the arguments are trimmed and upper-cased, not the columns, so a row matches when it is
    // stored in that form.
    auto q = db.query(std::string("SELECT ") + CFDI_COLUMNS + " FROM cfdi c WHERE c.rfc_owner = ? AND c.uuid = ?",
                      {rfc_owner.trimmed().toUpper(), uuid.trimmed().toUpper()});
    if (!q->executeStep()) return std::nullopt;
    return read_cfdi(*q);
}

std::vector<StatusEvent> status_history(UnitOfWork& db, std::int64_t cfdi_id) {
    // Oldest change first; the id settles the order of events with the same time.
    auto q = db.query(
        "SELECT previous_estado, new_estado, codigo_estatus, detail, created_at "
        "FROM cfdi_sat_status_events WHERE cfdi_id = ? ORDER BY created_at, id",
        {cfdi_id});
    std::vector<StatusEvent> out;
    while (q->executeStep()) {
        out.push_back({col_text(*q, 0), col_text(*q, 1), col_text(*q, 2), col_text(*q, 3), col_text(*q, 4)});
    }
    return out;
}

// Turns one answer into the new state of the row by comparing it with the stored estado. Errors
// are raised again after the rollback, and validate_batch then records them with save_error, which
// opens a transaction of its own.
SaveResult save_status(UnitOfWork& db, const StatusCfdi& cfdi, const StatusAnswer& answer) {
    // The status row, the history row and the CFDI's own estado change together or not at all.
    try {
        db.begin();
        StatusRow row = status_row_for(db, cfdi);
        const QString now = db_timestamp_now();
        const QString code = field(answer, "CodigoEstatus");
        // Taken before the row is altered, as it serves the comparison, the fallback and the
        // history row.
        const QString old_estado = row.estado.trimmed();
        QString new_estado = field(answer, "Estado");
        // A CFDI the SAT does not know says nothing about its status: only the code and the time are kept.
        const bool not_found = code.startsWith(QLatin1Char('N'), Qt::CaseInsensitive) && is_not_found(code);
        // An answer without Estado never erases a status already known.
        if (not_found || new_estado.isEmpty()) new_estado = old_estado;
        // A first answer is not a change: from empty to "Vigente" no event is written. Nor is a
        // difference of case or outer spaces, such as "Vigente" against "VIGENTE". From "Vigente"
        // to "Cancelado" it is true. When the old estado was kept above, both sides are equal and
        // it is false.
        const bool changed = !old_estado.isEmpty() && !new_estado.isEmpty() &&
                             normalized_estado(old_estado) != normalized_estado(new_estado);
        // Without a change, the estado before the last recorded change stays in place.
        if (changed) row.previous_estado = old_estado;
        // For a CFDI not found, the three details of the last useful answer are kept. An answer
        // that merely lacks Estado does replace them.
        if (!not_found) {
            row.es_cancelable = field(answer, "EsCancelable");
            row.estatus_cancelacion = field(answer, "EstatusCancelacion");
            row.validacion_efos = field(answer, "ValidacionEFOS");
        }
        row.estado = new_estado;
        row.codigo_estatus = code;
        row.checked_at = now;
        // Any recorded answer, "not found" included, ends a run of failures.
        row.last_error.clear();
        row.consecutive_failures = 0;
        if (changed) row.status_changed_at = now;
        // A change time that is still empty is bound as NULL, the value the row was created with,
        // and not as an empty text.
        db.exec(
            "UPDATE cfdi_sat_status SET estado = ?, previous_estado = ?, codigo_estatus = ?, es_cancelable = "
            "?, "
            "estatus_cancelacion = ?, validacion_efos = ?, checked_at = ?, status_changed_at = ?, last_error "
            "= '', "
            "consecutive_failures = 0 WHERE id = ?",
            {row.estado, row.previous_estado, row.codigo_estatus, row.es_cancelable, row.estatus_cancelacion,
             row.validacion_efos, row.checked_at,
             row.status_changed_at.isEmpty() ? SqlValue(nullptr) : SqlValue(row.status_changed_at), row.id});
        // The event takes the same time as status_changed_at, so the history and the row agree.
        if (changed) {
            db.exec(
                "INSERT INTO cfdi_sat_status_events (cfdi_id, uuid, previous_estado, new_estado, "
                "codigo_estatus, "
                "detail, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {cfdi.id, cfdi.uuid, old_estado, new_estado, code,
                 QStringLiteral("Cancelable=%1; EstatusCancelacion=%2; EFOS=%3")
                     .arg(row.es_cancelable, row.estatus_cancelacion, row.validacion_efos),
                 now});
        }
        // Tested on the estado and not on `changed`, because a first answer of "Cancelado" must
        // also mark the CFDI. Only cancellation is copied: "Vigente" never overwrites
        // `cfdi.estado`. The WHERE clause spares a write when the CFDI is already marked.
        if (normalized_estado(new_estado) == QLatin1String("CANCELADO")) {
            db.exec("UPDATE cfdi SET estado = 'CANCELADO' WHERE id = ? AND UPPER(TRIM(estado)) <> 'CANCELADO'",
                    {cfdi.id});
        }
        db.commit();
        // The message shows the estado now stored, which after a "not found" answer is the earlier
        // one beside the new code.
        const QString shown = row.estado.isEmpty() ? QStringLiteral("SIN ESTADO") : row.estado;
        const QString shown_code = code.isEmpty() ? QStringLiteral("sin código") : code;
        return {row, changed, QStringLiteral("SAT=%1 · %2").arg(shown, shown_code)};
    } catch (...) {
        db.rollback();
        throw;
    }
}

// A first failure also creates the status row, with an empty estado. From then on the CFDI is no
// longer among those never checked, and due_cfdis picks it by age.
StatusRow save_error(UnitOfWork& db, const StatusCfdi& cfdi, const std::exception& error) {
    try {
        db.begin();
        StatusRow row = status_row_for(db, cfdi);
        // The time of the attempt is stored even though it failed. The CFDI therefore waits
        // max_age_hours like the others instead of coming back in the next batch and taking the
        // place of older ones.
        row.checked_at = db_timestamp_now();
        row.last_error = kind_and_message(error);
        // Grows by one for each failure in a row, 2 becoming 3, until save_status sets it back to
        // 0.
        row.consecutive_failures += 1;
        db.exec(
            "UPDATE cfdi_sat_status SET checked_at = ?, last_error = ?, consecutive_failures = ? WHERE id = "
            "?",
            {row.checked_at, row.last_error, row.consecutive_failures, row.id});
        db.commit();
        return row;
    } catch (...) {
        db.rollback();
        throw;
    }
}

// Two queries share one limit: with a limit of 100 and 30 CFDI never checked, the second may
// return up to 70. The sets cannot overlap, since the first requires that no status row exists and
// the second starts from one.
std::vector<StatusCfdi> due_cfdis(UnitOfWork& db, const QString& rfc_owner, int max_age_hours, int limit) {
    std::vector<StatusCfdi> out;
    // Needed because SQLite takes a negative LIMIT as no limit at all.
    if (limit <= 0) return out;
    auto fresh = db.query(std::string("SELECT ") + CFDI_COLUMNS +
                              " FROM cfdi c WHERE c.rfc_owner = ? AND NOT EXISTS "
                              "(SELECT 1 FROM cfdi_sat_status s WHERE s.cfdi_id = c.id) "
                              "ORDER BY c.imported_at DESC, c.id DESC LIMIT ?",
                          {rfc_owner, limit});
    while (fresh->executeStep()) out.push_back(read_cfdi(*fresh));
    // Ends the first statement before the second query begins.
    fresh.reset();
    if (static_cast<int>(out.size()) >= limit) return out;
    // 12 hours become 43200 seconds. The cast comes before the product so that a very large number
    // of hours does not overflow an int. An age of 0 puts the cutoff at the present, which makes
    // every row checked until now due.
    const QString cutoff = db_timestamp(Clock::now_utc().addSecs(-static_cast<qint64>(max_age_hours) * 3600));
    auto due = db.query(std::string("SELECT ") + CFDI_COLUMNS +
                            " FROM cfdi_sat_status s JOIN cfdi c ON c.id = s.cfdi_id "
                            "WHERE s.rfc_owner = ? AND (s.checked_at IS NULL OR s.checked_at <= ?) "
                            "ORDER BY s.checked_at ASC, s.id ASC LIMIT ?",
                        {rfc_owner, cutoff, limit - static_cast<int>(out.size())});
    while (due->executeStep()) out.push_back(read_cfdi(*due));
    return out;
}

// Takes the CFDI one by one through read_stored_xml, query_cfdi_status and save_status; an
// exception in any of them leads to save_error and the loop goes on. The function blocks for the
// whole batch, pauses included.
BatchStats validate_batch(UnitOfWork& db, const QString& rfc_owner, const BatchOptions& options) {
    BatchStats stats;
    // Forcing only removes the age condition. The limit still holds, so a forced batch need not
    // cover all the owner's CFDI.
    std::vector<StatusCfdi> items = due_cfdis(db, rfc_owner, options.force ? 0 : options.max_age_hours, options.limit);
    // The items are already copied into memory and outlive the rollback. The caller must not
    // arrive with uncommitted writes in this unit of work, as they would be lost.
    db.rollback();  // the selection's read ends here; each CFDI is its own transaction
    const int total = static_cast<int>(items.size());
    for (int i = 0; i < total; ++i) {
        // Asked only between CFDI: a query under way runs to its end or its timeout. Those not
        // reached have nothing recorded and remain due.
        if (options.should_stop && options.should_stop()) break;
        StatusCfdi& cfdi = items[static_cast<std::size_t>(i)];
        try {
            read_stored_xml(cfdi);
            const StatusAnswer answer = query_cfdi_status(cfdi, options.timeout);
            const SaveResult saved = save_status(db, cfdi, answer);
            // Counts recorded answers, not attempts; failed queries go to `errors`.
            ++stats.checked;
            // The counts use the stored row and not the answer. A CFDI stored as "Vigente" that
            // the SAT now does not find adds one to both `vigentes` and `not_found`.
            const QString estado = normalized_estado(saved.row.estado);
            if (estado == QLatin1String("VIGENTE")) ++stats.vigentes;
            if (estado == QLatin1String("CANCELADO")) ++stats.cancelados;
            if (is_not_found(saved.row.codigo_estatus)) ++stats.not_found;
            if (saved.changed) {
                stats.changes.push_back({cfdi.uuid, saved.row.previous_estado, saved.row.estado,
                                         saved.row.es_cancelable, saved.row.estatus_cancelacion,
                                         saved.row.validacion_efos});
            }
            log_event(LOG_KIND, QString(cfdi.uuid + QStringLiteral(": ") + saved.message), QStringLiteral("OK"));
        } catch (const std::exception& e) {
            // Being inside the handler, an exception from here leaves the function, and the counts
            // gathered so far are not returned.
            save_error(db, cfdi, e);  // a failure here ends the batch
            ++stats.errors;
            log_event(LOG_KIND, QString(cfdi.uuid + QStringLiteral(": ") + kind_and_message(e)),
                      QStringLiteral("ERROR"));
        }
        // Reported after failures as well, so the index reaches the total unless the batch is
        // stopped or an exception ends it.
        if (options.progress) options.progress(i + 1, total, cfdi.uuid);
        // No pause follows the last one: 100 CFDI at 100 ms wait 9.9 seconds in all.
        if (i + 1 < total && options.pause.count() > 0) sleep_for(options.pause);
    }
    return stats;
}

ordered_json to_json(const BatchStats& stats) {
    // Starts as an array so that a batch without changes gives [] and not null.
    ordered_json changes = ordered_json::array();
    for (const StatusChange& c : stats.changes) {
        changes.push_back({{"uuid", c.uuid.toStdString()},
                           {"from", c.from.toStdString()},
                           {"to", c.to.toStdString()},
                           {"cancelable", c.cancelable.toStdString()},
                           {"cancellation_status", c.cancellation_status.toStdString()},
                           {"efos", c.efos.toStdString()}});
    }
    return {{"checked", stats.checked},     {"vigentes", stats.vigentes}, {"cancelados", stats.cancelados},
            {"not_found", stats.not_found}, {"errors", stats.errors},     {"changes", changes}};
}

StatusCounters status_counters(UnitOfWork& db, const QString& rfc_owner) {
    StatusCounters c;
    // Together with `rows` this feeds pending(). A failed check creates a status row too, so its
    // CFDI no longer counts as pending.
    c.cfdi = db.scalar_int("SELECT COUNT(*) FROM cfdi WHERE rfc_owner = ?", {rfc_owner}).value_or(0);
    // Grouped over the covering index (owner, estado): a few groups, no status row read; the failed ones
    // through their partial index.
    c.failures =
        db.scalar_int("SELECT COUNT(*) FROM cfdi_sat_status WHERE rfc_owner = ? AND last_error <> ''", {rfc_owner})
            .value_or(0);
    auto q = db.query("SELECT estado, COUNT(*) FROM cfdi_sat_status WHERE rfc_owner = ? GROUP BY estado", {rfc_owner});
    while (q->executeStep()) {
        // SQL groups by the exact text, so "Vigente" and "VIGENTE" can arrive as two groups;
        // normalizing and adding brings them together. Rows with an empty or different estado
        // count only in `rows`.
        const QString estado = normalized_estado(col_text(*q, 0));
        const std::int64_t n = col_int(*q, 1);
        c.rows += n;
        if (estado == QLatin1String("VIGENTE")) c.vigentes += n;
        if (estado == QLatin1String("CANCELADO")) c.cancelados += n;
    }
    return c;
}

std::vector<StatusRow> latest_status_rows(UnitOfWork& db, const QString& rfc_owner, int limit) {
    // SQLite places NULL last in descending order, so rows without a check time come at the end;
    // the id decides between equal times.
    auto q = db.query(std::string("SELECT ") + STATUS_COLUMNS +
                          " FROM cfdi_sat_status WHERE rfc_owner = ? ORDER BY checked_at DESC, id DESC LIMIT ?",
                      {rfc_owner, limit});
    std::vector<StatusRow> out;
    while (q->executeStep()) out.push_back(read_status(*q));
    return out;
}

}  // namespace quillan::status
