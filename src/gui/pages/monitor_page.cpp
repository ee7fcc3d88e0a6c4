/*
 * Shows the download requests and CFDI states of the working RFC, and runs batches that ask the
 * SAT for the current state of its CFDI. refresh_monitor reads one snapshot from the window's
 * database and fills the cards and both tables from it. The timers, the button and the shell's
 * hook all lead to start_cfdi_status_monitor, which lets one batch at a time run on a worker
 * thread. The batch's signals update the progress line, refresh the window and raise the
 * cancellation alert; the worker's destruction then clears the running flag and enables the button
 * again.
 */
#include "gui/pages/monitor_page.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "core/clock.h"
#include "core/display.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/cell_table_model.h"
#include "gui/page_registry.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "gui/worker_thread.h"
#include "sat/request_text.h"
#include "security/accounts.h"
#include "status/monitor_data.h"
#include "status/status_worker.h"

namespace quillan {

namespace {

// Headings pair by position with the eight cells refresh_monitor builds for each status row, so a
// column added or moved here needs the same change there.
const QStringList STATUS_COLUMNS = {QStringLiteral("UUID"),
                                    QStringLiteral("Estado SAT"),
                                    QStringLiteral("Cancelable"),
                                    QStringLiteral("Estatus cancelación"),
                                    QStringLiteral("EFOS"),
                                    QStringLiteral("Última validación"),
                                    QStringLiteral("Cambio de estado"),
                                    QStringLiteral("Error")};
// The same pairing by position holds for the nine cells of each request row.
const QStringList REQUEST_COLUMNS = {
    QStringLiteral("ID"),       QStringLiteral("RFC"),     QStringLiteral("Tipo"),
    QStringLiteral("Periodo"),  QStringLiteral("ID SAT"),  QStringLiteral("Estado"),
    QStringLiteral("Progreso"), QStringLiteral("Mensaje"), QStringLiteral("Última actualización")};

// The locale is fixed to English so that 12345 reads "12,345" whatever the computer's regional
// settings are.
QString grouped(std::int64_t n) { return QLocale(QLocale::English).toString(static_cast<qlonglong>(n)); }

// Stored UTC timestamps as local day/month/year hour:minute, with the offset of now applied to every one (as
// local_time does), read once per refresh: asking the C library for the local time per cell costs a look
// at the time-zone file each time.
class LocalMinutes {
public:
    // Seconds east of UTC, so negative to the west: UTC-6 gives -21600.
    LocalMinutes() : offset_(Clock::now_local().offsetFromUtc()) {}
    // A blank timestamp, or one that yields no valid date, becomes an empty cell.
    [[nodiscard]] QString operator()(const QString& timestamp) const {
        if (timestamp.trimmed().isEmpty()) return {};
        const QDateTime utc = read_utc(timestamp);
        if (!utc.isValid()) return {};
        // The value stays marked as UTC and is moved by the offset, so toString() prints it
        // without a second conversion. With an offset of -21600, "2024-03-05 02:30:00" becomes
        // "04/03/2024 20:30".
        return utc.toUTC().addSecs(offset_).toString(QStringLiteral("dd/MM/yyyy HH:mm"));
    }

private:
    // The database form read field by field as UTC; the general parser goes through the C library's local
    // time for every value. Anything else is left to it.
    static QDateTime read_utc(const QString& t) {
        // Reads len digits starting at index from; the caller must have checked that they lie
        // inside the text. A character that is not a digit clears ok, and the number is then
        // thrown away. Since ok is never set back to true here, the order in which the three calls
        // of one constructor are evaluated does not matter.
        const auto num = [&t](int from, int len, bool& ok) {
            int v = 0;
            for (int i = from; i < from + len; ++i) {
                const QChar c = t.at(i);
                if (!c.isDigit()) ok = false;
                v = v * 10 + c.digitValue();
            }
            return v;
        };
        // The length test must stay first, because at() needs a valid index. The last digits read
        // are at 17 and 18, so 19 characters are enough, and whatever follows them, such as a
        // fraction of a second, is not read.
        if (t.size() >= 19 && t.at(4) == QLatin1Char('-') && t.at(10) == QLatin1Char(' ')) {
            bool ok = true;
            const QDate d(num(0, 4, ok), num(5, 2, ok), num(8, 2, ok));
            const QTime h(num(11, 2, ok), num(14, 2, ok), num(17, 2, ok));
            // Digits that form no real date or time, such as month 13, fall through to the general
            // parser.
            if (ok && d.isValid() && h.isValid()) return QDateTime(d, h, Qt::UTC);
        }
        return parse_db_timestamp(t);
    }

    qint64 offset_;
};

QFont bold_status_font() {
    QFont font(QStringLiteral("Segoe UI"), 9);
    font.setBold(true);
    return font;
}

// The view does not take ownership of its model, so the caller has to keep the model alive;
// build_monitor does so by making the page the parent of both models.
QTableView* make_table(CellTableModel* model, const QString& key, QWidget* parent) {
    auto* table = new QTableView(parent);
    table->setObjectName(key);
    table->setModel(model);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    // Fitting columns to their contents measures only the first rows, not all 500 of every refresh.
    table->horizontalHeader()->setResizeContentsPrecision(60);
    return table;
}

// A batch's thread comes from the window's workers: a QThread without parent, stopped between CFDI by the
// window's shutdown; the worker is deleted on its thread when run() returns.
QThread* start_batch_thread(Shell& shell, status::CfdiStatusWorker* worker) {
    return shell.workers().start(worker, &status::CfdiStatusWorker::run, QStringLiteral("estado SAT de CFDI"));
}

}  // namespace

// Goes by the new state of each change alone, normalized before it is compared. Having no value,
// rather than an empty text, tells the caller that there is nothing to announce.
std::optional<QString> cancellation_alert(const std::vector<status::StatusChange>& changes) {
    QStringList uuids;
    for (const status::StatusChange& c : changes) {
        if (status::normalized_estado(c.to) == QLatin1String("CANCELADO")) uuids << c.uuid;
    }
    if (uuids.isEmpty()) return std::nullopt;
    // Lists at most ten UUIDs to keep the message readable: 13 cancellations give a heading with
    // the full count of 13, ten UUIDs and "… y 3 más". mid() copes with fewer than ten.
    QString text = QStringLiteral("El SAT reportó %1 CFDI que cambiaron a CANCELADO:").arg(uuids.size()) +
                   QLatin1Char('\n') + uuids.mid(0, 10).join(QLatin1Char('\n'));
    if (uuids.size() > 10) text += QLatin1Char('\n') + QStringLiteral("… y %1 más").arg(uuids.size() - 10);
    return text;
}

MonitorPage::MonitorPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    // Comes first because the timers and the hook set up below lead to code that writes to these
    // widgets.
    build_monitor();
    // Calls through the hook reach the same method as the timers and the button, so the limit of
    // one batch at a time covers them too.
    shell_.hooks().start_cfdi_status_monitor = [this](bool force, int limit) {
        start_cfdi_status_monitor(force, limit);
    };
    // The window's timers for the batch; they keep running while the window is hidden in the tray.
    first_timer = new QTimer(this);
    first_timer->setSingleShot(true);
    connect(first_timer, &QTimer::timeout, this, &MonitorPage::maybe_cfdi_status_monitor);
    first_timer->start(MONITOR_FIRST_BATCH_MS);
    batch_timer = new QTimer(this);
    // Unlike first_timer, this one repeats. A tick that arrives while a batch is running is
    // dropped, not queued, because start_cfdi_status_monitor returns early.
    connect(batch_timer, &QTimer::timeout, this, &MonitorPage::maybe_cfdi_status_monitor);
    batch_timer->start(MONITOR_BATCH_EVERY_MS);
}

MonitorPage::~MonitorPage() {
    // A batch still going when the page goes away stops before its next CFDI (bounded wait); its reports to
    // this page are dropped with the page.
    if (cfdi_status_thread) (void)Workers::stop_thread(cfdi_status_thread, Workers::SHUTDOWN_WAIT);
}

void MonitorPage::build_monitor() {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(MONITOR_PAGE_TITLE,
                                    QStringLiteral("El programa consulta al SAT si sus CFDI siguen vigentes o fueron "
                                                   "cancelados (cada CFDI se revisa como máximo cada 12 horas).")));
    auto* first_row = new QHBoxLayout;
    requests_card = card(QStringLiteral("Solicitudes de descarga"), QStringLiteral("0"), QStringLiteral("#2563eb"));
    in_process_card = card(QStringLiteral("En proceso"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    done_card = card(QStringLiteral("Completadas"), QStringLiteral("0"), QStringLiteral("#16a34a"));
    errors_card = card(QStringLiteral("Con errores"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    local_card = card(QStringLiteral("CFDI locales"), QStringLiteral("0"), QStringLiteral("#7c3aed"));
    for (Card* c : {requests_card, in_process_card, done_card, errors_card, local_card}) first_row->addWidget(c);
    layout->addLayout(first_row);
    auto* second_row = new QHBoxLayout;
    vigentes_card = card(QStringLiteral("SAT · Vigentes"), QStringLiteral("0"), QStringLiteral("#16a34a"));
    cancelados_card = card(QStringLiteral("SAT · Cancelados"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    pending_card = card(QStringLiteral("Pendientes validar"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    failures_card = card(QStringLiteral("Fallos consulta"), QStringLiteral("0"), QStringLiteral("#64748b"));
    for (Card* c : {vigentes_card, cancelados_card, pending_card, failures_card}) second_row->addWidget(c);
    layout->addLayout(second_row);

    auto* group = new QGroupBox(QStringLiteral("Vigilancia CFDI contra SAT"), this);
    auto* group_layout = new QVBoxLayout(group);
    auto* explain = new QLabel(QStringLiteral("El monitor consulta el servicio oficial ConsultaCFDI del SAT y detecta "
                                              "cambios Vigente → Cancelado. Cada CFDI se revisa como máximo una vez "
                                              "cada 12 horas."),
                               group);
    explain->setWordWrap(true);
    explain->setStyleSheet(QStringLiteral("color: #475569;"));
    group_layout->addWidget(explain);
    auto* action_row = new QHBoxLayout;
    progress_label = new QLabel(QStringLiteral("Estado: listo"), group);
    action_row->addWidget(progress_label);
    action_row->addStretch(1);
    validate_button = primary(new QPushButton(QStringLiteral("Validar 100 CFDI ahora"), group));
    // Passes force as true, which also makes a refusal visible: a click during a batch started
    // elsewhere gets a toast, while a timer's attempt stays silent.
    connect(validate_button, &QPushButton::clicked, this, [this] { start_cfdi_status_monitor(true, 100); });
    action_row->addWidget(validate_button);
    group_layout->addLayout(action_row);
    status_model = new CellTableModel(STATUS_COLUMNS, bold_status_font(), this);
    status_table = make_table(status_model, QStringLiteral("cfdi_status_table"), group);
    status_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    status_table->setAlternatingRowColors(true);
    group_layout->addWidget(status_table);
    layout->addWidget(group, 1);

    auto* requests_row = new QHBoxLayout;
    requests_row->addWidget(new QLabel(QStringLiteral("Solicitudes de descarga"), this));
    requests_row->addStretch(1);
    only_pending_check = new QCheckBox(QStringLiteral("Solo pendientes"), this);
    // The filter is applied while the snapshot is read, not in the table, so a change of the box
    // needs a new read.
    connect(only_pending_check, &QCheckBox::toggled, this, [this] { refresh_monitor(); });
    requests_row->addWidget(only_pending_check);
    refresh_button = new QPushButton(QStringLiteral("Actualizar ahora"), this);
    connect(refresh_button, &QPushButton::clicked, this, [this] { refresh_monitor(); });
    requests_row->addWidget(refresh_button);
    layout->addLayout(requests_row);
    requests_model = new CellTableModel(REQUEST_COLUMNS, bold_status_font(), this);
    requests_table = make_table(requests_model, QStringLiteral("mon_table"), this);
    layout->addWidget(requests_table, 1);
}

void MonitorPage::refresh_monitor() {
    UnitOfWork& db = shell_.window_db();
    const std::int64_t rfc_id = shell_.working_rfc_id();
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    const QString rfc = account ? account->rfc : QString();
    status::MonitorSnapshot snap;
    try {
        // Without an account the snapshot is asked for with no RFC id and an empty RFC, rather
        // than with whatever id the shell holds.
        snap = status::monitor_snapshot(db, account ? std::optional<std::int64_t>(rfc_id) : std::nullopt, rfc,
                                        only_pending_check->isChecked());
        // The read has nothing to save, so it ends with a rollback on both paths and the window's
        // connection is not left inside a transaction. On failure the exception goes on to the
        // caller before a card or table has been touched, so the page keeps its earlier figures.
        db.rollback();
    } catch (...) {
        db.rollback();
        throw;
    }
    // Cards and tables are filled from the same snapshot, so the counts and the rows describe one
    // moment of the database.
    requests_card->value_label->setText(grouped(snap.requests.total));
    in_process_card->value_label->setText(grouped(snap.requests.waiting));
    done_card->value_label->setText(grouped(snap.requests.done));
    errors_card->value_label->setText(grouped(snap.requests.failures));
    local_card->value_label->setText(grouped(snap.status.cfdi));
    vigentes_card->value_label->setText(grouped(snap.status.vigentes));
    cancelados_card->value_label->setText(grouped(snap.status.cancelados));
    pending_card->value_label->setText(grouped(snap.status.pending()));
    failures_card->value_label->setText(grouped(snap.status.failures));

    const LocalMinutes local_minutes;
    std::vector<std::vector<Cell>> requests;
    requests.reserve(snap.request_rows.size());
    for (const sat::DownloadRequest& row : snap.request_rows) {
        const StatusStyle style = status_style(row.status);
        // The cells follow the order of REQUEST_COLUMNS. Without an account the RFC column falls
        // back to the numeric id. A known progress of 0 shows "0%", while a status that has no
        // progress value shows "En proceso".
        requests.push_back(
            {{QString::number(row.id)},
             {account ? rfc : QString::number(rfc_id)},
             {row.direction},
             {sat::display_date(row.date_from) + QStringLiteral(" → ") + sat::display_date(row.date_to)},
             {row.sat_request_id},
             {style.label, QColor(style.color), true},
             {style.progress ? QString::number(*style.progress) + QLatin1Char('%') : QStringLiteral("En proceso")},
             {sat::short_request_message(row)},
             {local_minutes(row.updated_at)}});
    }
    requests_model->set_rows(std::move(requests));
    // Has to follow set_rows, since the widths are measured on the rows the model holds at that
    // moment.
    requests_table->resizeColumnsToContents();

    std::vector<std::vector<Cell>> statuses;
    statuses.reserve(snap.status_rows.size());
    for (const status::StatusRow& row : snap.status_rows) {
        // The normalized form only chooses the colour; the cell shows the state as it was stored,
        // or "SIN ESTADO" when it is empty. States other than CANCELADO and VIGENTE keep the plain
        // look.
        const QString normal = status::normalized_estado(row.estado);
        Cell estado{row.estado.isEmpty() ? QStringLiteral("SIN ESTADO") : row.estado};
        if (normal == QLatin1String("CANCELADO")) estado = {estado.text, QColor(QStringLiteral("#dc2626")), true};
        if (normal == QLatin1String("VIGENTE")) estado = {estado.text, QColor(QStringLiteral("#16a34a")), true};
        statuses.push_back({{row.uuid},
                            estado,
                            {row.es_cancelable},
                            {row.estatus_cancelacion},
                            {row.validacion_efos},
                            {local_minutes(row.checked_at)},
                            {local_minutes(row.status_changed_at)},
                            {row.last_error}});
    }
    status_model->set_rows(std::move(statuses));
    status_table->resizeColumnsToContents();
}

// Called by both timers. With force false, an attempt made while a batch is running ends without a
// message.
void MonitorPage::maybe_cfdi_status_monitor() { start_cfdi_status_monitor(false, status::BATCH_LIMIT); }

void MonitorPage::start_cfdi_status_monitor(bool force, int limit) {
    // The flag is read and set on the GUI thread only, so it needs no lock. It stays set until the
    // worker has been destroyed, which is later than the finished or failed signal.
    if (cfdi_status_worker_running) {
        if (force) shell_.toast(QStringLiteral("La validación contra el SAT ya está en curso."));
        return;
    }
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    // Leaves before the flag, the button or the label is changed, so there is nothing to undo and
    // the next tick simply tries again.
    if (!account || account->rfc.isEmpty()) return;
    cfdi_status_worker_running = true;
    validate_button->setEnabled(false);
    progress_label->setText(QStringLiteral("Consultando estados en segundo plano…"));
    if (force) shell_.toast(QStringLiteral("Validando 100 CFDI contra el SAT en segundo plano…"), QString(), {}, 4000);

    auto* worker = new status::CfdiStatusWorker(account->rfc, force, limit);
    // An optional callback that may change the worker's options. It runs before the thread starts,
    // so the options are not altered while the batch is using them.
    if (adjust_batch) adjust_batch(worker->options);
    connect(worker, &status::CfdiStatusWorker::progress, this, &MonitorPage::on_cfdi_status_progress);
    connect(worker, &status::CfdiStatusWorker::finished, this, &MonitorPage::on_cfdi_status_finished);
    connect(worker, &status::CfdiStatusWorker::failed, this, &MonitorPage::on_cfdi_status_failed);
    cfdi_status_worker = worker;
    // The worker is deleted on its thread as that thread ends: the batch is over then. Connected before the
    // thread starts, so even a batch with nothing to check is seen to end.
    connect(worker, &QObject::destroyed, this, [this] { _cleanup_cfdi_status_worker(); });
    // The destroyed signal comes from the worker's thread and is queued to this one, so the
    // cleanup runs after this assignment even for a batch that ends at once. Otherwise the pointer
    // would be set again after being cleared.
    cfdi_status_thread = start_batch_thread(shell_, worker);
}

void MonitorPage::on_cfdi_status_progress(int index, int total, const QString& uuid) {
    progress_label->setText(QStringLiteral("Validando %1/%2 · %3").arg(index).arg(total).arg(uuid));
}

// Reports the batch but leaves the running flag and the button to the cleanup.
void MonitorPage::on_cfdi_status_finished(const status::BatchStats& s) {
    progress_label->setText(QStringLiteral("Último lote: %1 consultados · %2 vigentes · %3 cancelados · %4 fallos")
                                .arg(s.checked)
                                .arg(s.vigentes)
                                .arg(s.cancelados)
                                .arg(s.errors));
    // Refreshed before the alert, so the tables already show the new states while the user reads
    // the warning.
    shell_.refresh_all();
    // The alert goes out twice, as a tray message and as a prompt in the window, because batches
    // also run while the window is hidden.
    if (const std::optional<QString> alert = cancellation_alert(s.changes)) {
        shell_.tray_warning(QStringLiteral("Alerta CFDI cancelado"), *alert, 10000);
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("Alerta · CFDI cancelado"),
                                 *alert + QStringLiteral("\n\nRevise el módulo Alertas fiscales."));
    }
}

// The label is set first, so the user sees the failure even if the process log cannot be written.
// The button stays disabled until the cleanup, which follows a failed batch as it does a finished
// one.
void MonitorPage::on_cfdi_status_failed(const QString& text) {
    progress_label->setText(QStringLiteral("No se pudo consultar al SAT: ") + text);
    try {
        log_event(status::LOG_KIND, text, QStringLiteral("ERROR"));
    } catch (...) {
    }
}

// The single place where a batch's state is released, whether it finished, failed or was stopped,
// because it hangs on the worker's destruction and not on its result signals.
void MonitorPage::_cleanup_cfdi_status_worker() {
    cfdi_status_worker_running = false;
    validate_button->setEnabled(true);
    cfdi_status_thread = nullptr;
    cfdi_status_worker = nullptr;
    // Emitted last, so a listener that starts another batch from this signal finds the flag
    // already cleared and is not refused.
    emit batch_ended();
}

}  // namespace quillan

// The cast in the refresh function relies on the factory beside it, which creates a MonitorPage;
// the two have to change together.
QUILLAN_PAGE(monitor_page) {
    return {quillan::PageId::Estado, [](quillan::Shell& shell) -> QWidget* { return new quillan::MonitorPage(shell); },
            [](QWidget& page) { static_cast<quillan::MonitorPage&>(page).refresh_monitor(); }};
}
