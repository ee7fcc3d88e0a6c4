/*
 * Shows the start page for the working RFC and a chosen month: totals, matters needing attention,
 * two charts and the latest CFDI. A refresh takes the account and month from the window, has
 * home_shown gather everything from the database, certificate and backups into one HomeShown, and
 * hands that to apply, which fills the widgets. The month selector's date is the single state
 * behind the period: the buttons only move it, and its change signal starts the refresh. The
 * constructor builds the blocks with placeholder values and loads nothing itself.
 */
#include "gui/pages/home_page.h"

#include <QAbstractItemView>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include "backup/local_backup.h"
#include "core/clock.h"
#include "core/display.h"
#include "core/errors.h"
#include "gui/dialogs/edit_efirma_dialog.h"
#include "gui/pages/browse_table.h"
#include "gui/pages/home_charts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "gui/worker_thread.h"
#include "ingest/xml_store.h"
#include "pages/cfdi_list.h"
#include "platform/desktop.h"
#include "security/accounts.h"
#include "security/efirma.h"

namespace quillan {

namespace {

const QString INCOME_TIP = QStringLiteral(
    "Facturas de Ingreso (tipo I) vigentes, convertidas a pesos con su tipo de cambio.\n"
    "Ingresos: el RFC de trabajo es emisor. Egresos: el RFC de trabajo es receptor.\n"
    "No incluye CFDI cancelados, notas de crédito, pagos ni nómina.");

QPushButton* month_button(const QString& text, const QString& tip, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedWidth(40);
    button->setToolTip(tip);
    return button;
}

// Whether the newest local backup was written less than three days ago; nothing when they cannot be listed.
std::optional<bool> recent_backup() {
    // No backup at all gives false, while a failed listing gives no value, so "none recent" and
    // "unknown" stay apart for the attention list. The limit is inclusive and in UTC: at noon on
    // the 10th, a file written at noon on the 7th still counts.
    try {
        const QStringList backups = backup::list_backups();
        return !backups.isEmpty() && QFileInfo(backups.front()).lastModified().toUTC() >= Clock::now_utc().addDays(-3);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// Gathers all that one refresh displays without touching a widget, so it can run as the listing's
// job. The current day comes in as an argument, which keeps the certificate dates and the rest of
// the facts judged against one day.
HomeShown home_shown(UnitOfWork& db, const RfcAccount& account, int year, int month, const QDate& today) {
    HomeShown shown;
    shown.subtitle = account.rfc + QStringLiteral(" · ") + account.name;
    shown.summary = pages::home_summary(db, account.rfc, year, month);
    pages::AttentionFacts facts;
    facts.today = today;
    // Without a certificate path there is nothing to read, and the certificate facts keep their
    // initial values.
    if (!account.cer_path.trimmed().isEmpty()) {
        const CertificateStatus cert = certificate_status(account.cer_path);
        facts.certificate_status = cert.status;
        facts.valid_from = cert.valid_from;
        facts.valid_to = cert.valid_to;
    }
    pages::read_attention_counts(db, account.rfc, facts);
    facts.recent_backup = recent_backup();
    // Comes last because the items are worked out from the facts filled in above: day,
    // certificate, counts and backup.
    shown.attention = pages::attention_items(facts);
    return shown;
}

HomePage::HomePage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    // Created before the blocks because refresh_home, which their signals call, runs its query
    // through it.
    listing_ = new ListingThread(shell_.workers(), QStringLiteral("home_listing"), this);

    // The whole page scrolls vertically; inside, the blocks from top to bottom.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, which the page relies on since the horizontal
    // scroll bar is switched off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("HomeContent"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->setSpacing(12);
    // The content's layout has to be in place before this call, or the scroll area would not show
    // the content properly.
    scroll->setWidget(content);

    build_header(layout);
    build_cards(layout);

    auto* attention = new QFrame(content);
    attention->setObjectName(QStringLiteral("Attention"));
    auto* attention_layout = new QVBoxLayout(attention);
    attention_layout->setContentsMargins(14, 10, 14, 10);
    attention_layout->setSpacing(6);
    auto* heading = new QLabel(QStringLiteral("Requiere su atención"), attention);
    heading->setStyleSheet(QStringLiteral("font-weight: 800; color: #0f172a; font-size: 11pt;"));
    attention_layout->addWidget(heading);
    // A layout of its own for the rows, so that render_attention can empty it completely without
    // removing the heading above.
    attention_list = new QVBoxLayout;
    attention_list->setSpacing(4);
    attention_layout->addLayout(attention_list);
    layout->addWidget(attention);

    build_charts(layout);
    build_recent(layout);
}

// Widgets are created with the page as parent, but adding the row to the content's layout moves
// them into the scrolled content.
void HomePage::build_header(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Inicio"), this);
    title->setStyleSheet(QStringLiteral("font-size: 21px; font-weight: 800; color: #0f172a;"));
    titles->addWidget(title);
    subtitle_label = new QLabel(QStringLiteral("Resumen del RFC de trabajo"), this);
    subtitle_label->setStyleSheet(QStringLiteral("color: #64748b; font-size: 9.5pt;"));
    // A long company name wraps under the title rather than being cut by the month selector.
    subtitle_label->setWordWrap(true);
    titles->addWidget(subtitle_label);
    // The titles take the free width (the stretch of the row), so the buttons stay at the right.
    row->addLayout(titles, 1);

    previous_button = month_button(QStringLiteral("◀"), QStringLiteral("Mes anterior"), this);
    row->addWidget(previous_button);
    // The starting date is given here, before dateChanged is connected, so building the page does
    // not start a refresh.
    month_edit = new QDateEdit(Clock::today(), this);
    month_edit->setCalendarPopup(true);
    month_edit->setLocale(QLocale(QLocale::Spanish, QLocale::Mexico));
    // Only month and year are displayed, yet the edit still holds a full date; its day plays no
    // part in the query.
    month_edit->setDisplayFormat(QStringLiteral("MMMM yyyy"));
    month_edit->setToolTip(QStringLiteral("Seleccione cualquier mes para consultar sus ingresos y egresos"));
    month_edit->setMinimumWidth(170);
    row->addWidget(month_edit);
    next_button = month_button(QStringLiteral("▶"), QStringLiteral("Mes siguiente"), this);
    row->addWidget(next_button);
    today_button = new QPushButton(QStringLiteral("Mes actual"), this);
    today_button->setToolTip(QStringLiteral("Regresar al mes actual"));
    row->addWidget(today_button);
    row->addSpacing(10);
    store_button = new QPushButton(QStringLiteral("📂 Abrir almacén XML"), this);
    store_button->setToolTip(QStringLiteral("Carpeta con sus XML por año, mes, emitidas y recibidas."));
    row->addWidget(store_button);
    download_button = primary(new QPushButton(QStringLiteral("↓ Descargar del SAT"), this));
    row->addWidget(download_button);
    layout->addLayout(row);

    connect(previous_button, &QPushButton::clicked, this, [this] { change_home_period(-1); });
    connect(next_button, &QPushButton::clicked, this, [this] { change_home_period(1); });
    connect(today_button, &QPushButton::clicked, this, [this] { reset_home_period(); });
    // The one place where a new period leads to a refresh. The previous, next and current month
    // buttons just set the date and rely on this signal, so calling refresh_home from them as well
    // would run the query twice.
    connect(month_edit, &QDateEdit::dateChanged, this, [this] { refresh_home(); });
    connect(store_button, &QPushButton::clicked, this, [this] { open_xml_store(); });
    connect(download_button, &QPushButton::clicked, this, [this] { shell_.open_page(PageId::Sat); });
}

// The titles and zeros are placeholders until apply writes the first result. The cards are created
// without a parent and get one when their row joins the page's layout.
void HomePage::build_cards(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    income_card = card(QStringLiteral("Ingresos del periodo"), QStringLiteral("$0.00"), QStringLiteral("#16a34a"));
    expense_card = card(QStringLiteral("Egresos del periodo"), QStringLiteral("$0.00"), QStringLiteral("#ef4444"));
    month_card = card(QStringLiteral("CFDI del periodo"), QStringLiteral("0"), QStringLiteral("#2563eb"));
    total_card = card(QStringLiteral("CFDI guardados en total"), QStringLiteral("0"), QStringLiteral("#8b5cf6"));
    income_card->setToolTip(INCOME_TIP);
    expense_card->setToolTip(INCOME_TIP);
    for (Card* c : {income_card, expense_card, month_card, total_card}) row->addWidget(c, 1);
    layout->addLayout(row);
}

// The income chart gets twice the width of the pie. Both widgets come from the build's factory
// functions, so this page works with either way of drawing.
void HomePage::build_charts(QVBoxLayout* layout) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    line_group = new QGroupBox(QStringLiteral("Ingresos vs Egresos · 12 meses"), this);
    auto* line_layout = new QVBoxLayout(line_group);
    line_view = new_income_chart(line_group);
    line_layout->addWidget(line_view);
    row->addWidget(line_group, 2);
    pie_group = new QGroupBox(QStringLiteral("Tipo de comprobante"), this);
    auto* pie_layout = new QVBoxLayout(pie_group);
    pie_view = new_type_chart(pie_group);
    pie_layout->addWidget(pie_view);
    row->addWidget(pie_group, 1);
    layout->addLayout(row, 2);
}

void HomePage::build_recent(QVBoxLayout* layout) {
    auto* group = new QGroupBox(QStringLiteral("Últimos CFDI"), this);
    auto* group_layout = new QVBoxLayout(group);
    // Starts with no rows; apply sets the row count at each refresh. The column order here must
    // match the order in which apply fills the cells.
    recent_table = new QTableWidget(0, 7, group);
    recent_table->setObjectName(QStringLiteral("home_recent_table"));
    recent_table->setHorizontalHeaderLabels({QStringLiteral("Fecha"), QStringLiteral("Tipo"), QStringLiteral("Serie"),
                                             QStringLiteral("Folio"), QStringLiteral("RFC contraparte"),
                                             QStringLiteral("Nombre"), QStringLiteral("Total")});
    recent_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    recent_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    recent_table->verticalHeader()->setVisible(false);
    recent_table->horizontalHeader()->setStretchLastSection(true);
    recent_table->setMinimumHeight(170);
    group_layout->addWidget(recent_table);
    layout->addWidget(group, 1);
}

// addMonths keeps the day where it can and otherwise takes the month's last: one month back from
// 31 March is 28 February (29 in a leap year), and one forward again is the 28th or 29th of March.
// The month is still right, which is all the query uses.
void HomePage::change_home_period(int delta_months) { month_edit->setDate(month_edit->date().addMonths(delta_months)); }

// When the selector already holds today's date, nothing changes, no signal is sent and no refresh
// starts.
void HomePage::reset_home_period() { month_edit->setDate(Clock::today()); }

// Without a working account it returns early and the page keeps what it shows.
void HomePage::refresh_home() {
    const auto account = shell_.current_rfc_account();
    if (!account || account->rfc.isEmpty()) return;
    const QDate selected = month_edit->date();
    // Account, year, month and day are copied into the job, so it reads no widget and a later
    // change of the selector cannot alter a query already started.
    listing_->run<HomeShown>(
        [account = *account, year = selected.year(), month = selected.month(), today = Clock::today()](UnitOfWork& db) {
            return home_shown(db, account, year, month, today);
        },
        [this](HomeShown shown) { apply(shown); },
        [](const QString& kind, const QString& message) {
            log_refresh_failure(QStringLiteral("Inicio"), kind, message);
        });
}

bool HomePage::refresh_pending() const { return listing_->pending(); }

// Fills every block from the same HomeShown, so cards, attention rows, charts and table describe
// one account and one month.
void HomePage::apply(const HomeShown& shown) {
    const pages::HomeSummary& s = shown.summary;
    subtitle_label->setText(shown.subtitle);
    income_card->title_label->setText(QStringLiteral("Ingresos · ") + s.label);
    expense_card->title_label->setText(QStringLiteral("Egresos · ") + s.label);
    month_card->title_label->setText(QStringLiteral("CFDI · ") + s.label);
    income_card->value_label->setText(money(s.income));
    expense_card->value_label->setText(money(s.expense));
    month_card->value_label->setText(pages::grouped_count(s.month_count));
    total_card->value_label->setText(pages::grouped_count(s.archive_total));

    render_attention(shown.attention);

    line_group->setTitle(pages::chart_title(s.series));
    line_view->show_months(s.series);
    pie_view->show_slices(s.pie);

    // The table owns its items, so clearing deletes those of the last refresh before the row count
    // is fitted to the new list.
    recent_table->clearContents();
    recent_table->setRowCount(static_cast<int>(s.recent.size()));
    int r = 0;
    for (const pages::RecentCfdi& c : s.recent) {
        // These six texts fill columns 0 to 5 in header order. The total goes into column 6 as a
        // NumericItem rather than as plain text.
        const QStringList texts = {c.fecha, c.tipo, c.serie, c.folio, c.rfc, c.nombre};
        for (int col = 0; col < texts.size(); ++col) recent_table->setItem(r, col, new QTableWidgetItem(texts[col]));
        recent_table->setItem(r, 6, new NumericItem(c.total));
        ++r;
    }
    // Done after the cells are filled, since the widths are measured from their contents; the last
    // section still stretches over the space left.
    recent_table->resizeColumnsToContents();
}

// Rebuilds the list from nothing at each refresh: old rows out, then either the all-clear message
// or the new rows.
void HomePage::render_attention(const std::vector<pages::AttentionItem>& items) {
    // A row may be the one whose button is being pressed: it goes when control is back in the event loop.
    while (QLayoutItem* item = attention_list->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deletion is delayed, so hiding makes the old row disappear at once instead of lying
            // under the new ones.
            w->hide();
            w->deleteLater();
        }
        // takeAt hands over the layout item, which is separate from its widget: deleting it frees
        // the item alone, while the widget goes through deleteLater.
        delete item;
    }
    if (items.empty()) {
        auto* ok = new QLabel(QStringLiteral("✓ Todo en orden. No hay pendientes."), this);
        ok->setStyleSheet(QStringLiteral("color: #15803d; font-weight: 600;"));
        attention_list->addWidget(ok);
        return;
    }
    // Rows keep the order of the list, and items beyond ATTENTION_SHOWN are not displayed, so the
    // most important ones have to come first.
    for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(pages::ATTENTION_SHOWN); ++i) {
        const pages::AttentionItem& item = items[i];
        auto* row = new QWidget(this);
        row->setObjectName(QStringLiteral("AttentionItem"));
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 0, 0, 0);
        auto* label = new QLabel(QStringLiteral("●  ") + item.text, row);
        label->setWordWrap(true);
        label->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(item.color));
        row_layout->addWidget(label, 1);
        auto* button = new QPushButton(item.button, row);
        button->setProperty("link", true);
        button->setCursor(Qt::PointingHandCursor);
        // Copied out because the item belongs to a list that may be gone by the time the button is
        // clicked.
        const pages::AttentionAction action = item.action;
        connect(button, &QPushButton::clicked, this, [this, action] { run_attention(action); });
        row_layout->addWidget(button);
        attention_list->addWidget(row);
    }
}

// Carries out a row's button. Some actions can lead to a refresh that replaces the very row that
// was clicked, which is why render_attention delays deletion.
void HomePage::run_attention(pages::AttentionAction action) {
    switch (action) {
        case pages::AttentionAction::EditEfirma: {
            const auto account = shell_.current_rfc_account();
            if (!account) return;
            EditEfirmaDialog dialog(shell_.window_db(), *account, shell_.window_widget());
            // exec blocks until the dialog closes. Only an accepted edit refreshes the window, so
            // that the new certificate data reaches the attention list; cancelling changes nothing
            // here.
            if (dialog.exec() == QDialog::Accepted) shell_.refresh_all();
            return;
        }
        case pages::AttentionAction::ShowAlerts: shell_.open_page(PageId::Alertas); return;
        case pages::AttentionAction::ShowDownloadErrors:
            // The hook is optional and runs before the page is opened; without it the download
            // page is opened just the same.
            if (shell_.hooks().show_download_errors) shell_.hooks().show_download_errors();
            shell_.open_page(PageId::Sat);
            return;
        case pages::AttentionAction::ShowDownloads: shell_.open_page(PageId::Sat); return;
        case pages::AttentionAction::BackupNow: shell_.start_backup_now(); return;
    }
}

void HomePage::open_xml_store() {
    // A hook that is set replaces the whole action, including the account check and the error
    // messages below.
    if (shell_.hooks().open_xml_store) return shell_.hooks().open_xml_store();
    const auto account = shell_.current_rfc_account();
    if (!account) return;
    try {
        const QString folder = ingest::rfc_xml_folder(account->rfc);
        // Creates the folder with any missing parents, so an account with no stored XML yet still
        // has something to open; an existing folder is left as it is.
        QDir().mkpath(folder);
        if (!platform::open_path(folder)) {
            // If the desktop cannot open the folder, its path is shown in the system's notation so
            // that the user can go there by hand.
            shell_.toast(QDir::toNativeSeparators(folder), QString(), {}, 8000);
        }
    } catch (const std::exception& e) {
        // Exceptions end here as a warning, because one must not escape from a slot into Qt's
        // event loop.
        shell_.toast(QStringLiteral("No se pudo abrir la carpeta: ") + error_message(e), QString(), {}, 6000,
                     QStringLiteral("warn"));
    }
}

// The page is returned without a parent, so its owner is whoever places it in the window.
QWidget* build_inicio(Shell& shell) { return new HomePage(shell); }

void refresh_home(QWidget& page) {
    // The cast gives null for a widget that is not a HomePage, and the call then does nothing.
    if (auto* p = qobject_cast<HomePage*>(&page)) p->refresh_home();
}

}  // namespace quillan

// Ties the page id to its build and refresh functions. It stands outside the namespace, hence the
// qualified names.
QUILLAN_PAGE(home_page) { return {quillan::PageId::Inicio, quillan::build_inicio, quillan::refresh_home}; }
