#include "gui/pages/monitor_page.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/display.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/page_registry.h"
#include "gui/pages/sat_page.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "security/accounts.h"
#include "status/monitor_data.h"
#include "status/status_worker.h"

namespace quillan {

namespace {

const QStringList STATUS_COLUMNS = {QStringLiteral("UUID"),
                                    QStringLiteral("Estado SAT"),
                                    QStringLiteral("Cancelable"),
                                    QStringLiteral("Estatus cancelación"),
                                    QStringLiteral("EFOS"),
                                    QStringLiteral("Última validación"),
                                    QStringLiteral("Cambio de estado"),
                                    QStringLiteral("Error")};
const QStringList REQUEST_COLUMNS = {
    QStringLiteral("ID"),       QStringLiteral("RFC"),     QStringLiteral("Tipo"),
    QStringLiteral("Periodo"),  QStringLiteral("ID SAT"),  QStringLiteral("Estado"),
    QStringLiteral("Progreso"), QStringLiteral("Mensaje"), QStringLiteral("Última actualización")};

QString grouped(std::int64_t n) {
    return QLocale(QLocale::English).toString(static_cast<qlonglong>(n));
}

QString local_minutes(const QString& timestamp) {
    const std::optional<QDateTime> t = local_time(timestamp);
    return t ? t->toString(QStringLiteral("dd/MM/yyyy HH:mm")) : QString();
}

QTableWidgetItem* item(const QString& text) {
    auto* it = new QTableWidgetItem(text);
    it->setFlags(it->flags() & ~Qt::ItemIsEditable);
    return it;
}

QFont bold_status_font() {
    QFont font(QStringLiteral("Segoe UI"), 9);
    font.setBold(true);
    return font;
}

QTableWidget* make_table(const QStringList& columns, const QString& key, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(columns.size()), parent);
    table->setObjectName(key);
    table->setHorizontalHeaderLabels(columns);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    return table;
}

// The one place where a batch's thread is wired: a QThread without parent, the worker moved onto it and
// deleted there, the thread quit from the worker's own thread (so a wait for it never needs the GUI loop)
// and registered with the window, whose shutdown asks it to stop between CFDI.
QThread* start_batch_thread(Shell& shell, status::CfdiStatusWorker* worker) {
    auto* thread = new QThread;
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, &status::CfdiStatusWorker::run);
    QObject::connect(worker, &status::CfdiStatusWorker::finished, thread, &QThread::quit,
                     Qt::DirectConnection);
    QObject::connect(worker, &status::CfdiStatusWorker::failed, thread, &QThread::quit, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    shell.add_dedicated_worker(thread);
    thread->start();
    return thread;
}

}  // namespace

std::optional<QString> cancellation_alert(const std::vector<status::StatusChange>& changes) {
    QStringList uuids;
    for (const status::StatusChange& c : changes) {
        if (status::normalized_estado(c.to) == QLatin1String("CANCELADO"))
            uuids << c.uuid;
    }
    if (uuids.isEmpty())
        return std::nullopt;
    QString text = QStringLiteral("El SAT reportó %1 CFDI que cambiaron a CANCELADO:").arg(uuids.size()) +
                   QLatin1Char('\n') + uuids.mid(0, 10).join(QLatin1Char('\n'));
    if (uuids.size() > 10)
        text += QLatin1Char('\n') + QStringLiteral("… y %1 más").arg(uuids.size() - 10);
    return text;
}

MonitorPage::MonitorPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    build_monitor();
    shell_.hooks().start_cfdi_status_monitor = [this](bool force, int limit) {
        start_cfdi_status_monitor(force, limit);
    };
    // The window's timers for the batch; they keep running while the window is hidden in the tray.
    first_timer = new QTimer(this);
    first_timer->setSingleShot(true);
    connect(first_timer, &QTimer::timeout, this, &MonitorPage::maybe_cfdi_status_monitor);
    first_timer->start(MONITOR_FIRST_BATCH_MS);
    batch_timer = new QTimer(this);
    connect(batch_timer, &QTimer::timeout, this, &MonitorPage::maybe_cfdi_status_monitor);
    batch_timer->start(MONITOR_BATCH_EVERY_MS);
}

MonitorPage::~MonitorPage() {
    // The page goes away with the window: a batch still going stops before its next CFDI rather than have
    // its running thread destroyed.
    if (cfdi_status_thread && cfdi_status_thread->isRunning()) {
        cfdi_status_thread->requestInterruption();
        cfdi_status_thread->wait();
    }
}

void MonitorPage::build_monitor() {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(
        MONITOR_PAGE_TITLE, QStringLiteral("El programa consulta al SAT si sus CFDI siguen vigentes o fueron "
                                           "cancelados (cada CFDI se revisa como máximo cada 12 horas).")));
    auto* first_row = new QHBoxLayout;
    requests_card =
        card(QStringLiteral("Solicitudes de descarga"), QStringLiteral("0"), QStringLiteral("#2563eb"));
    in_process_card = card(QStringLiteral("En proceso"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    done_card = card(QStringLiteral("Completadas"), QStringLiteral("0"), QStringLiteral("#16a34a"));
    errors_card = card(QStringLiteral("Con errores"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    local_card = card(QStringLiteral("CFDI locales"), QStringLiteral("0"), QStringLiteral("#7c3aed"));
    for (Card* c : {requests_card, in_process_card, done_card, errors_card, local_card})
        first_row->addWidget(c);
    layout->addLayout(first_row);
    auto* second_row = new QHBoxLayout;
    vigentes_card = card(QStringLiteral("SAT · Vigentes"), QStringLiteral("0"), QStringLiteral("#16a34a"));
    cancelados_card =
        card(QStringLiteral("SAT · Cancelados"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    pending_card = card(QStringLiteral("Pendientes validar"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    failures_card = card(QStringLiteral("Fallos consulta"), QStringLiteral("0"), QStringLiteral("#64748b"));
    for (Card* c : {vigentes_card, cancelados_card, pending_card, failures_card})
        second_row->addWidget(c);
    layout->addLayout(second_row);

    auto* group = new QGroupBox(QStringLiteral("Vigilancia CFDI contra SAT"), this);
    auto* group_layout = new QVBoxLayout(group);
    auto* explain =
        new QLabel(QStringLiteral("El monitor consulta el servicio oficial ConsultaCFDI del SAT y detecta "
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
    connect(validate_button, &QPushButton::clicked, this, [this] { start_cfdi_status_monitor(true, 100); });
    action_row->addWidget(validate_button);
    group_layout->addLayout(action_row);
    status_table = make_table(STATUS_COLUMNS, QStringLiteral("cfdi_status_table"), group);
    status_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    status_table->setAlternatingRowColors(true);
    group_layout->addWidget(status_table);
    layout->addWidget(group, 1);

    auto* requests_row = new QHBoxLayout;
    requests_row->addWidget(new QLabel(QStringLiteral("Solicitudes de descarga"), this));
    requests_row->addStretch(1);
    only_pending_check = new QCheckBox(QStringLiteral("Solo pendientes"), this);
    connect(only_pending_check, &QCheckBox::toggled, this, [this] { refresh_monitor(); });
    requests_row->addWidget(only_pending_check);
    refresh_button = new QPushButton(QStringLiteral("Actualizar ahora"), this);
    connect(refresh_button, &QPushButton::clicked, this, [this] { refresh_monitor(); });
    requests_row->addWidget(refresh_button);
    layout->addLayout(requests_row);
    requests_table = make_table(REQUEST_COLUMNS, QStringLiteral("mon_table"), this);
    layout->addWidget(requests_table, 1);
}

void MonitorPage::refresh_monitor() {
    UnitOfWork& db = shell_.window_db();
    const std::int64_t rfc_id = shell_.working_rfc_id();
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    const QString rfc = account ? account->rfc : QString();
    status::MonitorSnapshot snap;
    try {
        snap = status::monitor_snapshot(db, account ? std::optional<std::int64_t>(rfc_id) : std::nullopt, rfc,
                                        only_pending_check->isChecked());
        db.rollback();
    } catch (...) {
        db.rollback();
        throw;
    }
    requests_card->value_label->setText(grouped(snap.requests.total));
    in_process_card->value_label->setText(grouped(snap.requests.waiting));
    done_card->value_label->setText(grouped(snap.requests.done));
    errors_card->value_label->setText(grouped(snap.requests.failures));
    local_card->value_label->setText(grouped(snap.status.cfdi));
    vigentes_card->value_label->setText(grouped(snap.status.vigentes));
    cancelados_card->value_label->setText(grouped(snap.status.cancelados));
    pending_card->value_label->setText(grouped(snap.status.pending()));
    failures_card->value_label->setText(grouped(snap.status.failures));

    const QFont status_font = bold_status_font();
    requests_table->setUpdatesEnabled(false);
    requests_table->setRowCount(static_cast<int>(snap.request_rows.size()));
    for (int r = 0; r < requests_table->rowCount(); ++r) {
        const sat::DownloadRequest& row = snap.request_rows[static_cast<std::size_t>(r)];
        const StatusStyle style = status_style(row.status);
        requests_table->setItem(r, 0, item(QString::number(row.id)));
        requests_table->setItem(r, 1, item(account ? rfc : QString::number(rfc_id)));
        requests_table->setItem(r, 2, item(row.direction));
        requests_table->setItem(
            r, 3, item(_fmt_date(row.date_from) + QStringLiteral(" → ") + _fmt_date(row.date_to)));
        requests_table->setItem(r, 4, item(row.sat_request_id));
        auto* state = item(style.label);
        state->setForeground(QColor(style.color));
        state->setFont(status_font);
        requests_table->setItem(r, 5, state);
        requests_table->setItem(r, 6,
                                item(style.progress ? QString::number(*style.progress) + QLatin1Char('%')
                                                    : QStringLiteral("En proceso")));
        requests_table->setItem(r, 7, item(_short_sat_message(row)));
        requests_table->setItem(r, 8, item(local_minutes(row.updated_at)));
    }
    requests_table->resizeColumnsToContents();
    requests_table->setUpdatesEnabled(true);

    status_table->setUpdatesEnabled(false);
    status_table->setRowCount(static_cast<int>(snap.status_rows.size()));
    for (int r = 0; r < status_table->rowCount(); ++r) {
        const status::StatusRow& row = snap.status_rows[static_cast<std::size_t>(r)];
        status_table->setItem(r, 0, item(row.uuid));
        auto* estado = item(row.estado.isEmpty() ? QStringLiteral("SIN ESTADO") : row.estado);
        const QString normal = status::normalized_estado(row.estado);
        if (normal == QLatin1String("CANCELADO") || normal == QLatin1String("VIGENTE")) {
            estado->setFont(status_font);
            estado->setForeground(QColor(normal == QLatin1String("CANCELADO") ? QStringLiteral("#dc2626")
                                                                              : QStringLiteral("#16a34a")));
        }
        status_table->setItem(r, 1, estado);
        status_table->setItem(r, 2, item(row.es_cancelable));
        status_table->setItem(r, 3, item(row.estatus_cancelacion));
        status_table->setItem(r, 4, item(row.validacion_efos));
        status_table->setItem(r, 5, item(local_minutes(row.checked_at)));
        status_table->setItem(r, 6, item(local_minutes(row.status_changed_at)));
        status_table->setItem(r, 7, item(row.last_error));
    }
    status_table->resizeColumnsToContents();
    status_table->setUpdatesEnabled(true);
}

void MonitorPage::maybe_cfdi_status_monitor() {
    start_cfdi_status_monitor(false, status::BATCH_LIMIT);
}

void MonitorPage::start_cfdi_status_monitor(bool force, int limit) {
    if (cfdi_status_worker_running) {
        if (force)
            shell_.toast(QStringLiteral("La validación contra el SAT ya está en curso."));
        return;
    }
    const std::optional<RfcAccount> account = shell_.current_rfc_account();
    if (!account || account->rfc.isEmpty())
        return;
    cfdi_status_worker_running = true;
    validate_button->setEnabled(false);
    progress_label->setText(QStringLiteral("Consultando estados en segundo plano…"));
    if (force)
        shell_.toast(QStringLiteral("Validando 100 CFDI contra el SAT en segundo plano…"), QString(), {},
                     4000);

    auto* worker = new status::CfdiStatusWorker(account->rfc, force, limit);
    if (adjust_batch)
        adjust_batch(worker->options);
    connect(worker, &status::CfdiStatusWorker::progress, this, &MonitorPage::on_cfdi_status_progress);
    connect(worker, &status::CfdiStatusWorker::finished, this, &MonitorPage::on_cfdi_status_finished);
    connect(worker, &status::CfdiStatusWorker::failed, this, &MonitorPage::on_cfdi_status_failed);
    cfdi_status_worker = worker;
    QThread* thread = start_batch_thread(shell_, worker);
    cfdi_status_thread = thread;
    // Only this batch's references: the thread's end arrives after the worker's last signal.
    connect(thread, &QThread::finished, this, [this, thread] {
        if (cfdi_status_thread == thread || cfdi_status_thread.isNull())
            _cleanup_cfdi_status_worker();
    });
}

void MonitorPage::on_cfdi_status_progress(int index, int total, const QString& uuid) {
    progress_label->setText(QStringLiteral("Validando %1/%2 · %3").arg(index).arg(total).arg(uuid));
}

void MonitorPage::on_cfdi_status_finished(const status::BatchStats& s) {
    progress_label->setText(
        QStringLiteral("Último lote: %1 consultados · %2 vigentes · %3 cancelados · %4 fallos")
            .arg(s.checked)
            .arg(s.vigentes)
            .arg(s.cancelados)
            .arg(s.errors));
    shell_.refresh_all();
    if (const std::optional<QString> alert = cancellation_alert(s.changes)) {
        shell_.tray_warning(QStringLiteral("Alerta CFDI cancelado"), *alert, 10000);
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("Alerta · CFDI cancelado"),
                                 *alert + QStringLiteral("\n\nRevise el módulo Alertas fiscales."));
    }
}

void MonitorPage::on_cfdi_status_failed(const QString& text) {
    progress_label->setText(QStringLiteral("No se pudo consultar al SAT: ") + text);
    try {
        log_event(status::LOG_KIND, text, QStringLiteral("ERROR"));
    } catch (...) {
    }
}

void MonitorPage::_cleanup_cfdi_status_worker() {
    cfdi_status_worker_running = false;
    validate_button->setEnabled(true);
    cfdi_status_thread = nullptr;
    cfdi_status_worker = nullptr;
    emit batch_ended();
}

}  // namespace quillan

QUILLAN_PAGE(monitor_page) {
    return {7, quillan::MONITOR_PAGE_TITLE,
            [](quillan::Shell& shell) -> QWidget* { return new quillan::MonitorPage(shell); },
            [](QWidget& page) { static_cast<quillan::MonitorPage&>(page).refresh_monitor(); }};
}
