#pragma once
// The "Estado ante el SAT" page: counters of the working RFC's download requests and CFDI status checks,
// the latest status rows and the requests; and the batch of status checks (CfdiStatusWorker), started by
// its timers (60 s after the window opens, then every 15 min), by "Validar 100 CFDI ahora" and by the
// Comprobantes page's entry (through ShellHooks::start_cfdi_status_monitor).
//
// Threads: every member runs on the GUI thread. The batch runs on a thread from the window's Workers (no
// parent); the window's shutdown asks it to stop before its next CFDI.
#include <QPointer>
#include <QString>
#include <QThread>
#include <QWidget>
#include <optional>
#include <vector>

#include "status/cfdi_status.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableView;
class QTimer;

namespace quillan {

class Card;
class CellTableModel;
class Shell;

inline const QString MONITOR_PAGE_TITLE = QStringLiteral("Estado ante el SAT");
inline constexpr int MONITOR_FIRST_BATCH_MS = 60000;
inline constexpr int MONITOR_BATCH_EVERY_MS = 900000;

// The alert for the changes that ended in "CANCELADO": the count, then at most ten UUIDs one per line and
// "… y {rest} más" for the others. Nothing when no change was a cancellation.
[[nodiscard]] std::optional<QString> cancellation_alert(const std::vector<status::StatusChange>& changes);

class MonitorPage : public QWidget {
    Q_OBJECT
public:
    explicit MonitorPage(Shell& shell, QWidget* parent = nullptr);
    ~MonitorPage() override;

    void build_monitor();
    void refresh_monitor();
    void maybe_cfdi_status_monitor();
    void start_cfdi_status_monitor(bool force = false, int limit = status::BATCH_LIMIT);

    void on_cfdi_status_progress(int index, int total, const QString& uuid);
    void on_cfdi_status_finished(const status::BatchStats& statistics);
    void on_cfdi_status_failed(const QString& text);
    void _cleanup_cfdi_status_worker();

    // Batch state: the flag goes back to false only when the batch's thread has ended.
    bool cfdi_status_worker_running = false;
    QPointer<QThread> cfdi_status_thread;
    QPointer<QObject> cfdi_status_worker;
    // Tests: applied to every batch's options (pause, timeout).
    std::function<void(status::BatchOptions&)> adjust_batch;

    Card* requests_card = nullptr;
    Card* in_process_card = nullptr;
    Card* done_card = nullptr;
    Card* errors_card = nullptr;
    Card* local_card = nullptr;
    Card* vigentes_card = nullptr;
    Card* cancelados_card = nullptr;
    Card* pending_card = nullptr;
    Card* failures_card = nullptr;
    QLabel* progress_label = nullptr;
    QPushButton* validate_button = nullptr;
    QTableView* status_table = nullptr;
    CellTableModel* status_model = nullptr;
    QCheckBox* only_pending_check = nullptr;
    QPushButton* refresh_button = nullptr;
    QTableView* requests_table = nullptr;
    CellTableModel* requests_model = nullptr;
    QTimer* first_timer = nullptr;
    QTimer* batch_timer = nullptr;

signals:
    // After the end of a batch's thread has been handled (tests wait for it).
    void batch_ended();

private:
    Shell& shell_;
};

}  // namespace quillan
