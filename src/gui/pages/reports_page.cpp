/*
 * Builds the reports page and carries a click on a card through to a saved file. The constructor
 * lays out the shared filters, the cards, the designer tab and the output log. A click checks the
 * filters on the GUI thread and passes a copy of them to a background task, which selects the rows
 * and builds the bytes; the result comes back to the page to be saved and logged. Two more methods
 * run the same selection and the same plain output directly on the calling thread. The builder for
 * the "diot" key is kept outside the page, in one static that the setter replaces.
 */
#include "gui/pages/reports_page.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>
#include <memory>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "gui/generated_file.h"
#include "gui/page_registry.h"
#include "gui/pages/reports_custom_tab.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "reports/writers.h"

namespace quillan {

namespace {

// Holds the installed builder in a function-local static, created at the first call, so the setter
// works even during the start-up of another unit. The reference lets the setter replace the very
// object build_output reads. That read happens on a task's thread without a lock, so install the
// builder before the first report task starts.
DiotReportBuilder& diot_builder() {
    static DiotReportBuilder builder;
    return builder;
}

QDateEdit* date_field(const QDate& initial, QWidget* parent) {
    auto* edit = new QDateEdit(initial, parent);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
    return edit;
}

// The report a task builds: the bytes and how to offer them.
reports::GeneratedFile build_output(UnitOfWork& db, const ReportFilters& filters, const QString& key,
                                    const QString& fmt, const QString& stamp) {
    // Reads through the task's own unit of work, not the window's. The selection comes before the
    // key is looked at, so DIOT and the plain reports work on the same rows.
    const auto rows =
        reports::select_report_rows(db, filters.account.rfc, filters.date_from, filters.date_to, filters.include);
    if (key == QStringLiteral("diot")) {
        const DiotReportBuilder& builder = diot_builder();
        // Calling an empty std::function throws std::bad_function_call; this test gives the user a
        // readable message instead.
        if (!builder) throw ValidationError(QStringLiteral("El reporte DIOT no está disponible en esta versión."));
        return builder(db, filters, rows, fmt, stamp);
    }
    const reports::ReportTable table = reports::build_report(db, key, rows);
    return reports::simple_output(table, key, fmt, stamp);
}

}  // namespace

void set_diot_report_builder(DiotReportBuilder builder) { diot_builder() = std::move(builder); }

ReportsPage::ReportsPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        section_title(QStringLiteral("Reportes"), QStringLiteral("Reportes listos para Excel o CSV y un diseñador para "
                                                                 "crear los suyos con cualquier campo del XML.")));

    auto* filters = new QGroupBox(QStringLiteral("Filtros generales"), this);
    auto* row = new QHBoxLayout(filters);
    rfc_combo = new QComboBox(filters);
    // Hidden but still in use: _report_filters takes the account id from its current item. The
    // page adds no items itself and only registers the combo with the shell.
    rfc_combo->setVisible(false);
    shell_.register_rfc_combo(rfc_combo);
    row->addWidget(rfc_combo);
    // One reading of the date serves both ends of the default range. addMonths clamps to the
    // length of the month: on 31 March "Desde" starts at 28 February, or 29 in a leap year.
    const QDate today = Clock::today();
    row->addWidget(new QLabel(QStringLiteral("Desde"), filters));
    date_from = date_field(today.addMonths(-1), filters);
    row->addWidget(date_from);
    row->addWidget(new QLabel(QStringLiteral("Hasta"), filters));
    date_to = date_field(today, filters);
    row->addWidget(date_to);
    row->addWidget(new QLabel(QStringLiteral("Incluir"), filters));
    include_combo = new QComboBox(filters);
    include_combo->addItems(reports::INCLUDE_OPTIONS());
    row->addWidget(include_combo);
    row->addStretch();
    layout->addWidget(filters);

    tabs = new QTabWidget(this);
    auto* scroll = new QScrollArea(tabs);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    ready_tab = new QWidget(scroll);
    auto* grid = new QGridLayout(ready_tab);
    int index = 0;
    for (const reports::ReportCard& card : reports::REPORT_CARDS()) {
        // Three cards to a row, filled left to right: the fifth card has index 4 and lands in row
        // 1, column 1.
        grid->addWidget(build_card(card), index / 3, index % 3);
        ++index;
    }
    // After the loop index equals the number of cards, so this row lies below the last card: 12
    // cards use rows 0 to 3 and the stretch goes to row 5. The empty row takes the spare height
    // and the cards stay together at the top.
    grid->setRowStretch(index / 3 + 1, 1);
    scroll->setWidget(ready_tab);
    tabs->addTab(scroll, QStringLiteral("Reportes listos"));
    // The output area exists before the designer tab, which reports its templates file while it is built.
    output = new QPlainTextEdit(this);
    output->setReadOnly(true);
    output->setMaximumHeight(100);
    custom_tab = new CustomReportTab(shell_, *this, tabs);
    tabs->addTab(custom_tab, QStringLiteral("Reporte personalizado"));
    layout->addWidget(tabs, 1);
    // Added last so that it sits under the tabs, although it was created before the designer tab.
    layout->addWidget(output);
}

QWidget* ReportsPage::build_card(const reports::ReportCard& card) {
    auto* frame = new QFrame(ready_tab);
    frame->setObjectName(QStringLiteral("ReportCard"));
    // The rule names the object because QLabel derives from QFrame: a plain QFrame rule would also
    // draw the border around the title and the description.
    frame->setStyleSheet(
        QStringLiteral("QFrame#ReportCard { background: white; border: 1px solid #d9dee7; border-radius: 8px; }"));
    auto* layout = new QVBoxLayout(frame);
    auto* title = new QLabel(card.title, frame);
    QFont font = title->font();
    font.setPointSize(11);
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);
    auto* description = new QLabel(card.description, frame);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    description->setStyleSheet(QStringLiteral("color: #64748b;"));
    layout->addWidget(description);
    auto* buttons = new QHBoxLayout();
    auto* excel = primary(new QPushButton(QStringLiteral("Excel"), frame));
    auto* csv = new QPushButton(QStringLiteral("CSV"), frame);
    buttons->addWidget(excel);
    buttons->addWidget(csv);
    buttons->addStretch();
    layout->addLayout(buttons);
    // The handlers run long after this call, so they capture a copy of the key and not the
    // reference `card`.
    const QString key = card.key;
    connect(excel, &QPushButton::clicked, this, [this, key] { generate_report(key, QStringLiteral("xlsx")); });
    connect(csv, &QPushButton::clicked, this, [this, key] { generate_report(key, QStringLiteral("csv")); });
    // The order, Excel then CSV, is the one the header promises; generate_report looks the pair up
    // by key to hand both buttons to the task.
    card_buttons[key] = {excel, csv};
    return frame;
}

// Checks from the cheapest to the dearest and throws at the first failure: a selected item with an
// id, permission for it, an account that still exists, then the date range. Nothing is returned
// half filled.
ReportFilters ReportsPage::_report_filters() {
    const QVariant id = rfc_combo->currentData();
    if (rfc_combo->currentIndex() < 0 || !id.isValid()) throw ValidationError(QStringLiteral("Seleccione un RFC."));
    const std::int64_t rfc_id = id.toLongLong();
    if (!shell_.rfc_allowed(rfc_id)) throw ValidationError(QStringLiteral("No tiene permiso para este RFC."));
    const auto account = find_rfc_account(shell_.window_db(), rfc_id);
    if (!account) throw ValidationError(QStringLiteral("Seleccione un RFC."));
    ReportFilters filters;
    filters.account = *account;
    filters.date_from = date_from->date();
    filters.date_to = date_to->date();
    // Equal dates pass, so a single day is a valid range.
    if (filters.date_to < filters.date_from) {
        throw ValidationError(QStringLiteral("La fecha final no puede ser anterior a la inicial."));
    }
    filters.include = reports::include_from_text(include_combo->currentText());
    return filters;
}

std::pair<RfcAccount, std::vector<reports::CfdiRow>> ReportsPage::_report_rows() {
    const ReportFilters filters = _report_filters();
    auto rows = reports::select_report_rows(shell_.window_db(), filters.account.rfc, filters.date_from, filters.date_to,
                                            filters.include);
    shell_.window_db().rollback();  // leave no read transaction open on the window's connection
    return {filters.account, std::move(rows)};
}

// Goes through the same simple_output step as the plain cards. Exceptions from building or writing
// reach the caller, and no log line is added; save_generated does both of those for the cards.
std::optional<QString> ReportsPage::_save_simple(const QStringList& headers,
                                                 const std::vector<reports::ReportRow>& rows, const QString& key,
                                                 const QString& fmt, const QString& stamp) {
    const reports::GeneratedFile file = reports::simple_output(reports::ReportTable{headers, rows}, key, fmt, stamp);
    return write_generated_file(shell_, file.content, file.suggested_name, file.file_filter, file.title);
}

void ReportsPage::show_error(const QString& text) {
    shell_.prompts().warning(shell_.window_widget(), QStringLiteral("Reportes"), text);
}

// Everything that needs a widget is read here, before the task starts, because widgets may only be
// used on the GUI thread. A failure in this first part shows the box and starts no task.
void ReportsPage::generate_report(const QString& key, const QString& fmt) {
    ReportFilters filters;
    QString stamp;
    try {
        filters = _report_filters();
        // mkpath also returns true when the folder already exists, so only a real failure throws.
        if (!QDir().mkpath(config::export_dir())) {
            throw FileError(QStringLiteral("No se pudo crear la carpeta ") +
                            QDir::toNativeSeparators(config::export_dir()));
        }
        // Taken at the click, so the stamp shows when the report was asked for, not when the task
        // finished.
        stamp = reports::file_stamp(Clock::now_local());
    } catch (const std::exception& e) {
        show_error(error_text(e));
        return;
    }

    TaskOptions options;
    // A key without a card leaves the button list empty; the report is still started.
    auto it = card_buttons.find(key);
    if (it != card_buttons.end()) options.buttons = {it->second.first, it->second.second};
    // The page can be destroyed while the task runs. The QPointer then turns null and both
    // callbacks do nothing.
    QPointer<ReportsPage> self(this);
    options.on_done = [self, key](const QVariant& result) {
        if (self) self->save_generated(key, result.value<reports::GeneratedFile>());
    };
    options.on_error = [self](const QString& message) {
        if (self) self->show_error(message);
    };
    // The work captures values only and never the page, since it runs off the GUI thread. Its
    // QVariant must hold the same type that on_done asks for; value<T>() would otherwise give a
    // default-constructed file.
    shell_.run_task(
        QStringLiteral("Generando reporte"),
        [filters, key, fmt, stamp](UnitOfWork& db) {
            return QVariant::fromValue(build_output(db, filters, key, fmt, stamp));
        },
        std::move(options));
}

// Runs as the task's callback, when the try block of generate_report is long over, so it needs its
// own. A cancelled dialog gives no path and leaves the log untouched.
void ReportsPage::save_generated(const QString& key, const reports::GeneratedFile& file) {
    try {
        const auto path = write_generated_file(shell_, file.content, file.suggested_name, file.file_filter, file.title);
        if (!path) return;
        output->appendPlainText(reports::generated_log_line(Clock::now_local().time(), key, *path));
    } catch (const std::exception& e) {
        show_error(error_text(e));
    }
}

QWidget* build_reports(Shell& shell) { return new ReportsPage(shell); }

}  // namespace quillan

// The last field, which the retentions and SAT pages fill with a refresh function, stays empty
// here.
QUILLAN_PAGE(reports_page) { return {quillan::PageId::Reportes, quillan::build_reports, {}}; }
