/*
 * Verifies the pending SAT requests of the chosen accounts one by one, in a single pass that goes
 * on when one of them fails. run_monitor_cycle() first resumes interrupted imports, then selects
 * rows and counts how verify_request() ended for each. SatMonitorWorker::run() wraps that pass for
 * a thread: it owns the unit of work, passes progress on as a signal and ends with finished or
 * fatal_error.
 */
#include "sat/monitor.h"

#include <QThread>
#include <algorithm>
#include <memory>

#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/import_recovery.h"
#include "sat/requests.h"
#include "sat/verification.h"

namespace quillan::sat {

namespace {

// Used while an error is being handled, where a second exception would end the cycle for the
// remaining requests.
void rollback_quietly(UnitOfWork& db) {
    try {
        db.rollback();
    } catch (...) {
    }
}

}  // namespace

CycleCounts run_monitor_cycle(UnitOfWork& db, const std::vector<std::int64_t>& rfc_ids, int max_requests,
                              const std::function<void(std::int64_t, const QString&)>& progress,
                              const std::function<bool()>& should_stop) {
    // External ZIP imports whose importer died are finished first, from the packages they kept.
    (void)resume_interrupted_imports(db, rfc_ids, should_stop);
    std::vector<DownloadRequest> rows;
    for (DownloadRequest& row : pending(db)) {
        // The limit counts only rows of the chosen accounts; zero or less selects none.
        if (static_cast<int>(rows.size()) >= max_requests) break;
        if (std::find(rfc_ids.begin(), rfc_ids.end(), row.rfc_id) != rfc_ids.end()) rows.push_back(std::move(row));
    }
    // pending() leaves nothing open, but a caller's leftover read would hide what others commit meanwhile.
    if (db.in_transaction()) db.rollback();

    CycleCounts counts;
    for (DownloadRequest& row : rows) {
        if (should_stop && should_stop()) break;
        if (row.sat_request_id.trimmed().isEmpty()) continue;
        // A busy request is taken out again below, so on return reviewed equals ok plus errors.
        ++counts.reviewed;
        if (progress) progress(row.id, QStringLiteral("Verificando solicitud SAT %1...").arg(row.id));
        try {
            (void)verify_request(db, row);
            ++counts.ok;
        } catch (const RequestBusy&) {
            // Someone is verifying it by hand right now; that verification records the outcome.
            --counts.reviewed;
        } catch (const std::exception& e) {
            ++counts.errors;
            rollback_quietly(db);
            try {
                log_event(QStringLiteral("SAT_MONITOR"),
                          QStringLiteral("Error verificando solicitud %1: %2").arg(row.id).arg(kind_and_message(e)),
                          QStringLiteral("ERROR"), row.id);
            } catch (...) {
                // A process log that cannot be written must not end the cycle.
            }
        }
    }
    return counts;
}

SatMonitorWorker::SatMonitorWorker(std::vector<std::int64_t> rfc_ids, int max_requests, QObject* parent)
    : QObject(parent), rfc_ids_(std::move(rfc_ids)), max_requests_(max_requests) {}

void SatMonitorWorker::run() {
    std::unique_ptr<UnitOfWork> db;
    try {
        // Built here and not in the constructor, so it is created in the thread that executes
        // run().
        db = std::make_unique<UnitOfWork>();
        const CycleCounts counts = run_monitor_cycle(
            *db, rfc_ids_, max_requests_,
            [this](std::int64_t id, const QString& text) { emit progress(static_cast<qint64>(id), text); },
            [] { return QThread::currentThread()->isInterruptionRequested(); });
        // Closed before the signal, so receivers do not run while this unit of work is open. A
        // pass cut short by an interruption also ends with finished.
        db.reset();
        emit finished(counts.reviewed, counts.ok, counts.errors);
    } catch (const std::exception& e) {
        // Taken before the rollback, which may fail as well; the first error is the one reported.
        QString text = kind_and_message(e);
        try {
            if (db) db->rollback();
            db.reset();
        } catch (...) {
        }
        emit fatal_error(text);
    } catch (...) {
        db.reset();
        emit fatal_error(QStringLiteral("Error: error desconocido"));
    }
}

}  // namespace quillan::sat
