/*
 * Shows, for one year of the working RFC, how many CFDI the SAT's metadata reports each month and
 * how many the archive has, and lets the user request what is absent. refresh() reads the monthly
 * counts on a listing thread and show_months() fills the upper table; selecting a row there starts
 * a second reading, whose result fills the lower table with that month's missing CFDI. The two
 * buttons share send_plans(), which runs a planning function as a task and then tells how many
 * requests were sent, reused or refused. Background work gets its RFC, year and month as copies
 * taken beforehand on the GUI thread, and widgets are touched only in the callbacks.
 */
#include "gui/pages/sat_page_completeness.h"

#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "core/clock.h"
#include "core/display.h"
#include "core/process_log.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/task_runner.h"
#include "gui/widgets.h"
#include "gui/worker_thread.h"
#include "sat/completeness.h"
#include "sat/planner.h"
#include "sat/request_text.h"
#include "sat/requests.h"

namespace quillan {

namespace {

const QString TITLE = QStringLiteral("Completitud con el SAT");

// Builds a read-only item with no owner yet; the table takes ownership when the caller passes it
// to setItem(). Numbers are right-aligned so that their digits line up.
QTableWidgetItem* cell(const QString& text, bool number = false) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    if (number) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

// The table starts without rows and belongs to the given parent. Single selection of whole rows
// matters for the months table, where the current row decides which month is detailed.
QTableWidget* make_table(const QStringList& columns, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(columns.size()), parent);
    table->setHorizontalHeaderLabels(columns);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->verticalHeader()->setVisible(false);
    table->setAlternatingRowColors(true);
    return table;
}

// Takes the year from the first four characters and the month from the sixth and seventh:
// "2024-03" gives m = 3, so MONTHS.at(2) followed by " 2024". Text whose month is not a number
// gives 0 and, like anything outside 1 to 12, is returned unchanged, which also keeps the index
// into MONTHS within range.
QString month_text(const QString& month) {
    const int m = month.mid(5, 2).toInt();
    if (m < 1 || m > 12) return month;
    return MONTHS.at(m - 1) + QLatin1Char(' ') + month.left(4);
}

// Columns as wide as their contents, the one given taking what is left.
void fit_columns(QTableWidget* table, int stretched) {
    // Measures the rows present now, so callers fill the table before calling this.
    table->resizeColumnsToContents();
    table->horizontalHeader()->setSectionResizeMode(stretched, QHeaderView::Stretch);
}

// What the planner did with each request, for the box shown after a task.
QString plans_text(const QVariantList& plans) {
    // Reads the list built by plans_payload(), so the outcome words and keys must match in both
    // functions. One sent, one reused and one refused plan give the counts 1 and 1 followed by the
    // refusal's message; an empty list gives two zeros and no "No enviadas" part.
    int sent = 0;
    int reused = 0;
    QStringList refused;
    for (const QVariant& v : plans) {
        const QVariantMap p = v.toMap();
        const QString outcome = p.value(QStringLiteral("outcome")).toString();
        if (outcome == QLatin1String("sent")) ++sent;
        if (outcome == QLatin1String("reused")) ++reused;
        if (outcome == QLatin1String("refused")) refused << p.value(QStringLiteral("message")).toString();
    }
    QString text =
        QStringLiteral("Solicitudes enviadas: %1. Ya abiertas, que se siguen revisando: %2.").arg(sent).arg(reused);
    if (!refused.isEmpty()) text += QStringLiteral("\n\nNo enviadas:\n") + refused.join(QStringLiteral("\n\n"));
    return text;
}

// Packs the plans into plain variants, because a task hands its result to on_done as a QVariant.
// Whatever is neither Sent nor Reused is labelled "refused", so a new PlanOutcome value would be
// reported as a refusal until it gets its own case here.
QVariantList plans_payload(const std::vector<sat::PlannedRequest>& plans) {
    QVariantList out;
    for (const sat::PlannedRequest& p : plans) {
        const char* outcome = p.outcome == sat::PlanOutcome::Sent     ? "sent"
                              : p.outcome == sat::PlanOutcome::Reused ? "reused"
                                                                      : "refused";
        out.push_back(QVariantMap{{QStringLiteral("outcome"), QString::fromLatin1(outcome)},
                                  {QStringLiteral("message"), p.message}});
    }
    return out;
}

}  // namespace

// Builds the widgets first, then the listing threads, and connects the signals last. Filling the
// year list and ticking the check box already emit signals, and refresh() would then use tables
// and listings that do not exist yet. Nothing is loaded here: the first refresh() has to come from
// the owner or from a change of year or filter.
CompletenessPanel::CompletenessPanel(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    setObjectName(QStringLiteral("sat_completeness"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(
        TITLE, QStringLiteral("Compare lo que el SAT tiene registrado (sus metadatos) con lo que hay en el archivo. "
                              "Las recibidas canceladas no se pueden descargar del SAT y se muestran aparte.")));
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Año:"), this));
    year_combo = new QComboBox(this);
    const int current = Clock::today().year();
    // Newest year first, so the current year is the one selected at the start. The number is also
    // stored as item data, which is what year() reads.
    for (int y = current; y >= sat::earliest_request_day().year(); --y) year_combo->addItem(QString::number(y), y);
    row->addWidget(year_combo);
    gaps_only_check = new QCheckBox(QStringLiteral("Solo meses con faltantes"), this);
    gaps_only_check->setChecked(true);
    row->addWidget(gaps_only_check);
    metadata_button = new QPushButton(QStringLiteral("Solicitar metadatos del año"), this);
    fill_button = primary(new QPushButton(QStringLiteral("Descargar lo que falta"), this));
    row->addWidget(metadata_button);
    row->addWidget(fill_button);
    row->addStretch(1);
    layout->addLayout(row);
    summary_label = new QLabel(this);
    summary_label->setWordWrap(true);
    layout->addWidget(summary_label);

    months_table = make_table(
        {QStringLiteral("Mes"), QStringLiteral("Tipo"), QStringLiteral("En el SAT"), QStringLiteral("En el archivo"),
         QStringLiteral("Faltan"), QStringLiteral("Canceladas"), QStringLiteral("Recibidas canceladas (sin XML)")},
        this);
    months_table->setObjectName(QStringLiteral("sat_completeness_months"));
    layout->addWidget(months_table, 1);
    missing_table = make_table(
        {QStringLiteral("UUID"), QStringLiteral("Emisor"), QStringLiteral("Monto"), QStringLiteral("Fecha")}, this);
    missing_table->setObjectName(QStringLiteral("sat_completeness_missing"));
    layout->addWidget(missing_table, 1);

    // Each table has its own listing, so a reading of the missing CFDI can be superseded without
    // disturbing that of the months.
    months_listing_ = new ListingThread(shell_.workers(), QStringLiteral("completeness_months"), this);
    missing_listing_ = new ListingThread(shell_.workers(), QStringLiteral("completeness_missing"), this);

    connect(year_combo, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    connect(gaps_only_check, &QCheckBox::toggled, this, [this] { refresh(); });
    // This also fires when show_months() selects a row from code, which is how the lower table
    // gets its first contents.
    connect(months_table, &QTableWidget::itemSelectionChanged, this, [this] { show_missing(); });
    connect(metadata_button, &QPushButton::clicked, this, [this] { request_metadata(); });
    connect(fill_button, &QPushButton::clicked, this, [this] { fill_gaps(); });
}

// Gives 0 if no year is selected, since an empty variant converts to 0.
int CompletenessPanel::year() const { return year_combo->currentData().toInt(); }

bool CompletenessPanel::busy() const { return months_listing_->pending() || missing_listing_->pending(); }

// Without a working RFC both readings are superseded before the tables are emptied, as a late
// result would otherwise put the previous RFC's rows back. With one, the old rows stay visible
// until show_months() replaces them.
void CompletenessPanel::refresh() {
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    if (!account) {
        months_listing_->supersede();
        missing_listing_->supersede();
        months_table->setRowCount(0);
        missing_table->setRowCount(0);
        summary_label->setText(QStringLiteral("Seleccione un RFC de trabajo."));
        return;
    }
    // Read on the page's own thread: over years of metadata the counts take longer than a frame.
    const QString rfc = account->rfc;
    // Read here and captured by value, because the reading runs on another thread, where widgets
    // must not be touched.
    const int y = year();
    months_listing_->run<std::vector<sat::MonthCompleteness>>(
        [rfc, y](UnitOfWork& db) { return sat::completeness(db, rfc, y); },
        [this](std::vector<sat::MonthCompleteness> months) { show_months(months); },
        [this](const QString& kind, const QString& message) { listing_failed(kind, message); });
}

// Serves both listings and leaves the tables as they are. An exception from the log is swallowed,
// so a failure to record the error cannot escape from the callback that reports it.
void CompletenessPanel::listing_failed(const QString& kind, const QString& message) {
    summary_label->setText(QStringLiteral("No se pudo calcular la completitud: %1: %2").arg(kind, message));
    try {
        log_event(QStringLiteral("UI"), QStringLiteral("Error refrescando Completitud: %1: %2").arg(kind, message),
                  QStringLiteral("ERROR"));
    } catch (...) {
    }
}

// Rebuilds the upper table and the summary from one reading. The totals are added before the
// filter is applied, so hidden months still count: a month with 40 CFDI at the SAT and none
// missing or unavailable gets no row, yet adds 40 to the total in the summary.
void CompletenessPanel::show_months(const std::vector<sat::MonthCompleteness>& months) {
    months_table->setRowCount(0);
    missing_table->setRowCount(0);
    std::int64_t sat_total = 0;
    std::int64_t missing_total = 0;
    std::int64_t unavailable_total = 0;
    for (const sat::MonthCompleteness& m : months) {
        sat_total += m.sat;
        missing_total += m.missing;
        unavailable_total += m.unavailable;
        // Unless every month is asked for, only those with something to tell.
        if (gaps_only_check->isChecked() && m.missing == 0 && m.unavailable == 0) continue;
        const int r = months_table->rowCount();
        months_table->insertRow(r);
        auto* first = cell(month_text(m.month));
        // The first cell carries the month and direction in their raw form, since the visible text
        // is reformatted for reading; show_missing() takes its query values from here.
        first->setData(Qt::UserRole, m.month);
        first->setData(Qt::UserRole + 1, m.direction);
        months_table->setItem(r, 0, first);
        months_table->setItem(r, 1, cell(sat::direction_text(m.direction)));
        months_table->setItem(r, 2, cell(QString::number(m.sat), true));
        months_table->setItem(r, 3, cell(QString::number(m.archived), true));
        QTableWidgetItem* missing = cell(QString::number(m.missing), true);
        if (m.missing > 0) {
            missing->setForeground(QColor(QStringLiteral("#dc2626")));
            QFont bold = missing->font();
            bold.setBold(true);
            missing->setFont(bold);
        }
        months_table->setItem(r, 4, missing);
        months_table->setItem(r, 5, cell(QString::number(m.cancelled), true));
        months_table->setItem(r, 6, cell(QString::number(m.unavailable), true));
    }
    // Tested first because a year without metadata also has nothing missing, and the next branch
    // would declare it complete.
    if (sat_total == 0) {
        summary_label->setText(
            QStringLiteral("No hay metadatos del SAT para %1. Use \"Solicitar metadatos del año\".").arg(year()));
    } else if (missing_total == 0) {
        summary_label->setText(
            QStringLiteral("%1 completo: el archivo tiene todos los CFDI que el SAT reporta (%2).")
                .arg(year())
                .arg(sat_total) +
            (unavailable_total > 0
                 ? QStringLiteral(" %1 recibidas canceladas no se pueden descargar.").arg(unavailable_total)
                 : QString()));
    } else {
        summary_label->setText(QStringLiteral("Faltan %1 CFDI de %2 que el SAT reporta en %3. Elija un mes para ver "
                                              "cuáles.")
                                   .arg(missing_total)
                                   .arg(sat_total)
                                   .arg(year()));
    }
    // Depends on the year's total, not on the rows the filter leaves or on the selected month.
    fill_button->setEnabled(missing_total > 0);
    fit_columns(months_table, 6);
    // Selecting the first row triggers show_missing(). With no rows, the lower table simply stays
    // empty, as it was cleared above.
    if (months_table->rowCount() > 0) months_table->selectRow(0);
}

// Runs on every change of selection, including while the upper table is being emptied, so there
// may be no current row or no item in it. In that case the pending reading is superseded, lest an
// earlier month's CFDI appear under no selection.
void CompletenessPanel::show_missing() {
    missing_table->setRowCount(0);
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    const int r = months_table->currentRow();
    if (!account || r < 0 || !months_table->item(r, 0)) {
        missing_listing_->supersede();
        return;
    }
    const QString rfc = account->rfc;
    const QString month = months_table->item(r, 0)->data(Qt::UserRole).toString();
    const QString direction = months_table->item(r, 0)->data(Qt::UserRole + 1).toString();
    missing_listing_->run<std::vector<sat::MissingCfdi>>(
        [rfc, month, direction](UnitOfWork& db) { return sat::missing_cfdi(db, rfc, month, direction); },
        [this](std::vector<sat::MissingCfdi> missing) { fill_missing(missing); },
        [this](const QString& kind, const QString& message) { listing_failed(kind, message); });
}

void CompletenessPanel::fill_missing(const std::vector<sat::MissingCfdi>& missing) {
    missing_table->setRowCount(0);
    for (const sat::MissingCfdi& c : missing) {
        const int row = missing_table->rowCount();
        missing_table->insertRow(row);
        missing_table->setItem(row, 0, cell(c.uuid));
        missing_table->setItem(row, 1, cell(c.rfc_emisor + QStringLiteral(" · ") + c.nombre_emisor));
        missing_table->setItem(row, 2, cell(money(c.monto), true));
        // Only the date is reformatted; mid(10) appends whatever follows its ten characters, such
        // as the time, and is empty when the text has no more.
        missing_table->setItem(row, 3, cell(sat::display_date(c.fecha_emision) + c.fecha_emision.mid(10)));
    }
    fit_columns(missing_table, 1);
}

// Common path of both buttons. It does nothing without a working RFC, and the e.firma is only
// asked about once there is one. The year and user are fixed before the task starts, so changing
// the year meanwhile does not alter what is requested. The note is appended to the result whatever
// the outcomes were.
void CompletenessPanel::send_plans(const QString& title, const QString& note, PlanFn plan) {
    const std::int64_t rfc_id = shell_.working_rfc_id();
    if (rfc_id <= 0 || !shell_.efirma_ready(true)) return;
    const int y = year();
    const std::int64_t user_id = shell_.current_user().id;
    TaskOptions options;
    options.buttons = {metadata_button, fill_button};
    options.sat_errors = true;
    options.on_done = [this, note](const QVariant& result) {
        shell_.prompts().information(shell_.window_widget(), TITLE, plans_text(result.toList()) + note);
    };
    shell_.run_task(
        title, [rfc_id, y, user_id, plan = std::move(plan)](UnitOfWork& db) { return plan(db, rfc_id, y, user_id); },
        options);
}

void CompletenessPanel::request_metadata() {
    send_plans(QStringLiteral("Solicitando metadatos al SAT"),
               QStringLiteral("\n\nEl programa revisa solo las solicitudes y actualiza esta vista al terminar."),
               [](UnitOfWork& db, std::int64_t rfc_id, int y, std::int64_t user_id) -> QVariant {
                   // The range is the calendar year cut at both ends: not before the earliest day
                   // that can be requested, nor after today. On 10 May 2025, choosing 2025 asks
                   // for 1 January to 10 May, while a past year ends on 31 December.
                   QDate from(y, 1, 1);
                   if (from < sat::earliest_request_day()) from = sat::earliest_request_day();
                   const QDate to = std::min(QDate(y, 12, 31), Clock::today());
                   std::vector<sat::PlannedRequest> plans;
                   // Issued and received CFDI are requested separately, so the box counts two
                   // plans for one click.
                   for (const QString& d : {sat::DIRECTION_EMITIDOS, sat::DIRECTION_RECIBIDOS}) {
                       plans.push_back(sat::send_planned(db, rfc_id, sat::metadata_direction(d), from, to, user_id));
                   }
                   return plans_payload(plans);
               });
}

void CompletenessPanel::fill_gaps() {
    send_plans(QStringLiteral("Solicitando al SAT lo que falta"),
               QStringLiteral("\n\nSe pidieron solo los meses (o días) con faltantes; se descargarán "
                              "automáticamente cuando el SAT los tenga."),
               [](UnitOfWork& db, std::int64_t rfc_id, int y, std::int64_t user_id) -> QVariant {
                   // The sat:: prefix is needed: inside this member function the bare name would
                   // find CompletenessPanel::fill_gaps(). The planner receives only the RFC, year
                   // and user, so the selected month and the filter do not narrow what is
                   // requested.
                   return plans_payload(sat::fill_gaps(db, rfc_id, y, user_id));
               });
}

}  // namespace quillan
