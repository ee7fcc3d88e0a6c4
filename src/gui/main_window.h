#pragma once
// Main: the application's single main window. It owns the page stack and the sidebar, the working RFC
// that scopes every page, the status bar, the toasts, the timers of the automatic work, the tray icon and
// what closing does. Pages come from the page table (gui/page_registry.h) and talk to the window through
// the Shell interface (gui/shell.h).
//
// Threads: every member runs on the GUI thread. Slow work goes through run_task or a dedicated worker;
// both get their thread from the window's Workers (gui/worker_thread.h), which the shutdown stops within a
// bounded wait.
#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/db.h"
#include "gui/page_registry.h"
#include "gui/sat_cycle.h"
#include "gui/shell.h"
#include "gui/task_runner.h"
#include "gui/worker_thread.h"
#include "security/accounts.h"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSystemTrayIcon;
class QTabWidget;
class QThread;
class QTimer;

namespace quillan {

class Toast;
class UnitOfWork;

// The outcome of a restore applied at start-up, shown 700 ms after the window opens.
struct RestoreResult {
    bool ok = false;
    QString message;
};

// Condition and values selecting the working RFC's rows ("rfc_owner IN (?)", "rfc_id IN (?)").
struct ScopeFilter {
    std::string condition;
    std::vector<SqlValue> values;
};

class Main : public QMainWindow, public Shell {
    Q_OBJECT
public:
    struct Options {
        std::optional<std::vector<PageEntry>> pages;  // default: the page table
        std::optional<bool> tray;                     // default: whether the system offers a tray
        bool timers = true;                           // the periodic jobs (tests switch them off)
        std::optional<RestoreResult> restore_result;
    };

    // Raises ValidationError when selected_rfc_id names no account.
    Main(const User& user, std::int64_t selected_rfc_id, Options options);
    Main(const User& user, std::int64_t selected_rfc_id);
    ~Main() override;

    // Tasks whose continuation has not returned yet (tests wait for none).
    [[nodiscard]] int tasks_running() const { return static_cast<int>(_tasks.size()); }
    // True once closing has shut the window down (its unit of work is gone).
    [[nodiscard]] bool is_shut_down() const { return db == nullptr; }

    // ---- Shell ----
    void toast(const QString& message, const QString& action_text = QString(), std::function<void()> callback = {},
               int ms = 6000, const QString& kind = QStringLiteral("info")) override;
    void go_module(const QString& needle) override;
    void open_page(PageId id) override;
    void refresh_all() override;
    void run_task(const QString& title, TaskWork work, TaskOptions options = {}) override;
    [[nodiscard]] std::int64_t working_rfc_id() const override { return selected_rfc_id; }
    [[nodiscard]] std::optional<RfcAccount> current_rfc_account() override;
    [[nodiscard]] bool rfc_allowed(std::int64_t rfc_id) const override { return _rfc_allowed(rfc_id); }
    [[nodiscard]] const User& current_user() const override { return user; }
    [[nodiscard]] UnitOfWork& window_db() override { return *db; }
    [[nodiscard]] Prompts& prompts() override;
    [[nodiscard]] QWidget* window_widget() override { return this; }
    void register_rfc_combo(QComboBox* combo) override;
    void install_column_chooser(QTableView* table, const QString& key) override;
    [[nodiscard]] Workers& workers() override { return *workers_; }
    void set_last_sat_cycle(const QDateTime& local) override;
    void tray_message(const QString& title, const QString& text, int ms = 5000) override;
    void tray_warning(const QString& title, const QString& text, int ms = 10000) override;
    [[nodiscard]] ShellHooks& hooks() override { return hooks_; }
    [[nodiscard]] bool efirma_ready(bool interactive = true) override { return _efirma_ready(interactive); }
    [[nodiscard]] SatCycle& sat_cycle() override { return *sat_cycle_; }

    // ---- pages and navigation ----
    // Tab text of a page; the current page when index is negative.
    [[nodiscard]] QString page_title(int index = -1) const;
    // The page at a tab index; the current page when index is negative; nothing when out of range.
    [[nodiscard]] std::optional<PageId> page_id(int index = -1) const;
    // The page's widget; null when the page is not part of this build.
    [[nodiscard]] QWidget* page(PageId id) const;
    // Runs the current page's refresher when it is stale (or always, when forced).
    void refresh_current_if_stale(bool force = false);

    // ---- working RFC ----
    void refresh_rfcs();
    void update_rfc_toolbar() override;
    void change_working_rfc() override;
    // Makes another account the working RFC and refreshes everything.
    void set_working_rfc(std::int64_t rfc_id);
    void add_rfc_dialog() override;
    void edit_efirma_config() override;
    // The daily e.firma expiry warnings, one box per account due today.
    void check_efirma_expiry();
    // Whether the working RFC can sign now; when not and interactive, says so and offers the renewal.
    bool _efirma_ready(bool interactive = true);
    [[nodiscard]] QStringList _scope_owner_names();
    [[nodiscard]] ScopeFilter _scope_cfdi_query();
    [[nodiscard]] ScopeFilter _scope_request_query() const;
    [[nodiscard]] bool _rfc_allowed(std::int64_t rfc_id) const { return rfc_id == selected_rfc_id; }

    // ---- sidebar and status bar ----
    void update_footer();
    void open_xml_store() override;
    void global_search();
    // The visuals timer's job: marks every page stale, recomputes a live page when it is shown.
    void refresh_visuals();

    // ---- tray and closing ----
    [[nodiscard]] bool has_tray() const { return tray_ != nullptr; }
    void restore_from_tray();
    void quit_completely() override;
    // Offers the first download (first run), through the downloads page's hook.
    void offer_first_download();

    // ---- automatic backup (main_backup.cpp) ----
    // The timers' trigger: a backup only when the newest one is 20 hours old.
    void maybe_auto_backup();
    // Starts a backup on its own thread unless one runs; without force only when one is due.
    void start_auto_backup(bool force);
    // "Respaldar ahora": a toast, then a forced backup.
    void backup() override;
    bool backup_running = false;

    // Widgets reachable by tests and by later parts of the window.
    QTabWidget* tabs = nullptr;  // the page stack (its tab bar hidden; the sidebar switches pages)
    QFrame* sidebar = nullptr;
    QLabel* rfc_code_label = nullptr;
    QLabel* rfc_name_label = nullptr;
    QPushButton* change_rfc_button = nullptr;
    QLineEdit* search_edit = nullptr;
    QPushButton* store_button = nullptr;
    QLabel* sat_label = nullptr;
    Toast* toast_frame = nullptr;
    std::map<PageId, QPushButton*> nav_buttons;
    QSystemTrayIcon* tray_icon() const { return tray_; }

signals:
    // Every balloon the tray shows (also when the platform cannot display it).
    void tray_message_shown(const QString& title, const QString& text);
    // A backup started by start_auto_backup ended: its path, or the error text.
    void auto_backup_done(bool ok, const QString& path_or_error);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void build_pages(const std::vector<PageEntry>& pages);
    void build_sidebar();
    void build_status_bar();
    void start_timers(bool periodic);
    void start_backup_timers();
    void install_tray();
    void on_page_changed(int index);
    void finish_task(const TaskOptions& options, const QString& title, bool ok, const QVariant& payload);
    void discard_cached_state();
    void shutdown();
    // Runs the body of a slot (timer, action, button): an error it raises is logged at ERROR and told to
    // the user (a box for what the user asked for, a notice for automatic work) instead of unwinding into
    // the event loop and ending the program.
    void guarded(const QString& what, bool interactive, const std::function<void()>& body);
    bool efirma_check_running_ = false;

    // ---- window state (GUI thread) ----
    User user;
    std::unique_ptr<UnitOfWork> db;
    std::int64_t selected_rfc_id = 0;
    bool is_admin = true;
    std::vector<std::int64_t> scope_rfc_ids;
    std::unique_ptr<QSettings> settings;
    bool _force_quit = false;
    bool _tray_notified = false;
    std::set<PageId> _dirty;
    // Tasks whose continuation has not returned yet.
    std::vector<QPointer<TaskRelay>> _tasks;

    ShellHooks hooks_;
    std::map<PageId, std::function<void(QWidget&)>> refreshers_;
    std::vector<PageId> tab_pages_;  // the page of each tab, by index
    std::vector<QPointer<QComboBox>> rfc_combos_;
    Workers* workers_ = nullptr;
    SatCycle* sat_cycle_ = nullptr;
    std::optional<QDateTime> last_sat_cycle_;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer* layout_timer_ = nullptr;
};

}  // namespace quillan
