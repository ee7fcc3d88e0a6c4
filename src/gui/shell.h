#pragma once
// What a page may ask of the main window. Main implements it; page tests can implement it with a small
// fake and build one page without the whole window.
#include <QDate>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "gui/page_registry.h"
#include "gui/task_runner.h"

class QComboBox;
class QDateTime;
class QTableView;
class QWidget;

namespace quillan {

class Prompts;
class SatCycle;
class Workers;
class UnitOfWork;
struct RfcAccount;
struct User;

// Jobs a later subsystem plugs into the window from its page builder (each stays empty until then).
struct ShellHooks {
    // After every refresh_rfcs (e.g. loading the working RFC's synchronisation switch).
    std::vector<std::function<void()>> after_refresh_rfcs;
    // 8000 ms after start and 3000 ms after every change of the working RFC: the XML store layout check.
    std::function<void()> xml_layout_check;
    // 1200 ms after the window opens on a first run.
    std::function<void()> offer_first_download;
    // The sidebar's "📂  Abrir almacén XML"; without it the working RFC's store folder is opened.
    std::function<void()> open_xml_store;
    // The tray's "Crear respaldo local ahora".
    std::function<void()> backup_now;
    // Starts the SAT status check of the working RFC's CFDI (forced: also those checked recently; at most
    // `limit` CFDI), as the status page's "Validar 100 CFDI ahora" does.
    std::function<void(bool force, int limit)> start_cfdi_status_monitor;
};

class Shell {
public:
    virtual ~Shell() = default;

    // A transient notice; kind is "info", "ok", "warn" or "error".
    virtual void toast(const QString& message, const QString& action_text = QString(),
                       std::function<void()> callback = {}, int ms = 6000,
                       const QString& kind = QStringLiteral("info")) = 0;
    // Opens a page by title or alias (what the user typed or a link names).
    virtual void go_module(const QString& needle) = 0;
    // Opens a page; does nothing when the page is not part of this build.
    virtual void open_page(PageId id) = 0;
    // Marks every page stale and recomputes only the visible one.
    virtual void refresh_all() = 0;
    // Starts work on its own thread (see task_runner.h); returns at once.
    virtual void run_task(const QString& title, TaskWork work, TaskOptions options = {}) = 0;

    // The working RFC: its id, its row (nothing when the account no longer exists).
    [[nodiscard]] virtual std::int64_t working_rfc_id() const = 0;
    [[nodiscard]] virtual std::optional<RfcAccount> current_rfc_account() = 0;
    // True only for the working RFC: pages refuse any other id.
    [[nodiscard]] virtual bool rfc_allowed(std::int64_t rfc_id) const = 0;
    [[nodiscard]] virtual const User& current_user() const = 0;
    // The window's own unit of work: GUI thread only.
    [[nodiscard]] virtual UnitOfWork& window_db() = 0;
    [[nodiscard]] virtual Prompts& prompts() = 0;
    // Parent for the page's dialogs.
    [[nodiscard]] virtual QWidget* window_widget() = 0;

    // A page's working-RFC combo box: refresh_rfcs keeps it at the single working RFC, disabled.
    virtual void register_rfc_combo(QComboBox* combo) = 0;
    // A column chooser under the table's key (tables named with setObjectName(key) get one automatically).
    virtual void install_column_chooser(QTableView* table, const QString& key) = 0;
    // Where every background thread starts (gui/worker_thread.h); the window's shutdown stops them.
    [[nodiscard]] virtual Workers& workers() = 0;
    // Records a completed automatic SAT cycle for the status bar.
    virtual void set_last_sat_cycle(const QDateTime& local) = 0;
    // A balloon of the tray icon; does nothing without a tray.
    virtual void tray_message(const QString& title, const QString& text, int ms = 5000) = 0;
    // The same with the warning icon (alerts such as cancelled CFDI).
    virtual void tray_warning(const QString& title, const QString& text, int ms = 10000) {
        tray_message(title, text, ms);
    }
    [[nodiscard]] virtual ShellHooks& hooks() = 0;

    // ---- the window's own actions, which pages offer as buttons too (each does nothing by default) ----
    // "+ Agregar RFC": registers an RFC with its e.firma and offers to work with it.
    virtual void add_rfc_dialog() {}
    // "Cambiar RFC": the working-RFC chooser.
    virtual void change_working_rfc() {}
    // "Renovar e.firma": choose an account, then renew its e.firma.
    virtual void edit_efirma_config() {}
    // Refills the sidebar's working-RFC card.
    virtual void update_rfc_toolbar() {}
    // The working RFC's XML store folder in the file manager.
    virtual void open_xml_store() {}
    // "Respaldar ahora": a notice, then a local backup even if one was made today.
    virtual void backup() {}
    // Ends the program as the tray's "Salir completamente" does (no close question).
    virtual void quit_completely() {}

    // ---- the SAT downloads ----
    // Whether the working RFC's e.firma can sign now; interactive: says why not and offers the renewal.
    [[nodiscard]] virtual bool efirma_ready(bool interactive = true) = 0;
    // The automatic cycle, the daily synchronisation and the quick download (gui/sat_cycle.h).
    [[nodiscard]] virtual SatCycle& sat_cycle() = 0;
};

}  // namespace quillan
