// Main: the automatic local backup (30 s after the window opens, then hourly, when the newest backup is
// 20 hours old) and the forced one ("Respaldar ahora", the tray). The backup runs on an AutoBackupWorker
// thread; everything here runs on the GUI thread and only receives the worker's queued signals.
#include <QThread>
#include <QTimer>

#include "backup/auto_backup_worker.h"
#include "backup/local_backup.h"
#include "core/process_log.h"
#include "gui/main_window.h"
#include "gui/worker_thread.h"

namespace quillan {

namespace {

void log_quietly(const QString& message, const QString& level) {
    try {
        log_event(QStringLiteral("BACKUP_LOCAL"), message, level);
    } catch (...) {
    }
}

}  // namespace

void Main::maybe_auto_backup() { start_auto_backup(false); }

void Main::backup() {
    toast(QStringLiteral("Creando respaldo en segundo plano…"), QString(), {}, 3000);
    start_auto_backup(true);
}

void Main::start_backup_now() {
    if (hooks_.backup_now) return hooks_.backup_now();
    backup();
}

void Main::start_auto_backup(bool force) {
    if (backup_running || !db) return;
    if (!force && !backup::auto_backup_due()) return;
    backup_running = true;
    auto* worker = new backup::AutoBackupWorker();
    connect(worker, &backup::AutoBackupWorker::finished, this, [this](const QString& path) {
        backup_running = false;
        toast(QStringLiteral("Respaldo creado correctamente."), QString(), {}, 5000, QStringLiteral("ok"));
        _dirty.insert(PageId::Configuracion);
        _dirty.insert(PageId::Inicio);
        refresh_current_if_stale();
        log_quietly(QStringLiteral("Respaldo automático creado: %1").arg(path), QStringLiteral("INFO"));
        update_footer();
        emit auto_backup_done(true, path);
    });
    connect(worker, &backup::AutoBackupWorker::failed, this, [this](const QString& text) {
        backup_running = false;
        log_quietly(QStringLiteral("Error de respaldo automático: %1").arg(text), QStringLiteral("ERROR"));
        // A refusal with its own message (a data folder past the restore limits, no sealing service) says
        // what it is; only other failures point at the disk.
        const QString refused = QStringLiteral("ValidationError: ");
        toast(text.startsWith(refused)
                  ? QStringLiteral("No se pudo crear el respaldo automático: ") + text.mid(refused.size())
                  : QStringLiteral("No se pudo crear el respaldo automático. Revise el espacio en disco."),
              QString(), {}, 6000, QStringLiteral("warn"));
        emit auto_backup_done(false, text);
    });
    workers_->start(worker, &backup::AutoBackupWorker::run, QStringLiteral("auto_backup"));
}

void Main::start_backup_timers() {
    QTimer::singleShot(30000, this, &Main::maybe_auto_backup);
    auto* hourly = new QTimer(this);
    connect(hourly, &QTimer::timeout, this, &Main::maybe_auto_backup);
    hourly->start(3600000);
}

}  // namespace quillan
