// Main: the automatic SAT cycle, the daily synchronisation and the quick download. The cycle's
// verification runs on a SatMonitorWorker thread; everything here runs on the GUI thread and only receives
// the worker's queued signals.
#include <QCheckBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <tuple>

#include "core/clock.h"
#include "core/display.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/main_window.h"
#include "gui/pages/sat_page.h"
#include "gui/prompts.h"
#include "sat/monitor.h"
#include "sat/sync.h"

namespace quillan {

namespace {

// Null when the window has no SAT page or the widget is of another class, so each caller tests the
// result before touching labels or buttons.
SatPage* sat_page_of(const Main& window) {
    return qobject_cast<SatPage*>(window.page(SAT_PAGE_TITLE));
}

// Logging is a side job here: a log that cannot be written must not turn into a second error in a
// slot or an error handler.
void log_quietly(const QString& kind, const QString& message, const QString& level) {
    try {
        log_event(kind, message, level);
    } catch (...) {
    }
}

// Quick download items cross from the task thread as plain maps.
QVariantList items_payload(const std::vector<sat::QuickDownloadItem>& items) {
    // Only the fields listed here cross over, and items_from must read the same keys. A key
    // missing on one side arrives as an empty or zero value, without an error.
    QVariantList list;
    for (const sat::QuickDownloadItem& item : items) {
        list.push_back(
            QVariantMap{{QStringLiteral("direction"), item.direction},
                        {QStringLiteral("created"), item.created},
                        {QStringLiteral("id"), QVariant::fromValue(static_cast<qint64>(item.snapshot.id))},
                        {QStringLiteral("status"), item.snapshot.status},
                        {QStringLiteral("sat_request_id"), item.snapshot.sat_request_id},
                        {QStringLiteral("sat_message"), item.snapshot.sat_message}});
    }
    return list;
}

// Inverse of items_payload. An empty payload gives an empty vector, which on_done treats as
// nothing failed, created or reused.
std::vector<sat::QuickDownloadItem> items_from(const QVariant& payload) {
    std::vector<sat::QuickDownloadItem> items;
    for (const QVariant& entry : payload.toList()) {
        const QVariantMap map = entry.toMap();
        sat::QuickDownloadItem item;
        item.direction = map.value(QStringLiteral("direction")).toString();
        item.created = map.value(QStringLiteral("created")).toBool();
        item.snapshot.id = map.value(QStringLiteral("id")).toLongLong();
        item.snapshot.status = map.value(QStringLiteral("status")).toString();
        item.snapshot.sat_request_id = map.value(QStringLiteral("sat_request_id")).toString();
        item.snapshot.sat_message = map.value(QStringLiteral("sat_message")).toString();
        // The direction is sent once and restored in both places, since the item and its snapshot
        // each carry it.
        item.snapshot.direction = item.direction;
        items.push_back(item);
    }
    return items;
}

}  // namespace

// First cycle 5 s after the start, then one every 180000 ms, that is 3 minutes, the interval that
// the failure label promises to the user.
void Main::start_sat_timers() {
    QTimer::singleShot(5000, this, &Main::auto_cycle);
    auto* cycle = new QTimer(this);
    connect(cycle, &QTimer::timeout, this, &Main::auto_cycle);
    cycle->start(180000);
}

// One tick: it tries the daily synchronisation, then starts a worker that reviews the requests in
// scope. Progress comes back to _sat_worker_progress, and the end to either _sat_worker_finished
// or _sat_worker_failed, which release the running flag.
void Main::auto_cycle() {
    if (!db)
        return;  // shut down
    // The synchronisation has its own try, so its failure is logged and the review of existing
    // requests still goes ahead.
    try {
        maybe_auto_sync();
    } catch (const std::exception& e) {
        log_quietly(QStringLiteral("SAT_SYNC"), error_kind(e) + QStringLiteral(": ") + error_message(e),
                    QStringLiteral("ERROR"));
    }
    // Cycles never overlap: a long one absorbs the ticks that fall inside it.
    if (sat_worker_running)
        return;
    if (scope_rfc_ids.empty())
        return;

    // Photograph of the open requests before the worker touches them. _notify_finished_downloads
    // later compares it with the new states, so a request that was already outside COVERING is not
    // announced again.
    _sat_snapshot.clear();
    for (const sat::DownloadRequest& row : sat::account_requests(*db, selected_rfc_id)) {
        if (sat::COVERING.contains(row.status))
            _sat_snapshot[row.id] = row.status;
    }
    // Ends a transaction that the read above may have left open, before the worker starts writing
    // from its own thread.
    discard_cached_state();

    // Raised before the worker starts; the two end handlers lower it. If neither ran, no further
    // cycle could start.
    sat_worker_running = true;
    if (SatPage* page = sat_page_of(*this)) {
        page->set_cycle_label(QStringLiteral("↻ Revisando el SAT…"), QStringLiteral("#1d4ed8"));
        // The button stays disabled for the whole cycle, and both end handlers enable it again.
        page->refresh_now_button->setEnabled(false);
    }

    // The signals are connected before the start, so even a worker that ends at once is heard.
    auto* worker = new sat::SatMonitorWorker(scope_rfc_ids, sat::MONITOR_MAX_REQUESTS);
    connect(worker, &sat::SatMonitorWorker::progress, this, &Main::_sat_worker_progress);
    connect(worker, &sat::SatMonitorWorker::finished, this, &Main::_sat_worker_finished);
    connect(worker, &sat::SatMonitorWorker::fatal_error, this, &Main::_sat_worker_failed);
    // Cleared by itself when the thread, having finished, is deleted.
    sat_thread = workers().start(worker, &sat::SatMonitorWorker::run, QStringLiteral("ciclo SAT"));
}

// Same path as the timer, daily synchronisation included. The difference is that a click during a
// running cycle gets an answer instead of being dropped silently.
void Main::manual_sat_refresh() {
    if (sat_worker_running) {
        toast(QStringLiteral("Ya se está revisando el SAT en segundo plano. Puede seguir trabajando."));
        return;
    }
    auto_cycle();
}

void Main::_sat_worker_progress(qint64 request_id, const QString& /*text*/) {
    if (SatPage* page = sat_page_of(*this)) {
        page->set_cycle_label(QStringLiteral("↻ Revisando solicitud %1…").arg(request_id),
                              QStringLiteral("#1d4ed8"));
    }
}

// The flag is lowered before anything else, so an error while refreshing the window cannot block
// the following cycles. The counters are not used; the new states are read from the database.
void Main::_sat_worker_finished(int /*reviewed*/, int /*ok*/, int /*errors*/) {
    sat_worker_running = false;
    const QDateTime now = Clock::now_local();
    set_last_sat_cycle(now);
    // Comes before the reads below, which must see what the worker wrote and not an older view.
    discard_cached_state();
    if (SatPage* page = sat_page_of(*this)) {
        page->set_cycle_label(
            QStringLiteral("✓ Revisado a las %1").arg(now.toString(QStringLiteral("HH:mm"))),
            QStringLiteral("#15803d"));
        page->refresh_now_button->setEnabled(true);
    }
    try {
        _notify_finished_downloads();
        // Marks the pages stale without loading them all: the visible one is refreshed now and the
        // rest when they are opened.
        for (const auto& [title, refresher] : refreshers_)
            _dirty.insert(title);
        refresh_current_if_stale();
        update_footer();
    } catch (const std::exception& e) {
        log_quietly(QStringLiteral("SAT_MONITOR"),
                    QStringLiteral("Error refrescando UI después del worker: %1: %2")
                        .arg(error_kind(e), error_message(e)),
                    QStringLiteral("ERROR"));
    }
}

// Counterpart of _sat_worker_finished for a cycle that broke. It leaves the time of the last
// review as it was and announces no downloads, but refreshes the pages, since the worker may have
// saved part of its work before failing.
void Main::_sat_worker_failed(const QString& text) {
    sat_worker_running = false;
    log_quietly(QStringLiteral("SAT_MONITOR"), QStringLiteral("Worker SAT: ") + text,
                QStringLiteral("ERROR"));
    if (SatPage* page = sat_page_of(*this)) {
        page->set_cycle_label(QStringLiteral("No se pudo revisar; se reintentará en 3 min"),
                              QStringLiteral("#b91c1c"));
        page->refresh_now_button->setEnabled(true);
    }
    try {
        discard_cached_state();
        for (const auto& [title, refresher] : refreshers_)
            _dirty.insert(title);
        refresh_current_if_stale();
        update_footer();
    } catch (...) {
    }
}

// Tells the user which requests of the snapshot have finished. An empty snapshot returns before
// the database is read, and no text means there is nothing to announce.
void Main::_notify_finished_downloads() {
    if (_sat_snapshot.empty() || !db)
        return;
    const auto finished = sat::finished_since(_sat_snapshot, sat::account_requests(*db, selected_rfc_id));
    const std::optional<QString> text = sat::finished_downloads_text(finished);
    if (!text)
        return;
    toast(
        *text, QStringLiteral("Ver comprobantes"), [this] { go_module(QStringLiteral("Comprobantes")); },
        12000, QStringLiteral("ok"));
    // The toast lives inside the window, so while the window is hidden the tray repeats the
    // message.
    if (has_tray() && !isVisible())
        tray_message(QStringLiteral("CFDI Quillan PRO"), *text, 8000);
}

// ---- daily synchronisation ----

void Main::maybe_auto_sync() {
    SatPage* page = sat_page_of(*this);
    // The check box on the SAT page is the switch: without that page there is no automatic
    // synchronisation.
    if (page == nullptr || !page->sync_check->isChecked() || !db)
        return;
    const auto account = current_rfc_account();
    if (!account)
        return;
    // No plan means there is nothing to request now for this RFC. The decision rests on its stored
    // settings and today's date, so calling this every cycle is fine.
    const std::optional<sat::DailySyncPlan> plan =
        sat::plan_daily_sync(*settings, account->rfc, Clock::today());
    if (!plan)
        return;
    // An e.firma that cannot sign stores nothing, so the next cycle tries again.
    if (!_efirma_ready(false))
        return;
    // Comes after the last reason to give up and before the task starts, so the return above
    // leaves the day untouched.
    sat::begin_daily_sync(*settings, account->rfc, *plan);
    start_quick_download(plan->start, plan->end, true);
}

// Sends the download requests for a period. Given dates count only as a pair; with one of them
// missing, the period chosen on the page is used, or "mes" when there is no page. Silent calls
// show no e.firma box and log their errors.
void Main::start_quick_download(std::optional<QDate> date_from, std::optional<QDate> date_to, bool silent) {
    const auto account = current_rfc_account();
    if (!account || !_efirma_ready(!silent))
        return;
    SatPage* page = sat_page_of(*this);
    QDate from;
    QDate to;
    if (date_from && date_to) {
        from = *date_from;
        to = *date_to;
    } else {
        std::tie(from, to) = month_range(page ? page->quick_period_key() : QStringLiteral("mes"));
    }
    // Plain copies for the task, which runs on another thread and must not read the window's
    // members.
    const std::int64_t rfc_id = account->id;
    const QString rfc = account->rfc;
    const std::int64_t user_id = user.id;

    TaskOptions options;
    if (page)
        options.buttons = {page->quick_button};
    // One message at most, the most serious first: with one refused and one created request, the
    // user sees only the refusal. Reused requests are mentioned only when the user asked for the
    // download.
    options.on_done = [this, rfc, from, to, silent](const QVariant& payload) {
        const sat::QuickDownloadOutcome outcome = sat::classify_quick_download(items_from(payload));
        if (!outcome.failed.empty()) {
            // Also when silent: a refused synchronisation is something the user must know about.
            prompts().warning(this, QStringLiteral("Descarga SAT"),
                              sat::quick_download_refusal_text(outcome.failed));
        } else if (!outcome.created.empty()) {
            toast(sat::quick_download_sent_text(from, to), QString(), {}, 10000, QStringLiteral("ok"));
        } else if (!outcome.reused.empty() && !silent) {
            toast(sat::QUICK_DOWNLOAD_REUSED_TEXT, QString(), {}, 7000);
        }
        sat::store_sync_last_date(*settings, rfc, to);
        // Starts a review 4 s later, so the new requests need not wait for the next 3-minute tick.
        // If a cycle is running by then, auto_cycle returns.
        QTimer::singleShot(4000, this, &Main::auto_cycle);
    };
    // Reached when the task itself failed; refusals of single requests arrive through on_done
    // instead.
    options.on_error = [this, silent](const QString& message) {
        if (silent) {
            log_quietly(QStringLiteral("SAT_SYNC"), message, QStringLiteral("ERROR"));
        } else {
            prompts().warning(this, QStringLiteral("Descarga SAT"),
                              sat::explain_sat_error(message, sat::STATUS_ERROR_LOCAL));
        }
    };
    // The result is turned into maps inside the task, so what crosses threads is a QVariant of
    // plain values.
    run_task(
        QStringLiteral("Enviando solicitudes al SAT"),
        [rfc_id, from, to, user_id](UnitOfWork& uow) -> QVariant {
            return items_payload(sat::quick_download(uow, rfc_id, from, to, user_id));
        },
        options);
}

void Main::_toggle_auto_sync(bool on) {
    const auto account = current_rfc_account();
    // The switch is stored per RFC, so changing the working RFC can change its state.
    sat::set_sync_enabled(*settings, account ? account->rfc : QString(), on);
    if (!on)
        return;
    toast(QStringLiteral(
              "Sincronización automática activada. Cada día se solicitarán sus facturas nuevas al SAT."),
          QString(), {}, 6000, QStringLiteral("ok"));
    // Tries right after switching on instead of waiting for the next cycle; the plan and the
    // e.firma are still checked there.
    QTimer::singleShot(1000, this, &Main::maybe_auto_sync);
}

// Lets the page reload its check box from the settings; without a SAT page it does nothing.
void Main::_load_sync_setting() {
    if (SatPage* page = sat_page_of(*this))
        page->load_sync_setting();
}

}  // namespace quillan
