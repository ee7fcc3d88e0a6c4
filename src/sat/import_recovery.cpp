/*
 * Goes through the requests left in STATUS_IMPORTANDO and finishes those whose importer has
 * stopped stamping them. Each row is claimed, reloaded, imported and given its final status, in
 * that order, and then logged. An exception in one row becomes an error status on that row, and
 * the loop moves on.
 */
#include "sat/import_recovery.h"

#include <algorithm>

#include "core/clock.h"
#include "core/db.h"
#include "core/process_log.h"
#include "sat/package_import.h"
#include "sat/requests.h"

namespace quillan::sat {

namespace {

void rollback_quietly(UnitOfWork& db) {
    try {
        db.rollback();
    } catch (...) {
    }
}

// Takes the row for this process: only one of several processes that saw the same stale stamp wins.
bool claim(UnitOfWork& db, const DownloadRequest& row) {
    // The old stamp in the WHERE clause decides the winner. If two processes read the same stamp,
    // the first update replaces it and the second matches no row, so changed is 0.
    const int changed = db.exec(
        "UPDATE download_requests SET updated_at = ?, sat_message = ? WHERE id = ? AND status = ? AND "
        "updated_at = ?",
        {db_timestamp_now(), QStringLiteral("Reanudando la importación interrumpida del ZIP externo."), row.id,
         STATUS_IMPORTANDO, row.updated_at});
    // Committed before the import starts, so that other processes see the new stamp while the work
    // goes on.
    db.commit();
    return changed == 1;
}

}  // namespace

ResumedImports resume_interrupted_imports(UnitOfWork& db, const std::vector<std::int64_t>& rfc_ids,
                                          const std::function<bool()>& should_stop) {
    ResumedImports done;
    const QDateTime stale_before = Clock::now_utc().addSecs(-IMPORT_STALE_SECONDS);
    std::vector<DownloadRequest> rows = query_requests(db, "WHERE status = ? ORDER BY id", {STATUS_IMPORTANDO});
    // The rows are already copied, so the read transaction can end here. Work the caller has not
    // committed is lost too: commit it before calling.
    if (db.in_transaction()) db.rollback();
    for (DownloadRequest& row : rows) {
        if (should_stop && should_stop()) break;
        if (std::find(rfc_ids.begin(), rfc_ids.end(), row.rfc_id) == rfc_ids.end()) continue;
        if (!row.sat_request_id.startsWith(LOCAL_ID_PREFIX)) continue;
        // A stamp that cannot be parsed counts as stale, otherwise its row could never be resumed.
        const QDateTime stamped = parse_db_timestamp(row.updated_at);
        if (stamped.isValid() && stamped > stale_before) continue;  // its importer may still be at work
        try {
            if (!claim(db, row)) continue;
            // The claim changed the stamp and the message in the database, so the copy in memory
            // is out of date.
            row = load_request(db, row.id);
            const QString package_id = row.sat_request_id.mid(LOCAL_ID_PREFIX.size());
            const std::optional<PackageStats> stats =
                import_kept_package(db, load_account(db, row.rfc_id), package_id, import_heartbeat(db, row.id));
            if (stats) {
                set_request_status(db, row, STATUS_DESCARGADA, external_zip_done_message(*stats));
                ++done.resumed;
            } else {
                set_request_status(db, row, STATUS_ERROR_LOCAL,
                                   QStringLiteral("La importación del ZIP externo se interrumpió y su paquete guardado "
                                                  "ya no está o está dañado: importe el ZIP otra vez."));
                ++done.failed;
            }
            db.commit();
        } catch (const std::exception& e) {
            rollback_quietly(db);
            try {
                // Reloaded because the rollback may have undone a status already set on the copy
                // in memory. If recording the error fails as well, the row keeps its last
                // committed state.
                row = load_request(db, row.id);
                set_request_status(db, row, STATUS_ERROR_LOCAL,
                                   QStringLiteral("No fue posible importar ZIP externo: ") + kind_and_message(e));
                db.commit();
            } catch (...) {
                rollback_quietly(db);
            }
            ++done.failed;
        }
        try {
            log_event(QStringLiteral("SAT_RECUPERACION"), row.sat_message,
                      row.status == STATUS_DESCARGADA ? QStringLiteral("OK") : QStringLiteral("ERROR"), row.id);
        } catch (...) {
            // A process log that cannot be written does not undo the import.
        }
    }
    return done;
}

}  // namespace quillan::sat
