/*
 * Judges from the rows already in the request table whether the same criteria may go to the SAT
 * again, and sends them when they may. send_planned is the gate: it walks the identical rows, then
 * reuses one, refuses, or creates and submits a new one. split_rejected_request passes each half
 * of a period through that gate, so a half can itself come back reused or refused.
 * import_offered_packages takes the paths a refusal listed and reads those packages from disk.
 * Nothing is remembered between calls except what the caller's unit of work stores.
 */
#include "sat/planner.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <utility>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/metadata_store.h"
#include "security/accounts.h"

namespace quillan::sat {

namespace {

// The SAT gave these rows an id: it counts them among the requests of their criteria.
bool accepted(const DownloadRequest& r) {
    const QString id = r.sat_request_id.trimmed();
    // Tested before the id, since this status counts even when the id is blank. Ids under
    // LOCAL_ID_PREFIX are excluded below because import_external_zip makes them for ZIPs brought
    // from outside, which used up no request.
    if (r.status == STATUS_ACEPTADA_SIN_ID) return true;
    return !id.isEmpty() && !id.startsWith(PACKAGE_ID_PREFIX) && !id.startsWith(LOCAL_ID_PREFIX);
}

// Still alive at the SAT, or still followed by the automatic cycle: a new identical request would get 5005.
bool live(const DownloadRequest& r) { return RECOVERABLE.contains(r.status) && !r.sat_request_id.trimmed().isEmpty(); }

// The SAT already said these criteria are spent.
bool spent(const DownloadRequest& r) { return r.sat_message.contains(QLatin1String("5002")); }

// Rows 7 and 9 give "#7, #9": these are the table's own ids, not the SAT's.
QString ids_text(const std::vector<DownloadRequest>& rows) {
    QStringList ids;
    for (const DownloadRequest& r : rows) ids << QStringLiteral("#%1").arg(r.id);
    return ids.join(QStringLiteral(", "));
}

// The package files kept for these requests (the SAT names a request's packages after its id).
QStringList kept_packages(UnitOfWork& db, std::int64_t rfc_id, const std::vector<DownloadRequest>& rows) {
    QStringList out;
    const std::optional<RfcAccount> account = find_rfc_account(db, rfc_id);
    if (!account) return out;
    const QDir folder(QDir(config::packages_dir()).filePath(account->rfc));
    for (const DownloadRequest& r : rows) {
        const QString id = r.sat_request_id.trimmed();
        // A blank id would turn the pattern into "_*.zip" and could list files of no known
        // request.
        if (id.isEmpty()) continue;
        for (const QString& name : folder.entryList({id + QStringLiteral("_*.zip")}, QDir::Files, QDir::Name)) {
            out << folder.filePath(name);
        }
    }
    return out;
}

}  // namespace

std::vector<DownloadRequest> accepted_identical(UnitOfWork& db, std::int64_t rfc_id, const QString& direction,
                                                const Day& from, const Day& to) {
    std::vector<DownloadRequest> out;
    for (DownloadRequest& r : matching_requests(db, rfc_id, direction, from, to)) {
        if (accepted(r)) out.push_back(std::move(r));
    }
    return out;
}

PlannedRequest send_planned(UnitOfWork& db, std::int64_t rfc_id, const QString& direction, const Day& from,
                            const Day& to, std::int64_t requested_by) {
    // Stands outside the try below, so its error reaches the caller instead of being recorded on a
    // row.
    check_first_day(from);
    const std::vector<DownloadRequest> identical = matching_requests(db, rfc_id, direction, from, to);
    PlannedRequest plan;
    // This loop finishes before anything is counted, so reuse wins over refusal: with #12 live and
    // #9 and #5 accepted, #12 is returned.
    for (const DownloadRequest& r : identical) {  // newest first
        if (live(r)) {
            plan.outcome = PlanOutcome::Reused;
            plan.row = r;
            plan.message = QStringLiteral(
                               "Ya existe la solicitud #%1 con los mismos criterios; se sigue esa en lugar "
                               "de enviar otra.")
                               .arg(r.id);
            return plan;
        }
    }
    std::vector<DownloadRequest> counted;
    bool limit_seen = false;
    for (const DownloadRequest& r : identical) {
        if (accepted(r)) counted.push_back(r);
        limit_seen = limit_seen || spent(r);
    }
    // One accepted row without a 5002 still lets a second request go out; two accepted rows refuse
    // it, and so does a single 5002 on any identical row, accepted or not. Either condition needs
    // at least one row, so front() has something to return.
    if (counted.size() >= 2 || limit_seen) {
        plan.outcome = PlanOutcome::Refused;
        plan.row = identical.front();
        plan.packages = kept_packages(db, rfc_id, counted);
        plan.message =
            SAME_CRITERIA_LIMIT_TEXT + QStringLiteral(
                                           "\nEstos criterios ya se solicitaron al SAT (%1); una solicitud más sería "
                                           "rechazada con 5002 y no se envió.")
                                           .arg(counted.empty() ? ids_text({identical.front()}) : ids_text(counted));
        if (!plan.packages.isEmpty()) {
            plan.message += QStringLiteral(
                                "\nPaquetes ya descargados de esas solicitudes, que puede importar de "
                                "nuevo: ") +
                            plan.packages.join(QStringLiteral(", "));
        }
        log_event(QStringLiteral("SAT_PLANIFICADOR"), plan.message, QStringLiteral("WARNING"), plan.row.id);
        return plan;
    }
    // The row exists before the submission, so a failure has an id to be recorded under.
    DownloadRequest row = create_request_row(db, rfc_id, direction, from, to, requested_by);
    try {
        plan.result = submit_request(db, row);
    } catch (const std::exception& e) {
        row = record_submission_failure(db, row.id, e);
        plan.error = kind_and_message(e);
    }
    // Also the outcome of a submission that threw: the exception stops here, and plan.error is
    // what tells the caller.
    plan.outcome = PlanOutcome::Sent;
    plan.row = row;
    return plan;
}

std::vector<PackageStats> import_offered_packages(UnitOfWork& db, std::int64_t rfc_id, const QString& direction,
                                                  const QStringList& paths) {
    const std::optional<RfcAccount> account = find_rfc_account(db, rfc_id);
    if (!account) throw ValidationError(QStringLiteral("RFC no encontrado."));
    std::vector<PackageStats> out;
    for (const QString& path : paths) {
        // Only the account's own package folder: the id is the file name, and the file is found from it again.
        const QString id = QFileInfo(path).completeBaseName();
        const std::optional<PackageStats> done = is_metadata_direction(direction)
                                                     ? import_kept_metadata(db, *account, id, 0)
                                                     : import_kept_package(db, *account, id);
        // Unusable files add nothing, so the result can be shorter than `paths` and must not be
        // matched to it by index.
        if (done) out.push_back(*done);
    }
    return out;
}

std::vector<PlannedRequest> split_rejected_request(UnitOfWork& db, DownloadRequest& row) {
    std::vector<PlannedRequest> halves;
    const QDate from = QDate::fromString(row.date_from.left(10), Qt::ISODate);
    const QDate to = QDate::fromString(row.date_to.left(10), Qt::ISODate);
    if (!from.isValid() || !to.isValid() || from >= to) {
        // The status is passed back unchanged; only the message grows.
        set_request_status(db, row, row.status,
                           row.sat_message + QStringLiteral("\nEl periodo es de un solo día y no se puede dividir "
                                                            "más; el SAT no entrega tantos resultados de una vez."));
        db.commit();
        return halves;
    }
    // 1 to 31 March: 30 days / 2 = 15, so the halves are 1–16 and 17–31. For two days the division
    // gives 0 and each half is one day. As from < to, middle falls before to and the second half
    // is never empty.
    const QDate middle = from.addDays(from.daysTo(to) / 2);
    const QString direction = row.direction;
    // Days that fell behind the SAT's lower bound since the request was sent can no longer be asked for.
    const QDate earliest = earliest_request_day();
    for (const auto& [half_from, half_to] : {std::pair{from, middle}, std::pair{middle.addDays(1), to}}) {
        // With those halves and the 20th as earliest day, the first is dropped and the second is
        // asked for as 20–31.
        if (half_to < earliest) continue;
        halves.push_back(
            send_planned(db, row.rfc_id, direction, std::max(half_from, earliest), half_to, row.requested_by));
    }
    // A plan carries a row whatever its outcome, so a reused half contributes the id of the
    // request that already existed.
    QStringList ids;
    for (const PlannedRequest& half : halves) ids << QStringLiteral("#%1").arg(half.row.id);
    // Read again after the sends, so that the text below is appended to the message as stored now,
    // not to the caller's older copy.
    row = load_request(db, row.id);
    if (ids.isEmpty()) {
        set_request_status(db, row, row.status,
                           row.sat_message + QStringLiteral("\nEl periodo ya es anterior a lo que el SAT entrega; "
                                                            "no se volvió a pedir."));
        db.commit();
        return halves;
    }
    set_request_status(
        db, row, row.status,
        row.sat_message +
            (ids.size() == 2
                 ? QStringLiteral("\nEl periodo se dividió en dos solicitudes: %1 y %2.").arg(ids[0], ids[1])
                 : QStringLiteral("\nEl periodo se dividió; la parte vigente se pidió en "
                                  "la solicitud %1.")
                       .arg(ids.join(QStringLiteral(", ")))));
    db.commit();
    // Logged after the commit, so the event never reports a split whose message was not stored.
    log_event(QStringLiteral("SAT_PLANIFICADOR"),
              QStringLiteral("Solicitud %1 excedió el tope del SAT; dividida en %2")
                  .arg(row.id)
                  .arg(ids.join(QStringLiteral(", "))),
              QStringLiteral("INFO"), row.id);
    return halves;
}

}  // namespace quillan::sat
