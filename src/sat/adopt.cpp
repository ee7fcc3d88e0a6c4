/*
 * Registers a SAT request id once per account: it looks the id up, hands back the row it finds, or
 * inserts and logs a new one. The bool beside the row tells the two outcomes apart, and it is all
 * that folder_import_adopter passes on.
 */
#include "sat/adopt.h"

#include "core/db.h"
#include "core/process_log.h"
#include "sat/sat_ids.h"

namespace quillan::sat {

std::pair<DownloadRequest, bool> adopt_external_request(UnitOfWork& db, std::int64_t rfc_id,
                                                        const QString& sat_request_id, std::int64_t requested_by,
                                                        const QString& direction) {
    // The checked form serves the lookup, the new row and the log line alike.
    const QString id = _normalize_sat_id(sat_request_id, QStringLiteral("ID de solicitud SAT"));

    // Ids are plain ASCII after the check, so SQLite's lower() compares them without letter case.
    const std::optional<std::int64_t> existing = db.scalar_int(
        "SELECT id FROM download_requests WHERE rfc_id = ? AND lower(sat_request_id) = lower(?) "
        "ORDER BY id DESC LIMIT 1",
        {rfc_id, id});
    if (existing) {
        // If the row can no longer be read, control falls through and a new one is inserted.
        if (std::optional<DownloadRequest> row = find_request(db, *existing)) return {*row, false};
    }

    DownloadRequest row = insert_request_row(
        db, rfc_id, requested_by, direction, QString(), QString(), id, STATUS_RECUPERANDO,
        QStringLiteral("Solicitud externa registrada. Se verificará automáticamente cada 180 segundos."));
    log_event(QStringLiteral("SAT_RECUPERACION"),
              QStringLiteral("Solicitud externa %1 registrada para recuperación").arg(id), QStringLiteral("OK"),
              row.id);
    return {row, true};
}

std::function<bool(UnitOfWork&, std::int64_t, const QString&, std::int64_t)> folder_import_adopter() {
    // The lambda captures nothing, so it may be kept freely; the unit of work arrives with each
    // call.
    return [](UnitOfWork& db, std::int64_t rfc_id, const QString& sat_request_id, std::int64_t user_id) {
        return adopt_external_request(db, rfc_id, sat_request_id, user_id, DIRECTION_RECUPERADA).second;
    };
}

}  // namespace quillan::sat
