#pragma once
// SatCycle: the window's automatic SAT work for the working RFC. The cycle (every 180 s, first after 5 s)
// verifies open requests on a SatMonitorWorker thread; the daily synchronisation asks for the days since
// the last synchronised date; the quick download submits both directions of a period as a task. The
// downloads page drives it through these members and follows it through its signals; nothing here touches
// a page's widgets.
//
// Threads: GUI thread only. The cycle's worker thread comes from Shell::workers(); it reports back through
// queued signals.
#include <QDate>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <cstdint>
#include <map>
#include <optional>

namespace quillan {

class Shell;

class SatCycle : public QObject {
    Q_OBJECT
public:
    SatCycle(Shell& shell, QObject* parent);

    // The cycle's timers (the window's periodic jobs; tests leave them off).
    void start_timers();

    // One automatic cycle: the daily synchronisation check, then the open requests on the cycle's worker.
    // A cycle still running absorbs the call.
    void auto_cycle();
    // "↻ Revisar ahora": a cycle, unless one is already running (then a notice says so).
    void manual_refresh();
    // The daily synchronisation: once a day, when switched on for the working RFC, the days since the last
    // synchronised date.
    void maybe_auto_sync();
    // Both directions of a period in one task; silent: no notice for a reused request and errors only
    // logged (a refusal is always shown).
    void start_quick_download(const QDate& from, const QDate& to, bool silent = false);
    // The daily-synchronisation switch of the working RFC was set.
    void set_auto_sync(bool on);

    [[nodiscard]] bool running() const { return running_; }
    // The running cycle's thread; null when none (it clears itself when the finished thread is deleted).
    [[nodiscard]] QThread* thread() const { return thread_; }

signals:
    // The cycle's state in words, for the label next to the synchronisation switch.
    void status_changed(const QString& text, const QString& color);
    // A cycle started (true) or ended (false).
    void running_changed(bool running);
    // A quick download task started (true) or ended (false).
    void quick_download_busy(bool busy);

private:
    void worker_progress(qint64 request_id, const QString& text);
    void worker_finished(int reviewed, int ok, int errors);
    void worker_failed(const QString& text);
    void notify_finished_downloads();

    Shell& shell_;
    bool running_ = false;
    QPointer<QThread> thread_;
    std::map<std::int64_t, QString> snapshot_;  // request id -> status when the cycle started
};

}  // namespace quillan
