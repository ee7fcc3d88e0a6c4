/*
 * Turns the outcome of create_backup() into a signal: the new path on success, a text otherwise,
 * so no exception escapes into the calling thread.
 */
#include "backup/auto_backup_worker.h"

#include "backup/local_backup.h"
#include "core/errors.h"

namespace quillan::backup {

void AutoBackupWorker::run() {
    try {
        const QString path = create_backup();
        emit finished(path);
    } catch (const std::exception& e) {
        emit failed(error_kind(e) + QStringLiteral(": ") + error_message(e));
    } catch (...) {
        emit failed(QStringLiteral("Error: error desconocido"));
    }
}

}  // namespace quillan::backup
