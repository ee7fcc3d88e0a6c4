/*
 * Runs one validate_batch call inside its own unit of work and reports through signals: progress
 * while it runs, then finished with the statistics, or failed with a text when something is
 * thrown.
 */
#include "status/status_worker.h"

#include <QThread>
#include <utility>

#include "core/db.h"
#include "core/errors.h"

namespace quillan::status {

CfdiStatusWorker::CfdiStatusWorker(QString rfc_owner, bool force, int limit, QObject* parent)
    : QObject(parent), rfc_owner_(std::move(rfc_owner)) {
    // finished carries BatchStats between threads, and a queued connection can copy only a
    // registered type.
    qRegisterMetaType<quillan::status::BatchStats>();
    options.force = force;
    options.limit = limit;
    options.max_age_hours = MAX_AGE_HOURS;
}

void CfdiStatusWorker::run() {
    try {
        UnitOfWork db;
        BatchOptions batch = options;
        batch.progress = [this](int index, int total, const QString& uuid) { emit progress(index, total, uuid); };
        batch.should_stop = [] { return QThread::currentThread()->isInterruptionRequested(); };
        const BatchStats stats = validate_batch(db, rfc_owner_, batch);
        db.rollback();
        emit finished(stats);
    } catch (const std::exception& e) {
        emit failed(error_kind(e) + QStringLiteral(": ") + error_message(e));
    } catch (...) {
        emit failed(QStringLiteral("Error: falla desconocida"));
    }
}

}  // namespace quillan::status
