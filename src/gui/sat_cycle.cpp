/*
 * Runs the SAT work from the GUI thread and turns its outcomes into status signals, toasts and
 * boxes. A cycle gives the daily synchronisation its turn, records the statuses of the open
 * requests and hands the review to a worker, whose finished or fatal_error signal ends it.
 * running_ spans those two moments, and the snapshot taken at the start is what the end compares
 * against to announce finished downloads. Quick downloads run apart from the cycle as a task, and
 * one that returns a result schedules a cycle to follow up.
 */
#include "gui/sat_cycle.h"

#include <QThread>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/page_registry.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/slot_guard.h"
#include "gui/worker_thread.h"
#include "sat/monitor.h"
#include "sat/sync.h"
#include "security/accounts.h"

namespace quillan {

namespace {

// Swallows a failure of the log itself. Callers are already handling an error: in auto_cycle a
// second exception would leave the catch block and skip the review of the open requests.
void log_quietly(const QString& kind, const QString& message, const QString& level) {
    try {
        log_event(kind, message, level);
    } catch (...) {
    }
}

// Quick download items cross from the task thread as plain maps.
QVariantList items_payload(const std::vector<sat::QuickDownloadItem>& items) {
    QVariantList list;
    for (const sat::QuickDownloadItem& item : items) {
        // The keys must match the ones items_from reads: a misspelt key raises no error there, it
        // just yields an empty string, false or 0.
        list.push_back(QVariantMap{{QStringLiteral("direction"), item.direction},
                                   {QStringLiteral("created"), item.created},
                                   {QStringLiteral("refused"), item.refused},
                                   {QStringLiteral("id"), QVariant::fromValue(static_cast<qint64>(item.snapshot.id))},
                                   {QStringLiteral("status"), item.snapshot.status},
                                   {QStringLiteral("sat_request_id"), item.snapshot.sat_request_id},
                                   {QStringLiteral("sat_message"), item.snapshot.sat_message}});
    }
    return list;
}

// The inverse of items_payload, run on the GUI thread. The direction travels once and is written
// to both the item and its snapshot; snapshot fields the map doesn't carry stay as default
// construction leaves them.
std::vector<sat::QuickDownloadItem> items_from(const QVariant& payload) {
    std::vector<sat::QuickDownloadItem> items;
    for (const QVariant& entry : payload.toList()) {
        const QVariantMap map = entry.toMap();
        sat::QuickDownloadItem item;
        item.direction = map.value(QStringLiteral("direction")).toString();
        item.created = map.value(QStringLiteral("created")).toBool();
        item.refused = map.value(QStringLiteral("refused")).toBool();
        item.snapshot.id = map.value(QStringLiteral("id")).toLongLong();
        item.snapshot.status = map.value(QStringLiteral("status")).toString();
        item.snapshot.sat_request_id = map.value(QStringLiteral("sat_request_id")).toString();
        item.snapshot.sat_message = map.value(QStringLiteral("sat_message")).toString();
        item.snapshot.direction = item.direction;
        items.push_back(item);
    }
    return items;
}

// The window never keeps a read open across events: it would hide what the worker writes.
void end_read(UnitOfWork& db) noexcept {
    // The rollback also drops uncommitted writes on this connection, so call this only where
    // nothing but reads is pending.
    try {
        if (db.in_transaction()) db.rollback();
    } catch (...) {
    }
}

}  // namespace

SatCycle::SatCycle(Shell& shell, QObject* parent) : QObject(parent), shell_(shell) {}

// The repeating timer counts from this call too, so its first tick comes 175 s after the 5 s shot.
// Call this once: a second call would add another repeating timer.
void SatCycle::start_timers() {
    QTimer::singleShot(5000, this, &SatCycle::auto_cycle);
    auto* cycle = new QTimer(this);
    connect(cycle, &QTimer::timeout, this, &SatCycle::auto_cycle);
    cycle->start(180000);
}

void SatCycle::auto_cycle() {
    guard_slot(shell_, QStringLiteral("Revisión automática del SAT"), false, [&] {
        // A failed synchronisation must not cost the review below. maybe_auto_sync guards its own
        // body; this takes whatever still gets out.
        try {
            maybe_auto_sync();
        } catch (const std::exception& e) {
            log_quietly(QStringLiteral("SAT_SYNC"), error_kind(e) + QStringLiteral(": ") + error_message(e),
                        QStringLiteral("ERROR"));
        }
        // Cycles never overlap: a long one absorbs the ticks that fall inside it.
        if (running_) return;
        const std::int64_t rfc_id = shell_.working_rfc_id();
        if (rfc_id <= 0) return;

        UnitOfWork& db = shell_.window_db();
        // Taken before the worker starts, or a status it had already changed would be recorded as
        // the old one. Requests whose status is outside COVERING are left out, so finished_since
        // never receives them as open.
        snapshot_.clear();
        try {
            for (const sat::DownloadRequest& row : sat::account_requests(db, rfc_id)) {
                if (sat::COVERING.contains(row.status)) snapshot_[row.id] = row.status;
            }
            end_read(db);  // no read stays open on the window's connection while the worker writes
        } catch (...) {
            end_read(db);
            throw;
        }

        // Set only after the read, so a read that throws leaves the next tick free to start a
        // cycle.
        running_ = true;
        emit status_changed(QStringLiteral("↻ Revisando el SAT…"), QStringLiteral("#1d4ed8"));
        emit running_changed(true);

        auto* worker = new sat::SatMonitorWorker({rfc_id}, sat::MONITOR_MAX_REQUESTS);
        // Connected before the thread starts: a worker that ended unheard would leave running_
        // true and block later cycles.
        connect(worker, &sat::SatMonitorWorker::progress, this, &SatCycle::worker_progress);
        connect(worker, &sat::SatMonitorWorker::finished, this, &SatCycle::worker_finished);
        connect(worker, &sat::SatMonitorWorker::fatal_error, this, &SatCycle::worker_failed);
        thread_ = shell_.workers().start(worker, &sat::SatMonitorWorker::run, QStringLiteral("ciclo SAT"));
    });
}

void SatCycle::manual_refresh() {
    // auto_cycle would return without a word here, which is right for a timer but not for a click.
    if (running_) {
        shell_.toast(QStringLiteral("Ya se está revisando el SAT en segundo plano. Puede seguir trabajando."));
        return;
    }
    auto_cycle();
}

void SatCycle::worker_progress(qint64 request_id, const QString& /*text*/) {
    emit status_changed(QStringLiteral("↻ Revisando solicitud %1…").arg(request_id), QStringLiteral("#1d4ed8"));
}

void SatCycle::worker_finished(int /*reviewed*/, int /*ok*/, int /*errors*/) {
    // Cleared before the signals go out, so a slot that asks running() gets the new state.
    running_ = false;
    // A read left open since before the worker's writes would still show the old statuses to the
    // queries below.
    end_read(shell_.window_db());
    const QDateTime now = Clock::now_local();
    shell_.set_last_sat_cycle(now);
    emit status_changed(QStringLiteral("✓ Revisado a las %1").arg(now.toString(QStringLiteral("HH:mm"))),
                        QStringLiteral("#15803d"));
    emit running_changed(false);
    // The cycle already counts as completed here, so trouble with the notice or the refresh is
    // logged without turning the status red.
    try {
        notify_finished_downloads();
        shell_.refresh_all();
    } catch (const std::exception& e) {
        log_quietly(
            QStringLiteral("SAT_MONITOR"),
            QStringLiteral("Error refrescando UI después del worker: %1: %2").arg(error_kind(e), error_message(e)),
            QStringLiteral("ERROR"));
    }
}

// Leaves the last cycle time alone, since no cycle was completed. The retry needs no timer of its
// own: the 3 min in the text are the 180000 ms of start_timers.
void SatCycle::worker_failed(const QString& text) {
    running_ = false;
    log_quietly(QStringLiteral("SAT_MONITOR"), QStringLiteral("Worker SAT: ") + text, QStringLiteral("ERROR"));
    emit status_changed(QStringLiteral("No se pudo revisar; se reintentará en 3 min"), QStringLiteral("#b91c1c"));
    emit running_changed(false);
    try {
        shell_.refresh_all();
    } catch (...) {
    }
}

void SatCycle::notify_finished_downloads() {
    // Nothing was open when the cycle started, so nothing can have finished and the query is
    // spared.
    if (snapshot_.empty()) return;
    const auto finished =
        sat::finished_since(snapshot_, sat::account_requests(shell_.window_db(), shell_.working_rfc_id()));
    const std::optional<QString> text = sat::finished_downloads_text(finished);
    if (!text) return;
    shell_.toast(
        *text, QStringLiteral("Ver comprobantes"), [this] { shell_.open_page(PageId::Comprobantes); }, 12000,
        QStringLiteral("ok"));
    QWidget* window = shell_.window_widget();
    // A toast is drawn inside the window, so a hidden window needs the tray balloon as well. A
    // minimised window still counts as visible to Qt and gets none.
    if (window != nullptr && !window->isVisible()) shell_.tray_message(QStringLiteral("CFDI Quillan PRO"), *text, 8000);
}

// ---- daily synchronisation ----

void SatCycle::maybe_auto_sync() {
    guard_slot(shell_, QStringLiteral("Sincronización automática"), false, [&] {
        const auto account = shell_.current_rfc_account();
        if (!account) return;
        auto settings = config::settings();
        if (!sat::sync_enabled(*settings, account->rfc)) return;
        const std::optional<sat::DailySyncPlan> plan = sat::plan_daily_sync(*settings, account->rfc, Clock::today());
        if (!plan) return;
        // An e.firma that cannot sign stores nothing, so the next cycle tries again.
        if (!shell_.efirma_ready(false)) return;
        // Stays behind all the checks above: a return before this line leaves the day unstarted,
        // and the next tick goes through the same checks again.
        sat::begin_daily_sync(*settings, account->rfc, *plan);
        start_quick_download(plan->start, plan->end, true);
    });
}

void SatCycle::start_quick_download(const QDate& from, const QDate& to, bool silent) {
    const auto account = shell_.current_rfc_account();
    // A silent call asks without interaction, so automatic work opens no e.firma dialog; a user's
    // request gets the explanation.
    if (!account || !shell_.efirma_ready(!silent)) return;
    // Copied now because the task and its callbacks run later, when the working RFC may be another
    // one. The date must be stored for the RFC whose requests were sent.
    const std::int64_t rfc_id = account->id;
    const QString rfc = account->rfc;
    const std::int64_t user_id = shell_.current_user().id;

    TaskOptions options;
    // The task can outlive this object. The pointer turns null on destruction, and the callbacks
    // then return before using it.
    QPointer<SatCycle> self(this);
    options.on_done = [self, rfc, from, to, silent](const QVariant& payload) {
        if (!self) return;
        Shell& shell = self->shell_;
        emit self->quick_download_busy(false);
        const sat::QuickDownloadOutcome outcome = sat::classify_quick_download(items_from(payload));
        // At most one message per download, the most serious first: with one direction refused and
        // the other created, only the warning appears.
        if (!outcome.failed.empty()) {
            // Also when silent: a refused synchronisation is something the user must know about.
            shell.prompts().warning(shell.window_widget(), QStringLiteral("Descarga SAT"),
                                    sat::quick_download_refusal_text(outcome.failed));
        } else if (!outcome.created.empty()) {
            shell.toast(sat::quick_download_sent_text(from, to), QString(), {}, 10000, QStringLiteral("ok"));
        } else if (!outcome.reused.empty() && !silent) {
            shell.toast(sat::QUICK_DOWNLOAD_REUSED_TEXT, QString(), {}, 7000);
        }
        // The warning box runs its own event loop, in which this object may have been destroyed,
        // so the pointer is checked again.
        if (!self) return;
        sat::store_sync_last_date(*config::settings(), rfc, to);
        // With self as context the shot is dropped if the object dies first. If a cycle is running
        // by then, auto_cycle returns and a later tick does the review.
        QTimer::singleShot(4000, self, &SatCycle::auto_cycle);
    };
    // A failed task stores no synchronisation date and schedules no cycle.
    options.on_error = [self, silent](const QString& message) {
        if (!self) return;
        emit self->quick_download_busy(false);
        if (silent) {
            log_quietly(QStringLiteral("SAT_SYNC"), message, QStringLiteral("ERROR"));
        } else {
            self->shell_.prompts().warning(self->shell_.window_widget(), QStringLiteral("Descarga SAT"),
                                           sat::explain_sat_error(message, sat::STATUS_ERROR_LOCAL));
        }
    };
    // Emitted before the task starts, so that true always precedes the false sent by the
    // callbacks.
    emit quick_download_busy(true);
    shell_.run_task(
        QStringLiteral("Enviando solicitudes al SAT"),
        [rfc_id, from, to, user_id](UnitOfWork& uow) -> QVariant {
            // Runs on the task's thread, so it captures plain values and uses the task's own unit
            // of work, not window_db().
            return items_payload(sat::quick_download(uow, rfc_id, from, to, user_id));
        },
        options);
}

void SatCycle::set_auto_sync(bool on) {
    const auto account = shell_.current_rfc_account();
    sat::set_sync_enabled(*config::settings(), account ? account->rfc : QString(), on);
    if (!on) return;
    shell_.toast(
        QStringLiteral("Sincronización automática activada. Cada día se solicitarán sus facturas nuevas al SAT."),
        QString(), {}, 6000, QStringLiteral("ok"));
    // Saves waiting for the next tick. maybe_auto_sync reads the switch again, so turning it off
    // within this second cancels the synchronisation.
    QTimer::singleShot(1000, this, &SatCycle::maybe_auto_sync);
}

}  // namespace quillan
