/*
 * Builds the main window and keeps its pages current. Pages live in a tab widget with a hidden tab
 * bar, and the sidebar buttons or go_module choose the one shown. Refreshing is lazy: changes put
 * pages in _dirty, and refresh_current_if_stale loads the visible one, while the rest wait until
 * they are opened. Slow work goes through run_task to a worker thread and returns to finish_task
 * on the GUI thread, which runs the continuation and refreshes. The window's own connection, db,
 * serves GUI reads; discard_cached_state rolls it back whenever others may have written.
 */
#include "gui/main_window.h"
#include "gui/xml_store_actions.h"

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "core/build_info.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/app_style.h"
#include "gui/column_chooser.h"
#include "gui/prompts.h"
#include "gui/sat_explain.h"
#include "gui/slot_guard.h"
#include "gui/toast.h"
#include "platform/desktop.h"

namespace quillan {

namespace {

// Short names accepted by go_module. Keys must be lower case, because the needle is lowered before
// the lookup; values are compared with the tab titles, so renaming a page means changing them
// here.
const std::map<QString, QString>& page_aliases() {
    static const std::map<QString, QString> aliases = {
        {QStringLiteral("acerca de"), QStringLiteral("Ayuda y soporte")},
        {QStringLiteral("ayuda"), QStringLiteral("Ayuda y soporte")},
        {QStringLiteral("auditoría"), QStringLiteral("Alertas fiscales")},
        {QStringLiteral("monitor"), QStringLiteral("Estado ante el SAT")},
        {QStringLiteral("descarga sat"), QStringLiteral("Descargar del SAT")},
        {QStringLiteral("herramientas"), QStringLiteral("Recuperar descargas")},
        {QStringLiteral("importar"), QStringLiteral("Importar XML")},
        {QStringLiteral("configuración"), QStringLiteral("Configuración y respaldos")},
        {QStringLiteral("pagos"), QStringLiteral("Pagos (PPD)")},
        {QStringLiteral("diot"), QStringLiteral("DIOT (beta)")},
    };
    return aliases;
}

void fill_rfc_combo(QComboBox* combo, const std::optional<RfcAccount>& account) {
    // Signals are blocked because clear() and addItem() change the current index, and listeners
    // would take that for a choice made by the user.
    const QSignalBlocker block(combo);
    combo->clear();
    if (account) {
        combo->addItem(account->rfc + QStringLiteral(" · ") + account->name, QVariant::fromValue(account->id));
        combo->setCurrentIndex(0);
    }
    // Disabled in both cases: the combo only displays the working RFC, which is changed through
    // the chooser.
    combo->setEnabled(false);
}

QLabel* small_label(const QString& text, const QString& style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(style);
    return label;
}

}  // namespace

Main::Main(const User& user_row, std::int64_t rfc_id) : Main(user_row, rfc_id, Options{}) {}

// The numbered steps depend on each other: the state comes before the pages, the pages before the
// sidebar, and the timers start when the widgets exist.
Main::Main(const User& user_row, std::int64_t rfc_id, Options options) : user(user_row) {
    // 1. State that everything else reads.
    db = std::make_unique<UnitOfWork>();
    selected_rfc_id = rfc_id;
    // Checked before workers and widgets are created. A constructor that throws does not run
    // ~Main, so nothing that needs workers_->stop() may exist yet.
    if (rfc_id <= 0 || !find_rfc_account(*db, rfc_id)) {
        throw ValidationError(QStringLiteral("Debe seleccionar un RFC válido antes de abrir la aplicación."));
    }
    // The scope always holds just the working RFC; set_working_rfc replaces both values together.
    scope_rfc_ids = {selected_rfc_id};
    settings = config::settings();
    workers_ = new Workers(this);
    sat_cycle_ = new SatCycle(*this, this);
    install_sat_error_explainer();

    // 2.
    setWindowTitle(build_info::APP_TITLE);
    setWindowIcon(QIcon(config::app_icon_file()));
    resize(1440, 880);
    setMinimumSize(1080, 660);
    setStyleSheet(APP_STYLE);

    // 3.
    auto* central = new QWidget(this);
    auto* central_layout = new QHBoxLayout(central);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);
    tabs = new QTabWidget(central);
    tabs->setDocumentMode(true);
    // Hidden because the sidebar does the navigating; the tab texts are still read by page_title
    // and go_module.
    tabs->tabBar()->hide();
    central_layout->addWidget(tabs, 1);
    setCentralWidget(central);
    setAcceptDrops(true);

    // 4.
    build_pages(options.pages ? *options.pages : registered_pages());
    // The store's actions (sidebar button, one-time reorganisation) belong to the running program; window
    // tests without timers install them themselves when they need them.
    if (options.timers) (void)install_xml_store_actions(*this);

    // 5.
    build_sidebar();
    // The sidebar is built after the tabs, since it needs to know the pages, but index 0 places it
    // to their left.
    central_layout->insertWidget(0, sidebar);
    build_status_bar();
    // Created late, so a toast requested while the pages are being built is dropped by the null
    // check in toast().
    toast_frame = new Toast(this);

    // 6.
    connect(tabs, &QTabWidget::currentChanged, this, &Main::on_page_changed);

    // 7.
    layout_timer_ = new QTimer(this);
    // Single shot, so that restarting it in set_working_rfc merges quick changes of RFC into one
    // check.
    layout_timer_->setSingleShot(true);
    connect(layout_timer_, &QTimer::timeout, this, [this] {
        // The hook is looked up when the timer fires, not now, so it may be installed or replaced
        // after the construction.
        if (hooks_.xml_layout_check) hooks_.xml_layout_check();
    });
    start_timers(options.timers);
    // An explicit option wins over what the system reports, so the tray can be forced on or off.
    if (options.tray.value_or(QSystemTrayIcon::isSystemTrayAvailable())) install_tray();
    install_column_choosers(tabs);
    if (options.restore_result) {
        // Copied because options is gone by the time the box opens. The delay lets the window
        // appear first instead of holding up the constructor with a modal box.
        RestoreResult result = *options.restore_result;
        QTimer::singleShot(700, this, [this, result] {
            if (result.ok) {
                prompts().information(this, QStringLiteral("Restauración de respaldo"), result.message);
            } else {
                prompts().warning(this, QStringLiteral("Restauración de respaldo"), result.message);
            }
        });
    }
    // Selects the page and its button first; refresh_all then marks the pages that have a
    // refresher stale and loads only the visible one.
    open_page(PageId::Inicio);
    refresh_all();
}

Main::~Main() {
    // Before the pages go: their workers report to them. A thread that does not stop in time is logged
    // and left to end with the process (a quick download inside a 90 s read must not keep it alive).
    workers_->stop();
}

Prompts& Main::prompts() { return Prompts::instance(); }

// Position i in tab_pages_ must always be tab i: page(), page_id() and open_page() translate
// between the two by index. Inserting, moving or removing a tab elsewhere would break that.
void Main::build_pages(const std::vector<PageEntry>& pages) {
    for (const PageEntry& page_entry : pages) {
        QWidget* widget = page_entry.build(*this);
        tabs->addTab(widget, quillan::page_title(page_entry.id));
        tab_pages_.push_back(page_entry.id);
        // A page without a refresher gets no entry, so refresh_all never marks it and
        // refresh_current_if_stale skips it.
        if (page_entry.refresh) refreshers_[page_entry.id] = page_entry.refresh;
    }
}

// Needs the finished pages, because navigation entries without a page are left out. Creates the
// labels that update_rfc_toolbar fills, hence that call at the end.
void Main::build_sidebar() {
    sidebar = new QFrame(this);
    sidebar->setObjectName(QStringLiteral("Sidebar"));
    sidebar->setFixedWidth(238);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(12, 14, 12, 12);
    layout->setSpacing(1);

    auto* brand = new QLabel(QStringLiteral("CFDI Quillan PRO"), sidebar);
    brand->setObjectName(QStringLiteral("Brand"));
    brand->setWordWrap(true);
    layout->addWidget(brand);
    layout->addSpacing(10);

    auto* rfc_card = new QFrame(sidebar);
    rfc_card->setObjectName(QStringLiteral("RfcCard"));
    auto* card_layout = new QVBoxLayout(rfc_card);
    card_layout->setContentsMargins(10, 8, 10, 8);
    card_layout->setSpacing(1);
    card_layout->addWidget(
        small_label(QStringLiteral("RFC de trabajo"), QStringLiteral("color: #94a3b8; font-size: 8pt;"), rfc_card));
    rfc_code_label = new QLabel(rfc_card);
    rfc_code_label->setObjectName(QStringLiteral("RfcCode"));
    card_layout->addWidget(rfc_code_label);
    rfc_name_label = small_label(QString(), QStringLiteral("color: #cbd5e1; font-size: 8.5pt;"), rfc_card);
    rfc_name_label->setWordWrap(true);
    card_layout->addWidget(rfc_name_label);
    change_rfc_button = new QPushButton(QStringLiteral("Cambiar RFC"), rfc_card);
    change_rfc_button->setCursor(Qt::PointingHandCursor);
    connect(change_rfc_button, &QPushButton::clicked, this, &Main::change_working_rfc);
    card_layout->addWidget(change_rfc_button, 0, Qt::AlignLeft);
    layout->addWidget(rfc_card);
    layout->addSpacing(8);

    search_edit = new QLineEdit(sidebar);
    search_edit->setPlaceholderText(QStringLiteral("Buscar UUID, RFC o nombre…"));
    search_edit->setClearButtonEnabled(true);
    connect(search_edit, &QLineEdit::returnPressed, this, &Main::global_search);
    layout->addWidget(search_edit);

    store_button = new QPushButton(QStringLiteral("📂  Abrir almacén XML"), sidebar);
    store_button->setObjectName(QStringLiteral("StoreButton"));
    store_button->setCursor(Qt::PointingHandCursor);
    store_button->setToolTip(
        QStringLiteral("Abre la carpeta donde se guardan sus XML, organizados por año, mes, emitidas y recibidas."));
    store_button->setStyleSheet(
        QStringLiteral("QPushButton#StoreButton { background: #0e7490; color: white; font-weight: bold; border: none; "
                       "border-radius: 8px; padding: 8px 10px; text-align: left; margin-top: 6px; }"
                       "QPushButton#StoreButton:hover { background: #155e75; }"));
    connect(store_button, &QPushButton::clicked, this, &Main::open_xml_store);
    layout->addWidget(store_button);

    auto* scroll = new QScrollArea(sidebar);
    scroll->setObjectName(QStringLiteral("SideScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* nav = new QWidget(scroll);
    auto* nav_layout = new QVBoxLayout(nav);
    nav_layout->setContentsMargins(0, 0, 0, 0);
    nav_layout->setSpacing(1);
    for (const NavGroup& group : NAV_ITEMS) {
        // Collected first, so that the heading of a group is added only when at least one of its
        // buttons will follow.
        std::vector<const NavItem*> items;
        for (const NavItem& item : group.items) {
            if (page(item.page) != nullptr) items.push_back(&item);
        }
        if (items.empty()) continue;  // a group whose pages are not part of this build
        if (group.label.isEmpty()) {
            nav_layout->addSpacing(6);
        } else {
            auto* label = new QLabel(group.label, nav);
            label->setObjectName(QStringLiteral("SideGroup"));
            nav_layout->addWidget(label);
        }
        for (const NavItem* item : items) {
            auto* button = new QPushButton(item->text, nav);
            button->setCheckable(true);
            button->setCursor(Qt::PointingHandCursor);
            // The sidebar's width rules, not the text: a long title is cut rather than widening the list.
            button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            // The lambda keeps the id by value, since the items vector of this pass is gone when
            // the button is clicked.
            const PageId id = item->page;
            connect(button, &QPushButton::clicked, this, [this, id] { open_page(id); });
            nav_layout->addWidget(button);
            nav_buttons[id] = button;
        }
    }
    nav_layout->addStretch(1);
    scroll->setWidget(nav);
    layout->addWidget(scroll, 1);

    layout->addWidget(small_label(QStringLiteral("Versión ") + build_info::APP_VERSION,
                                  QStringLiteral("color: #64748b; font-size: 8pt; padding-left: 10px;"), sidebar));
    // The account labels are still blank here; this fills them for the first time.
    update_rfc_toolbar();
}

void Main::build_status_bar() {
    statusBar()->setSizeGripEnabled(false);
    sat_label = new QLabel(this);
    sat_label->setStyleSheet(QStringLiteral("padding: 0 10px; color: #475569;"));
    statusBar()->addPermanentWidget(sat_label);
    update_footer();
}

// With periodic false nothing is started, neither the single shots nor the SAT and backup timers,
// so the window changes only when told to.
void Main::start_timers(bool periodic) {
    if (!periodic) return;
    auto* visuals = new QTimer(this);
    connect(visuals, &QTimer::timeout, this, &Main::refresh_visuals);
    // Every 60000 ms, that is once a minute; the e.firma check below repeats every 3600000 ms, one
    // hour, with a first run 1.5 s after the start.
    visuals->start(60000);

    auto* efirma = new QTimer(this);
    connect(efirma, &QTimer::timeout, this, &Main::check_efirma_expiry);
    efirma->start(3600000);
    QTimer::singleShot(1500, this, &Main::check_efirma_expiry);

    QTimer::singleShot(8000, this, [this] {
        if (hooks_.xml_layout_check) hooks_.xml_layout_check();
    });
    sat_cycle_->start_timers();
    start_backup_timers();
}

// ---- pages and navigation ----

QString Main::page_title(int index) const {
    // A negative index means the current tab. With no tabs currentIndex() is also -1, which the
    // range check below turns into an empty title.
    const int i = index < 0 ? tabs->currentIndex() : index;
    return i >= 0 && i < tabs->count() ? tabs->tabText(i) : QString();
}

std::optional<PageId> Main::page_id(int index) const {
    const int i = index < 0 ? tabs->currentIndex() : index;
    if (i < 0 || i >= static_cast<int>(tab_pages_.size())) return std::nullopt;
    return tab_pages_[static_cast<std::size_t>(i)];
}

// Null for a page that was not built. build_sidebar relies on this to leave out its button, so
// callers must test the result.
QWidget* Main::page(PageId id) const {
    for (std::size_t i = 0; i < tab_pages_.size(); ++i) {
        if (tab_pages_[i] == id) return tabs->widget(static_cast<int>(i));
    }
    return nullptr;
}

// Shows a page by id; an id without a tab changes nothing.
void Main::open_page(PageId id) {
    for (std::size_t i = 0; i < tab_pages_.size(); ++i) {
        if (tab_pages_[i] != id) continue;
        const int index = static_cast<int>(i);
        if (index == tabs->currentIndex()) {
            // Setting the index that is already current emits no signal, so the handler is called
            // by hand. Otherwise the button just clicked could end up unchecked and stale data
            // would stay on screen.
            on_page_changed(index);
        } else {
            tabs->setCurrentIndex(index);
        }
        return;
    }
}

// Finds a page by alias, title or part of a title, ignoring case. "Pagos" is lowered to "pagos",
// the alias gives "Pagos (PPD)", and its lower-case form matches the tab exactly. A name that
// matches nothing leaves the current page.
void Main::go_module(const QString& needle) {
    const auto& aliases = page_aliases();
    const auto alias = aliases.find(needle.toLower());
    const QString target = (alias != aliases.end() ? alias->second : needle).toLower();
    auto open = [this](int i) {
        if (i == tabs->currentIndex()) {
            on_page_changed(i);
        } else {
            tabs->setCurrentIndex(i);
        }
    };
    // Exact titles are tried over all the tabs first, so a tab that merely contains the text
    // cannot win over the right one further on.
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i).toLower() == target) return open(i);
    }
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i).toLower().contains(target)) return open(i);
    }
}

// The buttons are checkable and toggle themselves on a click; setting all of them here leaves only
// the shown page checked. A page without a button leaves them all unchecked.
void Main::on_page_changed(int index) {
    const std::optional<PageId> shown = page_id(index);
    for (auto& [id, button] : nav_buttons) button->setChecked(shown == id);
    refresh_current_if_stale();
}

// Loads the visible page if it is marked or if force is given. This is where the refreshers are
// run, and their errors stop here, so one broken page does not take down the window.
void Main::refresh_current_if_stale(bool force) {
    const std::optional<PageId> current = page_id();
    if (!current) return;
    const QString title = quillan::page_title(*current);
    auto it = refreshers_.find(*current);
    if (it == refreshers_.end() || !(force || _dirty.contains(*current))) return;
    // Unmarked before the refresher runs, so a mark set during the run is kept. It also means that
    // a failing page is not retried until something marks it again.
    _dirty.erase(*current);
    QWidget* widget = tabs->currentWidget();
    // Override cursors are stacked, so this needs the matching restore below; both catches let the
    // code reach it.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        it->second(*widget);
    } catch (const std::exception& e) {
        try {
            log_event(QStringLiteral("UI"),
                      QStringLiteral("Error refrescando %1: %2: %3").arg(title, error_kind(e), error_message(e)),
                      QStringLiteral("ERROR"));
        } catch (...) {
        }
    } catch (...) {
    }
    QApplication::restoreOverrideCursor();
}

// Wrapper for slots: it rolls back the window's connection when the body throws, then passes the
// error on to guard_slot, which gets the action's name and whether the user is waiting for an
// answer.
void Main::guarded(const QString& what, bool interactive, const std::function<void()>& body) {
    guard_slot(*this, what, interactive, [&] {
        try {
            body();
        } catch (...) {
            discard_cached_state();  // the failed read must not hide what others write next
            throw;
        }
    });
}

void Main::discard_cached_state() {
    // The window never keeps work uncommitted across events; an open transaction here is a leftover that
    // would hide what other threads wrote and hold SQLite's locks.
    try {
        // Rolls back, never commits: code that writes through db must commit before control
        // returns to the event loop or its changes are lost here.
        if (db && db->in_transaction()) db->rollback();
    } catch (...) {
    }
}

// The rollback comes first, so the account labels and the visible page are read from fresh data.
// The pages are marked before the refresh, which would otherwise skip the visible one.
void Main::refresh_all() {
    discard_cached_state();
    refresh_rfcs();
    for (const auto& [id, refresher] : refreshers_) _dirty.insert(id);
    refresh_current_if_stale();
    update_footer();
}

// Runs each minute. It marks the pages that have a refresher, but reloads at once only a live page
// in a visible window; a hidden window or another page costs no queries.
void Main::refresh_visuals() {
    try {
        for (const auto& [id, refresher] : refreshers_) _dirty.insert(id);
        // Pages whose figures change with time, not only with the data.
        static const std::set<PageId> live = {PageId::Inicio, PageId::Sat, PageId::Estado};
        const std::optional<PageId> current = page_id();
        if (isVisible() && current && live.contains(*current)) refresh_current_if_stale();
        update_footer();
    } catch (...) {
    }
}

// ---- working RFC ----

std::optional<RfcAccount> Main::current_rfc_account() {
    // Read from the database on each call, so a renamed or removed account shows at once. Callers
    // must handle nullopt, which also stands for a closed connection after shutdown.
    if (!db) return std::nullopt;
    return find_rfc_account(*db, selected_rfc_id);
}

QStringList Main::_scope_owner_names() {
    auto account = current_rfc_account();
    return account ? QStringList{account->rfc} : QStringList{};
}

ScopeFilter Main::_scope_cfdi_query() {
    const QStringList owners = _scope_owner_names();
    // Without an account the condition is "0", which is false in SQL and selects no rows. An empty
    // filter would select those of all RFCs.
    if (owners.isEmpty()) return {"0", {}};
    return {"rfc_owner IN (?)", {owners.front()}};
}

ScopeFilter Main::_scope_request_query() const { return {"rfc_id IN (?)", {selected_rfc_id}}; }

void Main::register_rfc_combo(QComboBox* combo) {
    // Kept as a QPointer, which turns null when the page deletes its combo; refresh_rfcs checks
    // for that.
    rfc_combos_.emplace_back(combo);
    fill_rfc_combo(combo, current_rfc_account());
}

// Brings what shows the working RFC up to date: the combos, the sidebar and then the hooks, which
// run last and so find the labels already changed. The id is stored as the last one used.
void Main::refresh_rfcs() {
    const auto account = current_rfc_account();
    for (const QPointer<QComboBox>& combo : rfc_combos_) {
        if (combo) fill_rfc_combo(combo, account);
    }
    update_rfc_toolbar();
    for (const auto& hook : hooks_.after_refresh_rfcs) hook();
    settings->setValue(config::key_last_rfc_id(), static_cast<qlonglong>(selected_rfc_id));
}

void Main::update_rfc_toolbar() {
    if (sidebar == nullptr) return;
    const auto account = current_rfc_account();
    rfc_code_label->setText(account ? account->rfc : QStringLiteral("SIN RFC"));
    const QString name = account ? account->name : QString();
    // Over 60 characters, the name is cut to 57 plus the ellipsis, 58 in all; a name of exactly 60
    // stays whole. The tooltip keeps the full text.
    rfc_name_label->setText(name.size() > 60 ? name.left(57) + QStringLiteral("…") : name);
    rfc_name_label->setToolTip(name);
}

// Changes the working RFC without checking the id, so callers pass that of an existing account.
// Both fields are set before the refresh, because the pages read them while loading.
void Main::set_working_rfc(std::int64_t rfc_id) {
    selected_rfc_id = rfc_id;
    scope_rfc_ids = {rfc_id};
    update_rfc_toolbar();
    refresh_all();
    // The store check of the new RFC (not after every refresh: a reorganisation walks every row).
    if (layout_timer_) layout_timer_->start(3000);
}

// ---- sidebar and status bar ----

void Main::update_footer() {
    // The status bar is built after the pages, so a call from a page builder finds no label yet.
    if (sat_label == nullptr) return;
    sat_label->setText(last_sat_cycle_ ? QStringLiteral("Última revisión SAT: ") +
                                             last_sat_cycle_->toString(QStringLiteral("HH:mm"))
                                       : QStringLiteral("Revisión SAT: pendiente"));
}

void Main::set_last_sat_cycle(const QDateTime& local) {
    // Kept in memory only, so after a restart the footer says "pendiente" until a cycle ends.
    last_sat_cycle_ = local;
    update_footer();
}

// A hook, when installed, replaces all of this. Otherwise the RFC's own folder is opened, or the
// root of the store when there is no account.
void Main::open_xml_store() {
    if (hooks_.open_xml_store) return hooks_.open_xml_store();
    const auto account = current_rfc_account();
    const QString folder = account ? QDir(config::xml_dir()).filePath(account->rfc) : config::xml_dir();
    // Created if missing, since an account without XML may have no folder to open yet.
    QDir().mkpath(folder);
    platform::open_path(folder);
}

void Main::install_column_chooser(QTableView* table, const QString& key) {
    // The namespace is required: the member has the same name, and without it the call would find
    // this method and recurse.
    quillan::install_column_chooser(table, key);
}

// ---- toast ----

void Main::toast(const QString& message, const QString& action_text, std::function<void()> callback, int ms,
                 const QString& kind) {
    if (toast_frame == nullptr) return;  // a page builder running before the toast exists
    toast_frame->show_message(message, action_text, std::move(callback), ms, kind);
}

void Main::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // The toast is a child placed by hand and not by a layout, so it has to be moved when the
    // window changes size.
    if (toast_frame && toast_frame->isVisible()) toast_frame->place();
}

// ---- tasks ----

void Main::run_task(const QString& title, TaskWork work, TaskOptions options) {
    // Disabled until finish_task, so the same action cannot be launched twice while it runs.
    for (const auto& button : options.buttons) {
        if (button) button->setEnabled(false);
    }
    statusBar()->showMessage(title + QStringLiteral("…"));
    auto* worker = new TaskWorker(std::move(work));
    // The relay belongs to the window and lives on its thread, so the worker's result reaches
    // finish_task there and the continuation may touch widgets. Options and title are copied, as
    // this call returns long before the task ends.
    auto* relay = new TaskRelay(
        [this, options, title](bool ok, const QVariant& payload) { finish_task(options, title, ok, payload); }, this);
    _tasks.emplace_back(relay);
    connect(relay, &TaskRelay::settled, this, [this, relay] {
        // Drops the settled relay together with entries whose relay was already deleted, so the
        // list does not grow with each task.
        std::erase_if(_tasks, [relay](const QPointer<TaskRelay>& r) { return r.isNull() || r == relay; });
    });
    connect(worker, &TaskWorker::finished, relay, &TaskRelay::ok);
    connect(worker, &TaskWorker::failed, relay, &TaskRelay::error);
    // The last step: once started, the worker may finish at any moment, and its signals must
    // already be connected.
    workers_->start(worker, &TaskWorker::run, QStringLiteral("tarea: ") + title);
}

// Runs once a task has settled, with the result in payload on success and the error text on
// failure. Each stage is kept apart, so a failing continuation cannot prevent the final refresh.
void Main::finish_task(const TaskOptions& options, const QString& title, bool ok, const QVariant& payload) {
    // Buttons and status bar are restored before the continuation, because that may open a modal
    // dialog and stay there for minutes.
    for (const auto& button : options.buttons) {
        if (button) button->setEnabled(true);
    }
    statusBar()->clearMessage();
    // The task wrote through another connection; ending an old read here lets the continuation see
    // those rows.
    discard_cached_state();
    try {
        if (ok) {
            if (options.on_done) options.on_done(payload);
        } else {
            const QString message = payload.toString();
            // A handler given by the caller replaces the standard warning, as in silent downloads,
            // which only write to the log.
            if (options.on_error) {
                options.on_error(message);
            } else {
                prompts().warning(this, title, task_error_message(options.sat_errors, message));
            }
        }
    } catch (const std::exception& e) {
        // The continuation failed; the window still recovers below.
        try {
            log_event(QStringLiteral("UI"),
                      QString(title + QStringLiteral(": ") + error_kind(e) + QStringLiteral(": ") + error_message(e)),
                      QStringLiteral("ERROR"));
        } catch (...) {
        }
    } catch (...) {
    }
    try {
        // Also after a failed task, since part of its work may already have been saved.
        refresh_all();
    } catch (...) {
    }
}

}  // namespace quillan
