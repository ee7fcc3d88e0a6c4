/*
 * Computes the DIOT of one RFC over a date range, shows the counts and findings, and saves the
 * result as the SAT text file or an Excel workbook. A click goes through start, which checks the
 * RFC and reads the dates on the GUI thread, then hands the computation and the building of the
 * file bytes to a shell task. The task's DiotOutcome travels back in a QVariant to finish, while
 * an error message goes to fail; both switch off the busy bar that start switched on. Separately,
 * diot_card offers the same computation to the reports page and is registered during static
 * initialization, with no page object needed.
 */
#include "gui/pages/diot_page.h"

#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/clock.h"
#include "core/errors.h"
#include "diot/diot_reports.h"
#include "gui/generated_file.h"
#include "gui/page_registry.h"
#include "gui/pages/reports_page.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "security/accounts.h"

namespace quillan {

namespace {

// What a task hands back: the computation, and the file bytes or the refusal of the text file.
struct DiotOutcome {
    // Filled for each action, since finish updates the cards from it even when no file results.
    diot::DiotResult result;
    // Stays empty for a preview and for a refused text file.
    QByteArray bytes;
    // Message of the ValidationError that diot_txt threw; empty means finish may go on to save the
    // bytes.
    QString refusal;
};

QDateEdit* date_field(const QDate& initial, QWidget* parent) {
    auto* edit = new QDateEdit(initial, parent);
    edit->setCalendarPopup(true);
    edit->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
    return edit;
}

// The reports page's DIOT card: the same gathering as the page, over the card's period; "csv" is the SAT
// text file. Runs on the reports task's thread.
reports::GeneratedFile diot_card(UnitOfWork& db, const ReportFilters& filters,
                                 const std::vector<reports::CfdiRow>& /*rows*/, const QString& fmt,
                                 const QString& stamp) {
    const QString& rfc = filters.account.rfc;
    const diot::DiotResult r = diot::compute_diot(db, rfc, filters.date_from, filters.date_to);
    const QString base = QStringLiteral("DIOT_") + rfc + QLatin1Char('_') + stamp;
    // Only "xlsx" selects the workbook; another format value falls through to the text file.
    if (fmt == QStringLiteral("xlsx")) {
        return {diot::diot_workbook(r.records, r.warnings, r.errors), base + QStringLiteral(".xlsx"),
                QStringLiteral("Excel (*.xlsx)"), QStringLiteral("Reporte DIOT")};
    }
    // A ValidationError from diot_txt is not caught here, unlike in DiotPage::start, so a refusal
    // leaves this function as an exception for the reports task to deal with.
    return {diot::diot_txt(r), base + QStringLiteral(".txt"), QStringLiteral("Texto SAT (*.txt)"),
            QStringLiteral("Archivo DIOT SAT")};
}

// The comma expression exists for its side effect: initializing this constant registers diot_card,
// and the true merely gives the constant a value. The constructor's cast to void counts as a use
// of it.
const bool CARD_INSTALLED = (set_diot_report_builder(diot_card), true);

}  // namespace

}  // namespace quillan

// The macro specializes a Qt template, so it has to stand at global scope; that is why the
// namespace is closed and reopened around it. It must also come before the first
// QVariant::fromValue or value call on DiotOutcome.
Q_DECLARE_METATYPE(quillan::DiotOutcome)

namespace quillan {

DiotPage::DiotPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    (void)CARD_INSTALLED;
    auto* layout = new QVBoxLayout(this);

    auto* head = new QHBoxLayout();
    head->addWidget(section_title(QStringLiteral("DIOT 2025+"),
                                  QString::fromUtf8("Prevalidación, archivo TXT para el SAT y papel de trabajo en "
                                                    "Excel.")),
                    1);
    auto* badge = new QLabel(QStringLiteral("BETA"), this);
    badge->setAlignment(Qt::AlignCenter);
    badge->setFixedWidth(72);
    badge->setStyleSheet(
        QStringLiteral("background: #f97316; color: white; font-weight: 800; font-size: 10pt; "
                       "border-radius: 12px; padding: 6px 12px;"));
    head->addWidget(badge, 0, Qt::AlignTop);
    layout->addLayout(head);

    auto* note = new QLabel(QString::fromUtf8("Módulo en etapa BETA: revise los resultados con su contador antes "
                                              "de presentar la DIOT."),
                            this);
    note->setWordWrap(true);
    note->setStyleSheet(
        QStringLiteral("background: #fff7ed; border: 1px solid #fdba74; border-radius: 8px; "
                       "padding: 10px; color: #9a3412; font-weight: 600;"));
    layout->addWidget(note);

    auto* period = new QGroupBox(QStringLiteral("Periodo DIOT"), this);
    auto* row = new QHBoxLayout(period);
    // The date is read once and serves both fields, so the default period cannot straddle
    // midnight. On 17 March 2025 it runs from 01/03/2025 to 17/03/2025.
    const QDate today = Clock::today();
    row->addWidget(new QLabel(QStringLiteral("Desde"), period));
    date_from = date_field(QDate(today.year(), today.month(), 1), period);
    row->addWidget(date_from);
    row->addWidget(new QLabel(QStringLiteral("Hasta"), period));
    date_to = date_field(today, period);
    row->addWidget(date_to);
    preview_button = primary(new QPushButton(QStringLiteral("Prevalidar"), period));
    txt_button = new QPushButton(QStringLiteral("Generar TXT SAT"), period);
    xlsx_button = new QPushButton(QStringLiteral("Papel de trabajo Excel"), period);
    row->addWidget(preview_button);
    row->addWidget(txt_button);
    row->addWidget(xlsx_button);
    row->addStretch();
    layout->addWidget(period);

    // The page adds no items itself: it registers the selector with the shell and later only reads
    // the current entry, whose data must hold the account id that _diot_rfc looks up.
    rfc_combo = new QComboBox(this);
    rfc_combo->setVisible(false);
    rfc_combo->setEnabled(false);
    shell_.register_rfc_combo(rfc_combo);

    auto* cards = new QHBoxLayout();
    providers_card = card(QStringLiteral("Proveedores"), QStringLiteral("0"), QStringLiteral("#2563eb"));
    warnings_card = card(QStringLiteral("Advertencias"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    errors_card = card(QStringLiteral("Errores"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    cards->addWidget(providers_card);
    cards->addWidget(warnings_card);
    cards->addWidget(errors_card);
    layout->addLayout(cards);

    auto* busy = new QHBoxLayout();
    progress_label = new QLabel(QString::fromUtf8("Calculando DIOT…"), this);
    progress = new QProgressBar(this);
    progress->setRange(0, 0);  // the computation reports no steps: a busy bar
    progress->setMaximumHeight(14);
    progress->setTextVisible(false);
    busy->addWidget(progress_label);
    busy->addWidget(progress, 1);
    layout->addLayout(busy);
    // The bar starts hidden because set_busy is otherwise called only around a run.
    progress_label->setVisible(false);
    progress->setVisible(false);

    output = new QPlainTextEdit(this);
    output->setReadOnly(true);
    layout->addWidget(output, 1);

    connect(preview_button, &QPushButton::clicked, this, &DiotPage::diot_preview);
    connect(txt_button, &QPushButton::clicked, this, &DiotPage::diot_txt);
    connect(xlsx_button, &QPushButton::clicked, this, &DiotPage::diot_xlsx);
}

// Resolves the selected account id to its RFC text, checking the selection first, then the
// permission, then that the account exists. Must run on the GUI thread, because it uses the combo
// and the window's own unit of work.
QString DiotPage::_diot_rfc() {
    const QVariant id = rfc_combo->currentData();
    // An empty combo has index -1, and an entry without data gives an invalid QVariant; both count
    // as nothing selected.
    if (rfc_combo->currentIndex() < 0 || !id.isValid()) throw ValidationError(QStringLiteral("Seleccione un RFC."));
    if (!shell_.rfc_allowed(id.toLongLong())) throw ValidationError(QStringLiteral("No tiene permiso para este RFC."));
    const auto account = find_rfc_account(shell_.window_db(), id.toLongLong());
    // The lookup only reads, so nothing is lost by rolling back. It comes before the null check so
    // that a missing account also leaves the window's unit of work rolled back.
    shell_.window_db().rollback();
    if (!account) throw ValidationError(QStringLiteral("Seleccione un RFC."));
    return account->rfc;
}

void DiotPage::diot_preview() { start(Action::Preview); }

void DiotPage::diot_txt() { start(Action::Txt); }

void DiotPage::diot_xlsx() { start(Action::Xlsx); }

void DiotPage::set_busy(bool busy) {
    progress->setVisible(busy);
    progress_label->setVisible(busy);
}

// Common path of the three buttons. The action travels with the task and its callbacks, so the
// same choice decides what is built and how the outcome is shown.
void DiotPage::start(Action action) {
    QString rfc;
    try {
        rfc = _diot_rfc();
    } catch (const std::exception& e) {
        // No task has started at this point, so fail is called directly; its set_busy(false) then
        // changes nothing.
        fail(action, error_text(e));
        return;
    }
    // The dates are copied out of the widgets here because the task body runs on another thread
    // and must not touch them. Editing a field during the run does not alter the period being
    // computed.
    const QDate from = date_from->date();
    const QDate to = date_to->date();
    TaskOptions options;
    options.buttons = {preview_button, txt_button, xlsx_button};
    // The page can be destroyed before the task ends; the QPointer then turns null and the
    // callbacks do nothing instead of reaching a dead object.
    QPointer<DiotPage> self(this);
    options.on_done = [self, action, rfc, from](const QVariant& result) {
        if (self) self->finish(action, rfc, from, result);
    };
    options.on_error = [self, action](const QString& message) {
        if (self) self->fail(action, message);
    };
    set_busy(true);
    shell_.run_task(
        QString::fromUtf8("Calculando DIOT"),
        [action, rfc, from, to](UnitOfWork& db) {
            DiotOutcome out;
            out.result = diot::compute_diot(db, rfc, from, to);
            if (action == Action::Xlsx) {
                out.bytes = diot::diot_workbook(out.result.records, out.result.warnings, out.result.errors);
            } else if (action == Action::Txt) {
                // Catching the refusal inside the task lets the computed result return with it, so
                // finish can still update the cards. Letting it escape would lose the counts that
                // help explain the refusal.
                try {
                    out.bytes = diot::diot_txt(out.result);
                } catch (const ValidationError& e) {
                    out.refusal = e.message();
                }
            }
            return QVariant::fromValue(out);
        },
        std::move(options));
}

// Puts the sizes of the three lists on the cards and raises a toast for an unreadable
// configuration. The loop stops at the first such warning, so several of them still give one
// toast.
void DiotPage::show_counts(const diot::DiotResult& r) {
    providers_card->value_label->setText(QString::number(r.records.size()));
    warnings_card->value_label->setText(QString::number(r.warnings.size()));
    errors_card->value_label->setText(QString::number(r.errors.size()));
    for (const diot::Finding& f : r.warnings) {
        if (f.tipo == QStringLiteral("CONFIG_ILEGIBLE")) {
            shell_.toast(f.detalle, QString(), {}, 8000, QStringLiteral("warn"));
            break;
        }
    }
}

// Receives the outcome on success, including a refused text file. The counts are refreshed first,
// before the early returns, so they match the latest computation whichever action ran.
void DiotPage::finish(Action action, const QString& rfc, const QDate& from, const QVariant& result) {
    set_busy(false);
    const DiotOutcome out = result.value<DiotOutcome>();
    show_counts(out.result);
    if (action == Action::Preview) {
        QString text = QStringLiteral("Proveedores: %1\nAdvertencias: %2\nErrores: %3\n\n")
                           .arg(out.result.records.size())
                           .arg(out.result.warnings.size())
                           .arg(out.result.errors.size());
        QStringList lines;
        // Errors are listed ahead of warnings. With 12 providers, 2 warnings and 1 error, the text
        // shows the three totals, a blank line, the error and then the two warnings.
        for (const diot::Finding& f : out.result.errors) lines << diot::render_finding(f);
        for (const diot::Finding& f : out.result.warnings) lines << diot::render_finding(f);
        output->setPlainText(text + lines.join(QLatin1Char('\n')));
        return;
    }
    if (!out.refusal.isEmpty()) {
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("DIOT"), out.refusal);
        return;
    }
    try {
        // Preview and refusals have returned by now, leaving Txt or Xlsx with bytes to save. The
        // file name is built from the RFC and the start date captured in start, not from the
        // current widget values.
        if (action == Action::Txt) {
            (void)write_generated_file(shell_, out.bytes, diot::txt_file_name(rfc, from),
                                       QStringLiteral("Texto SAT (*.txt)"), QStringLiteral("DIOT SAT"));
        } else {
            (void)write_generated_file(shell_, out.bytes, diot::workbook_file_name(rfc, from),
                                       QStringLiteral("Excel (*.xlsx)"), QStringLiteral("Papel de trabajo DIOT"));
        }
    } catch (const std::exception& e) {
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("DIOT"), error_text(e));
    }
}

// Reached from start when the RFC check fails and from the task's error callback. A preview error
// replaces the text in the output box, while the file actions use a dialog; the cards keep their
// earlier counts.
void DiotPage::fail(Action action, const QString& message) {
    set_busy(false);
    if (action == Action::Preview)
        output->setPlainText(message);
    else
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("DIOT"), message);
}

// The page is created without a parent, so whoever receives it has to place it in the window or
// delete it.
QWidget* build_diot(Shell& shell) { return new DiotPage(shell); }

}  // namespace quillan

QUILLAN_PAGE(diot_page) { return {quillan::PageId::Diot, quillan::build_diot, {}}; }
