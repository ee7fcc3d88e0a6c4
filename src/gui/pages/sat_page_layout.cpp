// The downloads page's widgets, one builder per band of the page, top to bottom.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/clock.h"
#include "core/display.h"
#include "gui/pages/sat_page.h"
#include "gui/pages/sat_page_completeness.h"
#include "gui/sat_cycle.h"
#include "gui/shell.h"
#include "gui/slot_guard.h"
#include "gui/widgets.h"
#include "sat/requests.h"

namespace quillan {

namespace {

// A label's position here is its column index in the requests table. build_table takes the column
// count from the size of this list, so adding a label widens the table by itself, while moving one
// shifts the index of every column after it.
const QStringList COLUMNS = {QStringLiteral("ID"),      QStringLiteral("RFC"),
                             QStringLiteral("Tipo"),    QStringLiteral("Desde"),
                             QStringLiteral("Hasta"),   QStringLiteral("ID SAT"),
                             QStringLiteral("Estado"),  QStringLiteral("Avance"),
                             QStringLiteral("Mensaje"), QStringLiteral("Última revisión"),
                             QStringLiteral("Tiempo")};

}  // namespace

// Each builder creates the member widgets of its band, and the code after the builder calls relies
// on them: quick_combo is filled and the buttons are tied to the cycle's signals only once they
// exist. A call moved above its builder would work on a widget that has not been created yet.
SatPage::SatPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->setSpacing(10);
    // The order of these calls is the order of the bands on the page, since each builder appends
    // to the end of the layout it is given.
    build_header(layout);
    build_quick_download(layout);
    build_custom_request(layout);
    // The requests and, in a tab of their own, what the archive lacks against the SAT's metadata.
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("sat_tabs"));
    auto* requests_tab = new QWidget(tabs);
    auto* requests_layout = new QVBoxLayout(requests_tab);
    requests_layout->setContentsMargins(0, 8, 0, 0);
    // These four share the layout of the first tab, so they disappear together when the user turns
    // to the completeness tab, while the header and both request bands above stay in view.
    build_cards(requests_layout);
    build_filter_row(requests_layout);
    build_table(requests_layout);
    build_detail(requests_layout);
    tabs->addTab(requests_tab, QStringLiteral("Solicitudes"));
    completeness = new CompletenessPanel(shell_, tabs);
    tabs->addTab(completeness, QStringLiteral("Completitud"));
    // The stretch gives the tabs the spare height of the window; the bands above were added
    // without one.
    layout->addWidget(tabs, 1);
    // Connected after both tabs are in place, because adding the first tab to an empty QTabWidget
    // already changes the current one. The completeness figures are therefore not computed while
    // the page is being built, but each time their tab becomes the current one; going back to the
    // requests does nothing here.
    connect(tabs, &QTabWidget::currentChanged, this, [this] {
        if (tabs->currentWidget() == completeness)
            guard_slot(shell_, QStringLiteral("Completitud"), true, [this] { completeness->refresh(); });
    });

    // The key travels as the item's data beside the visible label, so a label can be reworded
    // without changing the key.
    for (const QuickPeriod& period : QUICK_PERIODS_FULL) quick_combo->addItem(period.label, period.key);
    quick_combo->setCurrentIndex(0);
    load_sync_setting();

    // The window's cycle reports here; the page never drives the cycle but through its members.
    SatCycle& cycle = shell_.sat_cycle();
    connect(&cycle, &SatCycle::status_changed, this, &SatPage::set_cycle_label);
    // The button is the inverse of the signal: running true disables it, running false enables it
    // again. The quick download button follows its own busy signal in the same way, so the two can
    // be blocked independently.
    connect(&cycle, &SatCycle::running_changed, this,
            [this](bool running) { refresh_now_button->setEnabled(!running); });
    connect(&cycle, &SatCycle::quick_download_busy, this, [this](bool busy) { quick_button->setEnabled(!busy); });
    // This hook is a list and the page adds itself to it, while the two below are single slots,
    // where an assignment replaces what was set before. All three hold a bare pointer to the page,
    // so the page must be alive whenever the shell calls them.
    shell_.hooks().after_refresh_rfcs.push_back([this] { load_sync_setting(); });
    shell_.hooks().offer_first_download = [this] { offer_first_download(); };
    shell_.hooks().show_download_errors = [this] { _show_sat_errors_filter(); };
}

// The title and "↻ Revisar ahora".
void SatPage::build_header(QVBoxLayout* layout) {
    auto* head = new QHBoxLayout;
    // The title block takes the spare width and the button keeps its natural size, held at the top
    // so that it stays level with the title when the long description wraps over several lines.
    head->addWidget(
        section_title(SAT_PAGE_TITLE,
                      QStringLiteral("Descargue sus facturas emitidas y recibidas directamente del SAT con su "
                                     "e.firma. El SAT puede tardar de minutos a horas; el programa revisa "
                                     "solo y le avisa al terminar.")),
        1);
    refresh_now_button = new QPushButton(QStringLiteral("↻ Revisar ahora"), this);
    connect(refresh_now_button, &QPushButton::clicked, &shell_.sat_cycle(), &SatCycle::manual_refresh);
    head->addWidget(refresh_now_button, 0, Qt::AlignTop);
    layout->addLayout(head);
}

// The quick download, the synchronisation switch and the cycle label.
void SatPage::build_quick_download(QVBoxLayout* layout) {
    auto* quick = new QGroupBox(QStringLiteral("Descarga rápida"), this);
    auto* quick_row = new QHBoxLayout(quick);
    quick_row->addWidget(new QLabel(QStringLiteral("Periodo:"), quick));
    quick_combo = new QComboBox(quick);
    quick_row->addWidget(quick_combo);
    quick_button = primary(new QPushButton(QStringLiteral("↓ Descargar emitidas y recibidas"), quick));
    connect(quick_button, &QPushButton::clicked, this, [this] {
        // The period is read on the click and not when the combo changes, so the download covers
        // whatever is chosen at that moment.
        const auto [from, to] = month_range(quick_period_key());
        shell_.sat_cycle().start_quick_download(from, to);
    });
    quick_row->addWidget(quick_button);
    quick_row->addSpacing(16);
    sync_check = new QCheckBox(QStringLiteral("Mantener sincronizado automáticamente (todos los días)"), quick);
    sync_check->setToolTip(
        QStringLiteral("Una vez al día solicita al SAT las facturas nuevas desde la última "
                       "sincronización, sin que tenga que hacer nada."));
    // QCheckBox emits toggled for setChecked in code as well as for a click. Code that puts a
    // stored value into this box therefore also reaches set_auto_sync, unless it blocks the signal
    // meanwhile.
    connect(sync_check, &QCheckBox::toggled, &shell_.sat_cycle(), &SatCycle::set_auto_sync);
    quick_row->addWidget(sync_check);
    quick_row->addStretch(1);
    cycle_label = new QLabel(quick);
    // The label starts empty through the same setter that status_changed feeds later, so its look
    // is decided in one place. The label has to be created before this call.
    set_cycle_label(QString(), QStringLiteral("#15803d"));
    quick_row->addWidget(cycle_label);
    layout->addWidget(quick);
}

// The custom request behind its link.
void SatPage::build_custom_request(QVBoxLayout* layout) {
    // The checked state of this button is the state of the section: checked means open. It starts
    // unchecked with the arrow to the right, which agrees with the group being hidden at the end
    // of this method.
    custom_toggle = new QPushButton(QStringLiteral("Solicitud personalizada (avanzado) ▸"), this);
    // The style sheet below selects the button by this name, so a change to one has to be made in
    // the other too, or the button loses its link look.
    custom_toggle->setObjectName(QStringLiteral("LinkButton"));
    custom_toggle->setCheckable(true);
    custom_toggle->setFlat(true);
    custom_toggle->setCursor(Qt::PointingHandCursor);
    custom_toggle->setStyleSheet(QStringLiteral(
        "QPushButton#LinkButton { border: none; background: transparent; color: #2563eb; text-align: left; "
        "padding: 2px 0; font-weight: 600; }"
        "QPushButton#LinkButton:hover { text-decoration: underline; }"));
    // Left alignment keeps the button at its own width; without it the clickable area would run
    // across the whole page.
    layout->addWidget(custom_toggle, 0, Qt::AlignLeft);

    custom_group = new QGroupBox(QStringLiteral("Solicitud personalizada"), this);
    auto* custom_row = new QHBoxLayout(custom_group);
    custom_row->addWidget(new QLabel(QStringLiteral("Tipo"), custom_group));
    type_combo = new QComboBox(custom_group);
    // The items are the direction constants themselves, and create_sat passes the current text on
    // as the direction. Rewording an item for display would change the value used to search for
    // and send requests.
    type_combo->addItems({sat::DIRECTION_RECIBIDOS, sat::DIRECTION_EMITIDOS});
    custom_row->addWidget(type_combo);
    // The day is read once, so both fields start from the same date even if midnight passes in
    // between. With today at 20 March, the fields open at 5 March and 20 March.
    const QDate today = Clock::today();
    // The editors are made children of custom_group, so the group must exist before this helper is
    // called.
    auto date_edit = [this](const QDate& day) {
        auto* edit = new QDateEdit(day, custom_group);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
        return edit;
    };
    custom_row->addWidget(new QLabel(QStringLiteral("Desde"), custom_group));
    from_edit = date_edit(today.addDays(-15));
    custom_row->addWidget(from_edit);
    custom_row->addWidget(new QLabel(QStringLiteral("Hasta"), custom_group));
    to_edit = date_edit(today);
    custom_row->addWidget(to_edit);
    create_button = new QPushButton(QStringLiteral("＋ Crear solicitud"), custom_group);
    connect(create_button, &QPushButton::clicked, this, &SatPage::create_sat);
    custom_row->addWidget(create_button);
    custom_row->addStretch(1);
    custom_group->hide();
    layout->addWidget(custom_group);
    // Listening to toggled and not to clicked keeps group and arrow in step with the button even
    // when code opens the section with setChecked.
    connect(custom_toggle, &QPushButton::toggled, this, [this](bool shown) {
        custom_group->setVisible(shown);
        custom_toggle->setText(QStringLiteral("Solicitud personalizada (avanzado) ") +
                               (shown ? QStringLiteral("▾") : QStringLiteral("▸")));
    });
}

// The four counters.
void SatPage::build_cards(QVBoxLayout* layout) {
    auto* cards = new QHBoxLayout;
    waiting_card = card(QStringLiteral("En espera del SAT"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    done_card = card(QStringLiteral("Descargadas"), QStringLiteral("0"), QStringLiteral("#16a34a"));
    error_card = card(QStringLiteral("Con error"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    saved_card = card(QStringLiteral("CFDI guardados"), QStringLiteral("0"), QStringLiteral("#0891b2"));
    error_card->setToolTip(QStringLiteral("Haga clic para ver sólo las solicitudes con error."));
    error_card->setCursor(Qt::PointingHandCursor);
    // A filter sees the events delivered to its own object, so the number inside the card gets one
    // as well as the card; a press on the digits then reaches the page's event filter too. The
    // other three cards get neither filter nor hand cursor.
    error_card->installEventFilter(this);
    error_card->value_label->installEventFilter(this);
    for (Card* c : {waiting_card, done_card, error_card, saved_card}) cards->addWidget(c);
    layout->addLayout(cards);
}

// The view filter and the row actions.
void SatPage::build_filter_row(QVBoxLayout* layout) {
    auto* filter = new QHBoxLayout;
    filter->addWidget(new QLabel(QStringLiteral("Mostrar"), this));
    view_combo = new QComboBox(this);
    view_combo->addItems({QStringLiteral("Todas (sin ocultas)"), QStringLiteral("Con error"), QStringLiteral("Ocultas"),
                          QStringLiteral("Todas incluidas ocultas")});
    // Connected after the items are added, since the first item put into an empty combo changes
    // its index. Connected earlier, refresh_sat would run while the table, which build_table
    // creates later, does not exist.
    connect(view_combo, &QComboBox::currentIndexChanged, this, [this] { refresh_sat(); });
    filter->addWidget(view_combo);
    status_help_label = new QLabel(QStringLiteral("ⓘ ¿Qué significa cada estado?"), this);
    status_help_label->setStyleSheet(QStringLiteral("color: #0369a1;"));
    status_help_label->setToolTip(STATUS_HELP);
    filter->addWidget(status_help_label);
    // The stretch pushes the row actions to the right edge, away from the filter.
    filter->addStretch(1);
    verify_button = new QPushButton(QStringLiteral("↻ Verificar seleccionada"), this);
    connect(verify_button, &QPushButton::clicked, this, &SatPage::verify_selected);
    omit_button = new QPushButton(QStringLiteral("Ocultar error"), this);
    omit_button->setToolTip(QStringLiteral("Oculta de la vista una solicitud con error. No la elimina del SAT."));
    connect(omit_button, &QPushButton::clicked, this, &SatPage::omit_selected_sat_error);
    restore_button = new QPushButton(QStringLiteral("Mostrar de nuevo"), this);
    connect(restore_button, &QPushButton::clicked, this, &SatPage::restore_selected_sat_error);
    more_button = new QPushButton(QStringLiteral("Más ▾"), this);
    // The menu is a child of its button because setMenu does not take ownership; the actions
    // belong to the menu in turn, so all of them go when the button does.
    more_menu = new QMenu(more_button);
    connect(more_menu->addAction(QStringLiteral("Ver detalle completo")), &QAction::triggered, this,
            &SatPage::show_sat_detail);
    connect(more_menu->addAction(QStringLiteral("Ver registro de actividad")), &QAction::triggered, this,
            &SatPage::show_sat_logs);
    connect(more_menu->addAction(QStringLiteral("Exportar tabla a Excel")), &QAction::triggered, this,
            &SatPage::export_sat_table);
    more_button->setMenu(more_menu);
    more_button->setStyleSheet(
        QStringLiteral("QPushButton::menu-indicator { image: none; width: 0; }"));  // "▾" says it
    for (QPushButton* b : {verify_button, omit_button, restore_button, more_button}) filter->addWidget(b);
    layout->addLayout(filter);
}

// The requests table.
void SatPage::build_table(QVBoxLayout* layout) {
    table = new QTableWidget(0, static_cast<int>(COLUMNS.size()), this);
    table->setObjectName(QStringLiteral("sat_table"));
    table->setHorizontalHeaderLabels(COLUMNS);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Together with whole-row selection this leaves at most one selected request, so the detail
    // line and the row actions have a single row to deal with.
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    table->setMinimumHeight(170);
    // The detail label is only created by build_detail, after this method. That is fine because
    // the table starts with no rows, so no selection can change before then.
    connect(table, &QTableWidget::itemSelectionChanged, this, &SatPage::update_sat_detail);
    connect(table, &QTableWidget::cellDoubleClicked, this, [this] { show_sat_detail(); });
    // Nothing else in this tab has a stretch, so the table takes all the spare height and the
    // detail line stays at its own.
    layout->addWidget(table, 3);
}

// The selected request's detail line.
void SatPage::build_detail(QVBoxLayout* layout) {
    detail_label = new QLabel(QStringLiteral("Seleccione una solicitud."), this);
    detail_label->setWordWrap(true);
    detail_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The cap stops a long message from squeezing the table; "Ver detalle completo" in the row
    // menu leads to the full view.
    detail_label->setMaximumHeight(110);
    detail_label->setStyleSheet(
        QStringLiteral("QLabel { background: white; border: 1px solid #dbe3ee; border-radius: "
                       "8px; padding: 8px 10px; color: #334155; }"));
    layout->addWidget(detail_label);
}

}  // namespace quillan
