#include "gui/pages/sat_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QEvent>
#include <QFont>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantMap>

#include "core/clock.h"
#include "core/config.h"
#include "core/display.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/generated_file.h"
#include "gui/page_registry.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "reports/writers.h"
#include "sat/sync.h"
#include "sat/verification.h"
#include "security/accounts.h"

namespace quillan {

using sat::DownloadRequest;

namespace {

const QString TITLE_DOWNLOAD = QStringLiteral("Descarga SAT");
const QString NO_SELECTION = QStringLiteral("Seleccione una solicitud de la tabla.");

enum Column {
    C_ID,
    C_RFC,
    C_TIPO,
    C_DESDE,
    C_HASTA,
    C_ID_SAT,
    C_ESTADO,
    C_AVANCE,
    C_MENSAJE,
    C_REVISION,
    C_TIEMPO
};
const QStringList COLUMNS = {QStringLiteral("ID"),      QStringLiteral("RFC"),
                             QStringLiteral("Tipo"),    QStringLiteral("Desde"),
                             QStringLiteral("Hasta"),   QStringLiteral("ID SAT"),
                             QStringLiteral("Estado"),  QStringLiteral("Avance"),
                             QStringLiteral("Mensaje"), QStringLiteral("Última revisión"),
                             QStringLiteral("Tiempo")};

enum View { V_NOT_HIDDEN, V_ERRORS, V_HIDDEN, V_ALL };

bool is_failure(const QString& status) {
    return sat::status_class(status) == sat::StatusClass::Failure;
}

// A SAT id that the verification can ask about (not a local marker of a recovered package or ZIP).
bool verifiable_id(const QString& sat_request_id) {
    const QString id = sat_request_id.trimmed();
    return !id.isEmpty() && !id.startsWith(sat::PACKAGE_ID_PREFIX) && !id.startsWith(sat::LOCAL_ID_PREFIX);
}

QSet<std::int64_t> hidden_ids(UnitOfWork& db, std::int64_t rfc_id) {
    QSet<std::int64_t> ids;
    auto stmt = db.query(
        "SELECT h.request_id FROM sat_hidden_requests h JOIN download_requests d ON d.id = h.request_id "
        "WHERE d.rfc_id = ?",
        {rfc_id});
    while (stmt->executeStep())
        ids.insert(col_int(*stmt, 0));
    return ids;
}

QTableWidgetItem* text_item(const QString& text) {
    return new QTableWidgetItem(text);
}

QVariantMap status_payload(const DownloadRequest& row) {
    return {{QStringLiteral("status"), row.status}, {QStringLiteral("message"), row.sat_message}};
}

void rollback_quietly(UnitOfWork& db) {
    try {
        db.rollback();
    } catch (...) {
    }
}

}  // namespace

// ---- formatting ----

QString _fmt_date(const QString& value) {
    const QDate day = QDate::fromString(value.left(10), QStringLiteral("yyyy-MM-dd"));
    return day.isValid() ? day.toString(QStringLiteral("dd/MM/yyyy")) : value;
}

QString _short_sat_message(const QString& status, const QString& message) {
    if (status == sat::STATUS_DESCARGADA) {
        static const QRegularExpression added(QStringLiteral("XML nuevos:\\s*(\\d+)"));
        static const QRegularExpression duplicates(QStringLiteral("Duplicados:\\s*(\\d+)"));
        const QRegularExpressionMatch a = added.match(message);
        if (a.hasMatch()) {
            QString text = a.captured(1) + QStringLiteral(" XML nuevos");
            const QRegularExpressionMatch d = duplicates.match(message);
            if (d.hasMatch() && d.captured(1).toLongLong() != 0) {
                text += QStringLiteral(" · ") + d.captured(1) + QStringLiteral(" ya existían");
            }
            return text;
        }
    }
    if (status == sat::STATUS_EN_PROCESO)
        return QStringLiteral("El SAT sigue preparando sus facturas.");
    if (status == sat::STATUS_SOLICITADA || status == sat::STATUS_ACEPTADA) {
        return QStringLiteral("Esperando respuesta del SAT.");
    }
    if (status == sat::STATUS_TERMINADA_SIN_PAQUETES)
        return QStringLiteral("El SAT no encontró CFDI en el periodo.");
    if (status == sat::STATUS_REINTENTANDO)
        return QStringLiteral("Faltan paquetes por descargar; se reintenta solo.");
    const QString first = message.section(QLatin1Char('\n'), 0, 0);
    return first.size() > 110 ? first.left(107) + QStringLiteral("…") : first;
}

QString _short_sat_message(const DownloadRequest& row) {
    return _short_sat_message(row.status, row.sat_message);
}

QString _elapsed_text(const QString& created_at, const QDateTime& now_utc) {
    const QDateTime created = parse_db_timestamp(created_at);
    if (!created.isValid())
        return {};
    const qint64 minutes = created.secsTo(now_utc) / 60;
    if (minutes >= 2880)
        return QStringLiteral("%1 d").arg(minutes / 1440);
    if (minutes >= 60)
        return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
    return QStringLiteral("%1 min").arg(minutes);
}

QString _direction_text(const QString& direction) {
    if (direction == sat::DIRECTION_EMITIDOS)
        return QStringLiteral("Emitidas");
    if (direction == sat::DIRECTION_RECIBIDOS)
        return QStringLiteral("Recibidas");
    QStringList words = direction.split(QLatin1Char('_'), Qt::SkipEmptyParts);
    for (QString& word : words)
        word = word.left(1).toUpper() + word.mid(1).toLower();
    return words.join(QLatin1Char(' '));
}

// ---- layout ----

SatPage::SatPage(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 12);
    layout->setSpacing(10);

    // 1.
    auto* head = new QHBoxLayout;
    head->addWidget(
        section_title(
            SAT_PAGE_TITLE,
            QStringLiteral("Descargue sus facturas emitidas y recibidas directamente del SAT con su "
                           "e.firma. El SAT puede tardar de minutos a horas; el programa revisa "
                           "solo y le avisa al terminar.")),
        1);
    refresh_now_button = new QPushButton(QStringLiteral("↻ Revisar ahora"), this);
    connect(refresh_now_button, &QPushButton::clicked, this, [this] { shell_.manual_sat_refresh(); });
    head->addWidget(refresh_now_button, 0, Qt::AlignTop);
    layout->addLayout(head);

    // 2.
    auto* quick = new QGroupBox(QStringLiteral("Descarga rápida"), this);
    auto* quick_row = new QHBoxLayout(quick);
    quick_row->addWidget(new QLabel(QStringLiteral("Periodo:"), quick));
    quick_combo = new QComboBox(quick);
    quick_row->addWidget(quick_combo);
    quick_button = primary(new QPushButton(QStringLiteral("↓ Descargar emitidas y recibidas"), quick));
    connect(quick_button, &QPushButton::clicked, this, [this] { shell_.start_quick_download(); });
    quick_row->addWidget(quick_button);
    quick_row->addSpacing(16);
    sync_check =
        new QCheckBox(QStringLiteral("Mantener sincronizado automáticamente (todos los días)"), quick);
    sync_check->setToolTip(
        QStringLiteral("Una vez al día solicita al SAT las facturas nuevas desde la última "
                       "sincronización, sin que tenga que hacer nada."));
    connect(sync_check, &QCheckBox::toggled, this, [this](bool on) { shell_._toggle_auto_sync(on); });
    quick_row->addWidget(sync_check);
    quick_row->addStretch(1);
    cycle_label = new QLabel(quick);
    set_cycle_label(QString(), QStringLiteral("#15803d"));
    quick_row->addWidget(cycle_label);
    layout->addWidget(quick);

    // 3.
    custom_toggle = new QPushButton(QStringLiteral("Solicitud personalizada (avanzado) ▸"), this);
    custom_toggle->setObjectName(QStringLiteral("LinkButton"));
    custom_toggle->setCheckable(true);
    custom_toggle->setFlat(true);
    custom_toggle->setCursor(Qt::PointingHandCursor);
    custom_toggle->setStyleSheet(QStringLiteral(
        "QPushButton#LinkButton { border: none; background: transparent; color: #2563eb; text-align: left; "
        "padding: 2px 0; font-weight: 600; }"
        "QPushButton#LinkButton:hover { text-decoration: underline; }"));
    layout->addWidget(custom_toggle, 0, Qt::AlignLeft);

    // 4.
    custom_group = new QGroupBox(QStringLiteral("Solicitud personalizada"), this);
    auto* custom_row = new QHBoxLayout(custom_group);
    custom_row->addWidget(new QLabel(QStringLiteral("Tipo"), custom_group));
    type_combo = new QComboBox(custom_group);
    type_combo->addItems({sat::DIRECTION_RECIBIDOS, sat::DIRECTION_EMITIDOS});
    custom_row->addWidget(type_combo);
    const QDate today = Clock::today();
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
    connect(custom_toggle, &QPushButton::toggled, this, [this](bool shown) {
        custom_group->setVisible(shown);
        custom_toggle->setText(QStringLiteral("Solicitud personalizada (avanzado) ") +
                               (shown ? QStringLiteral("▾") : QStringLiteral("▸")));
    });

    // 5.
    auto* cards = new QHBoxLayout;
    waiting_card = card(QStringLiteral("En espera del SAT"), QStringLiteral("0"), QStringLiteral("#f59e0b"));
    done_card = card(QStringLiteral("Descargadas"), QStringLiteral("0"), QStringLiteral("#16a34a"));
    error_card = card(QStringLiteral("Con error"), QStringLiteral("0"), QStringLiteral("#dc2626"));
    saved_card = card(QStringLiteral("CFDI guardados"), QStringLiteral("0"), QStringLiteral("#0891b2"));
    error_card->setToolTip(QStringLiteral("Haga clic para ver sólo las solicitudes con error."));
    error_card->setCursor(Qt::PointingHandCursor);
    error_card->installEventFilter(this);
    error_card->value_label->installEventFilter(this);
    for (Card* c : {waiting_card, done_card, error_card, saved_card})
        cards->addWidget(c);
    layout->addLayout(cards);

    // 6.
    auto* filter = new QHBoxLayout;
    filter->addWidget(new QLabel(QStringLiteral("Mostrar"), this));
    view_combo = new QComboBox(this);
    view_combo->addItems({QStringLiteral("Todas (sin ocultas)"), QStringLiteral("Con error"),
                          QStringLiteral("Ocultas"), QStringLiteral("Todas incluidas ocultas")});
    connect(view_combo, &QComboBox::currentIndexChanged, this, [this] { refresh_sat(); });
    filter->addWidget(view_combo);
    status_help_label = new QLabel(QStringLiteral("ⓘ ¿Qué significa cada estado?"), this);
    status_help_label->setStyleSheet(QStringLiteral("color: #0369a1;"));
    status_help_label->setToolTip(STATUS_HELP);
    filter->addWidget(status_help_label);
    filter->addStretch(1);
    verify_button = new QPushButton(QStringLiteral("↻ Verificar seleccionada"), this);
    connect(verify_button, &QPushButton::clicked, this, &SatPage::verify_selected);
    omit_button = new QPushButton(QStringLiteral("Ocultar error"), this);
    omit_button->setToolTip(
        QStringLiteral("Oculta de la vista una solicitud con error. No la elimina del SAT."));
    connect(omit_button, &QPushButton::clicked, this, &SatPage::omit_selected_sat_error);
    restore_button = new QPushButton(QStringLiteral("Mostrar de nuevo"), this);
    connect(restore_button, &QPushButton::clicked, this, &SatPage::restore_selected_sat_error);
    more_button = new QPushButton(QStringLiteral("Más ▾"), this);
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
    for (QPushButton* b : {verify_button, omit_button, restore_button, more_button})
        filter->addWidget(b);
    layout->addLayout(filter);

    // 7.
    table = new QTableWidget(0, static_cast<int>(COLUMNS.size()), this);
    table->setObjectName(QStringLiteral("sat_table"));
    table->setHorizontalHeaderLabels(COLUMNS);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setVisible(false);
    table->setMinimumHeight(170);
    connect(table, &QTableWidget::itemSelectionChanged, this, &SatPage::update_sat_detail);
    connect(table, &QTableWidget::cellDoubleClicked, this, [this] { show_sat_detail(); });
    layout->addWidget(table, 3);

    // 8.
    detail_label = new QLabel(QStringLiteral("Seleccione una solicitud."), this);
    detail_label->setWordWrap(true);
    detail_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_label->setMaximumHeight(110);
    detail_label->setStyleSheet(
        QStringLiteral("QLabel { background: white; border: 1px solid #dbe3ee; border-radius: "
                       "8px; padding: 8px 10px; color: #334155; }"));
    layout->addWidget(detail_label);

    for (const QuickPeriod& period : QUICK_PERIODS_FULL)
        quick_combo->addItem(period.label, period.key);
    quick_combo->setCurrentIndex(0);
    load_sync_setting();

    shell_.hooks().after_refresh_rfcs.push_back([this] { load_sync_setting(); });
    shell_.hooks().offer_first_download = [this] { offer_first_download(); };
}

bool SatPage::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == error_card || watched == error_card->value_label) &&
        event->type() == QEvent::MouseButtonRelease) {
        _show_sat_errors_filter();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SatPage::set_cycle_label(const QString& text, const QString& color) {
    cycle_label->setText(text);
    cycle_label->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(color));
}

QString SatPage::quick_period_key() const {
    const QString key = quick_combo->currentData().toString();
    return key.isEmpty() ? QStringLiteral("mes") : key;
}

void SatPage::load_sync_setting() {
    const auto account = shell_.current_rfc_account();
    auto settings = config::settings();
    const QSignalBlocker block(sync_check);
    sync_check->setChecked(sat::sync_enabled(*settings, account ? account->rfc : QString()));
}

// ---- refresh ----

void SatPage::refresh_sat() {
    UnitOfWork& db = shell_.window_db();
    const std::int64_t rfc_id = shell_.working_rfc_id();
    const auto account = shell_.current_rfc_account();
    const std::vector<DownloadRequest> rows = sat::query_requests(
        db, "WHERE rfc_id = ? ORDER BY id DESC LIMIT ?", {rfc_id, static_cast<std::int64_t>(SAT_TABLE_ROWS)});
    const QSet<std::int64_t> hidden = hidden_ids(db, rfc_id);

    const int view = view_combo->currentIndex();
    std::vector<const DownloadRequest*> picked;
    int done = 0;
    int waiting = 0;
    int errors = 0;
    for (const DownloadRequest& row : rows) {
        const bool is_hidden = hidden.contains(row.id);
        const sat::StatusClass kind = sat::status_class(row.status);
        if (kind == sat::StatusClass::Done)
            ++done;
        if (kind == sat::StatusClass::Waiting)
            ++waiting;
        if (kind == sat::StatusClass::Failure && !is_hidden)
            ++errors;
        const bool show = view == V_ERRORS   ? !is_hidden && kind == sat::StatusClass::Failure
                          : view == V_HIDDEN ? is_hidden
                          : view == V_ALL    ? true
                                             : !is_hidden;
        if (show)
            picked.push_back(&row);
    }

    const std::optional<std::int64_t> keep = _sat_selected_id();
    const int scroll = table->verticalScrollBar()->value();
    const QSignalBlocker block(table);
    table->setSortingEnabled(false);
    table->clearContents();
    table->setRowCount(static_cast<int>(picked.size()));
    const QString rfc_text = account ? account->rfc : QString::number(rfc_id);
    const QDateTime now = Clock::now_utc();
    QFont status_font(QStringLiteral("Segoe UI"), 9);
    status_font.setBold(true);
    for (int r = 0; r < static_cast<int>(picked.size()); ++r) {
        const DownloadRequest& row = *picked[static_cast<size_t>(r)];
        const StatusStyle style = status_style(row.status);
        // The id sorts as a number so that the default order stays newest first beyond request 9.
        table->setItem(r, C_ID, new NumericItem(static_cast<double>(row.id), QString::number(row.id)));
        table->setItem(r, C_RFC, text_item(rfc_text));
        table->setItem(r, C_TIPO, text_item(_direction_text(row.direction)));
        table->setItem(r, C_DESDE, text_item(_fmt_date(row.date_from)));
        table->setItem(r, C_HASTA, text_item(_fmt_date(row.date_to)));
        table->setItem(r, C_ID_SAT, text_item(row.sat_request_id));
        auto* status = text_item(style.label);
        status->setForeground(QColor(style.color));
        status->setFont(status_font);
        table->setItem(r, C_ESTADO, status);
        table->setItem(r, C_AVANCE,
                       text_item(style.progress ? QString::number(*style.progress) + QLatin1Char('%')
                                                : QStringLiteral("En proceso")));
        auto* message = text_item(_short_sat_message(row));
        message->setToolTip(row.sat_message);
        table->setItem(r, C_MENSAJE, message);
        const auto reviewed = local_time(row.updated_at);
        table->setItem(
            r, C_REVISION,
            text_item(reviewed ? reviewed->toString(QStringLiteral("dd/MM/yyyy HH:mm")) : QString()));
        table->setItem(r, C_TIEMPO, text_item(_elapsed_text(row.created_at, now)));
    }
    table->setSortingEnabled(true);
    if (keep) {
        for (int r = 0; r < table->rowCount(); ++r) {
            const QTableWidgetItem* id = table->item(r, C_ID);
            if (id && id->text() == QString::number(*keep)) {
                table->setCurrentCell(r, C_ESTADO);
                break;
            }
        }
    }
    table->resizeColumnsToContents();
    table->verticalScrollBar()->setValue(scroll);

    done_card->value_label->setText(sat::group_thousands(done));
    waiting_card->value_label->setText(sat::group_thousands(waiting));
    error_card->value_label->setText(sat::group_thousands(errors));
    const std::int64_t saved =
        account ? db.scalar_int("SELECT COUNT(*) FROM cfdi WHERE rfc_owner = ?", {account->rfc}).value_or(0)
                : 0;
    saved_card->value_label->setText(sat::group_thousands(saved));
    update_sat_detail();
}

// ---- selection and detail ----

std::optional<std::int64_t> SatPage::_sat_selected_id() const {
    const int r = table->currentRow();
    if (r < 0)
        return std::nullopt;
    const QTableWidgetItem* item = table->item(r, C_ID);
    if (item == nullptr)
        return std::nullopt;
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    const QString text = item->text().trimmed();
    if (!digits.match(text).hasMatch())
        return std::nullopt;
    return text.toLongLong();
}

std::optional<DownloadRequest> SatPage::selected_req() {
    const auto id = _sat_selected_id();
    if (!id)
        return std::nullopt;
    auto row = sat::find_request(shell_.window_db(), *id);
    if (!row || !shell_.rfc_allowed(row->rfc_id))
        return std::nullopt;
    return row;
}

void SatPage::update_sat_detail() {
    const auto row = selected_req();
    if (!row) {
        detail_label->setText(QStringLiteral("Seleccione una solicitud para ver sus detalles."));
        return;
    }
    const QString sep = QStringLiteral("  ·  ");
    const QString first = status_style(row->status).label + sep + row->direction + sep +
                          _fmt_date(row->date_from) + QStringLiteral(" al ") + _fmt_date(row->date_to) + sep +
                          QStringLiteral("ID SAT: ") +
                          (row->sat_request_id.isEmpty() ? QStringLiteral("(sin ID)") : row->sat_request_id);
    QString text =
        first + QLatin1Char('\n') +
        (is_failure(row->status) ? sat::explain_sat_error(row->sat_message, row->status) : row->sat_message);
    if (row->status == sat::STATUS_EN_PROCESO) {
        text += QStringLiteral(
            "\n\nEl SAT continúa preparando esta solicitud; no es un error. Los CFDI cancelados no "
            "se entregan al receptor.");
    }
    detail_label->setText(text);
}

void SatPage::show_sat_detail() {
    const auto row = selected_req();
    if (!row) {
        shell_.prompts().information(shell_.window_widget(), TITLE_DOWNLOAD, NO_SELECTION);
        return;
    }
    const QStringList lines = {
        QStringLiteral("Estado: %1 (%2)").arg(status_style(row->status).label, row->status),
        QStringLiteral("Tipo: ") + row->direction,
        QStringLiteral("Periodo: %1 a %2").arg(_fmt_date(row->date_from), _fmt_date(row->date_to)),
        QStringLiteral("ID interno: %1").arg(row->id),
        QStringLiteral("ID SAT: ") +
            (row->sat_request_id.isEmpty() ? QStringLiteral("(sin ID)") : row->sat_request_id),
        QString(),
        QStringLiteral("Mensaje del SAT:"),
        row->sat_message.isEmpty() ? QStringLiteral("(sin mensaje)") : row->sat_message,
    };
    shell_.prompts().information(shell_.window_widget(), QStringLiteral("Detalle de la solicitud"),
                                 lines.join(QLatin1Char('\n')));
}

void SatPage::show_sat_logs() {
    QStringList lines;
    for (const ordered_json& event : recent(200)) {
        const QString kind = QString::fromStdString(event.value("kind", std::string()));
        if (!kind.startsWith(QStringLiteral("SAT")))
            continue;
        const auto text = [&event](const char* key) {
            return event.contains(key) && !event[key].is_null() ? sat::json_value_text(event[key])
                                                                : QString();
        };
        const QString request = text("request_id");
        lines << QStringLiteral("%1 | %2 | %3 | Solicitud %4 | %5")
                     .arg(text("at"), kind, text("level"), request.isEmpty() ? QStringLiteral("-") : request,
                          text("message"));
    }
    auto* dialog = new QDialog(shell_.window_widget());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("SatLogDialog"));
    dialog->setWindowTitle(QStringLiteral("Registro de actividad SAT"));
    dialog->resize(1000, 600);
    auto* box = new QVBoxLayout(dialog);
    auto* view = new QPlainTextEdit(dialog);
    view->setReadOnly(true);
    view->setPlainText(lines.join(QLatin1Char('\n')));
    box->addWidget(view);
    dialog->open();
}

// ---- actions ----

void SatPage::_show_sat_errors_filter() {
    {
        const QSignalBlocker block(view_combo);
        view_combo->setCurrentIndex(V_ERRORS);
    }
    refresh_sat();
}

void SatPage::create_sat() {
    const QString direction = type_combo->currentText();
    const QDate from = from_edit->date();
    const QDate to = to_edit->date();
    const std::int64_t rfc_id = shell_.working_rfc_id();
    if (to < from) {
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("SAT"),
                                 QStringLiteral("La fecha final no puede ser anterior a la inicial."));
        return;
    }
    const std::vector<DownloadRequest> matches =
        sat::matching_requests(shell_.window_db(), rfc_id, direction, from, to);
    if (!matches.empty()) {
        std::optional<DownloadRequest> existing;
        for (const DownloadRequest& match : matches) {
            if (verifiable_id(match.sat_request_id)) {
                existing = match;
                break;  // newest first
            }
        }
        ChoiceBox box;
        box.title = QStringLiteral("Evitar solicitud SAT duplicada");
        box.icon = QMessageBox::Warning;
        box.text =
            QStringLiteral("Ya hay %1 solicitud(es) para el mismo tipo y periodo.\n").arg(matches.size());
        if (existing)
            box.text += QStringLiteral("Estado de la más reciente: ") + status_style(existing->status).label +
                        QLatin1Char('\n');
        box.text += QStringLiteral("Crear otra puede agotar el límite de solicitudes del SAT.");
        const int review = existing ? 0 : -1;
        if (existing)
            box.buttons.emplace_back(QStringLiteral("Revisar la existente"), QMessageBox::AcceptRole);
        box.buttons.emplace_back(QStringLiteral("Crear una nueva de todos modos"),
                                 QMessageBox::DestructiveRole);
        box.buttons.emplace_back(QStringLiteral("Cancelar"), QMessageBox::RejectRole);
        const int create = existing ? 1 : 0;
        box.default_button = static_cast<int>(box.buttons.size()) - 1;
        const Choice choice = shell_.prompts().choose(shell_.window_widget(), box);
        if (review >= 0 && choice.button == review) {
            _verify_request_async(existing->id);
            return;
        }
        if (choice.button != create)
            return;
    }
    if (!shell_.efirma_ready(true))
        return;

    const std::int64_t user_id = shell_.current_user().id;
    TaskOptions options;
    options.buttons = {create_button};
    options.on_done = [this](const QVariant& result) {
        const QVariantMap map = result.toMap();
        const QString status = map.value(QStringLiteral("status")).toString();
        const QString message = map.value(QStringLiteral("message")).toString();
        if (is_failure(status)) {
            shell_.prompts().warning(shell_.window_widget(), TITLE_DOWNLOAD,
                                     sat::explain_sat_error(message, status));
            return;
        }
        shell_.toast(
            QStringLiteral("Solicitud enviada al SAT. Se descargará automáticamente cuando esté lista."),
            QString(), {}, 8000, QStringLiteral("ok"));
        QWidget* window = shell_.window_widget();
        QTimer::singleShot(4000, window, [shell = &shell_] { shell->auto_cycle(); });
    };
    shell_.run_task(
        QStringLiteral("Enviando solicitud al SAT"),
        [rfc_id, direction, from, to, user_id](UnitOfWork& db) -> QVariant {
            DownloadRequest row = sat::create_request_row(db, rfc_id, direction, from, to, user_id);
            try {
                (void)sat::submit_request(db, row);
            } catch (const std::exception& e) {
                row = sat::record_submission_failure(db, row.id, e);
            }
            return status_payload(row);
        },
        options);
}

void SatPage::verify_selected() {
    const auto row = selected_req();
    if (!row) {
        shell_.prompts().information(shell_.window_widget(), TITLE_DOWNLOAD, NO_SELECTION);
        return;
    }
    if (!verifiable_id(row->sat_request_id)) {
        shell_.prompts().information(
            shell_.window_widget(), TITLE_DOWNLOAD,
            QStringLiteral("Esta solicitud no tiene un ID del SAT que se pueda verificar."));
        return;
    }
    _verify_request_async(row->id);
}

void SatPage::_verify_request_async(std::int64_t request_id) {
    static const QString title = QStringLiteral("Verificando solicitud en el SAT");
    static const QString efirma_failed =
        QStringLiteral("No se pudo verificar la solicitud: la e.firma del RFC no se pudo usar.");
    TaskOptions options;
    options.buttons = {verify_button};
    options.on_error = [this](const QString& message) {
        // The e.firma's text already says what to do; wrapping it as a communication failure would not.
        shell_.prompts().warning(shell_.window_widget(), title,
                                 message.startsWith(efirma_failed) ? message : task_error_message(title, message));
    };
    options.on_done = [this](const QVariant& result) {
        const QVariantMap map = result.toMap();
        const QString status = map.value(QStringLiteral("status")).toString();
        const QString message = map.value(QStringLiteral("message")).toString();
        const QString label = status_style(status).label;
        if (is_failure(status)) {
            shell_.prompts().warning(
                shell_.window_widget(), TITLE_DOWNLOAD,
                label + QStringLiteral("\n\n") + sat::explain_sat_error(message, status));
            return;
        }
        shell_.toast(label + QStringLiteral(". ") + _short_sat_message(status, message), QString(), {}, 8000,
                     QStringLiteral("ok"));
    };
    shell_.run_task(
        title,
        [request_id](UnitOfWork& db) -> QVariant {
            DownloadRequest row = sat::load_request(db, request_id);
            const DownloadRequest before = row;
            try {
                (void)sat::verify_request(db, row);
            } catch (const RequestBusy&) {
                throw;
            } catch (const std::exception& e) {
                rollback_quietly(db);
                // A failure the row does not record came before the SAT was asked: the e.firma could not
                // sign (expired, unreadable, wrong passphrase). Showing the old status would hide it.
                const DownloadRequest after = sat::load_request(db, request_id);
                if (after.updated_at == before.updated_at && after.status == before.status) {
                    throw ValidationError(efirma_failed + QStringLiteral("\n%1\n\nRevise que la e.firma esté vigente y "
                                                                         "que su contraseña sea la correcta (actualícela "
                                                                         "desde Configuración) y vuelva a intentarlo.")
                                                              .arg(error_text(e)));
                }
            }
            return status_payload(sat::load_request(db, request_id));
        },
        options);
}

void SatPage::omit_selected_sat_error() {
    const QString title = QStringLiteral("Omitir error");
    const auto row = selected_req();
    if (!row) {
        shell_.prompts().information(shell_.window_widget(), title,
                                     QStringLiteral("Seleccione una solicitud válida."));
        return;
    }
    if (!is_failure(row->status)) {
        shell_.prompts().information(
            shell_.window_widget(), title,
            QStringLiteral("Solo se pueden omitir solicitudes que tengan estado de error."));
        return;
    }
    if (shell_.prompts().question(
            shell_.window_widget(), QStringLiteral("Omitir visualmente"),
            QStringLiteral("La solicitud se ocultará de la vista normal, pero conservará su ID "
                           "SAT, historial y recuperación automática. ¿Continuar?")) != QMessageBox::Yes) {
        return;
    }
    UnitOfWork& db = shell_.window_db();
    try {
        if (!db.scalar_int("SELECT 1 FROM sat_hidden_requests WHERE request_id = ?", {row->id})) {
            db.exec("INSERT INTO sat_hidden_requests (request_id, hidden_at, reason) VALUES (?, ?, ?)",
                    {row->id, db_timestamp_now(), QStringLiteral("Ocultado manualmente por el usuario")});
        }
        db.commit();
    } catch (const std::exception& e) {
        rollback_quietly(db);
        shell_.prompts().warning(shell_.window_widget(), title, error_text(e));
        return;
    }
    refresh_sat();
}

void SatPage::restore_selected_sat_error() {
    const auto row = selected_req();
    if (!row)
        return;
    UnitOfWork& db = shell_.window_db();
    try {
        db.exec("DELETE FROM sat_hidden_requests WHERE request_id = ?", {row->id});
        db.commit();
    } catch (const std::exception& e) {
        rollback_quietly(db);
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("Restaurar solicitud"),
                                 error_text(e));
        return;
    }
    refresh_sat();
}

void SatPage::export_sat_table() {
    const auto account = shell_.current_rfc_account();
    const QString rfc = account ? account->rfc : QString::number(shell_.working_rfc_id());
    std::vector<reports::ReportRow> lines;
    for (const DownloadRequest& row : sat::account_requests(shell_.window_db(), shell_.working_rfc_id())) {
        lines.push_back({row.id, reports::text_cell(rfc), reports::text_cell(row.direction),
                         reports::text_cell(row.date_from), reports::text_cell(row.date_to),
                         reports::text_cell(row.sat_request_id),
                         reports::text_cell(status_style(row.status).label),
                         reports::text_cell(row.sat_message), reports::text_cell(row.created_at),
                         reports::text_cell(row.updated_at)});
    }
    const QString title = QStringLiteral("Solicitudes SAT");
    try {
        const QByteArray bytes = reports::xlsx(
            {QStringLiteral("ID"), QStringLiteral("RFC"), QStringLiteral("Tipo"), QStringLiteral("Desde"),
             QStringLiteral("Hasta"), QStringLiteral("ID SAT"), QStringLiteral("Estado"),
             QStringLiteral("Mensaje"), QStringLiteral("Creación"), QStringLiteral("Actualización")},
            lines, title);
        const QString stamp = Clock::now_local().toString(QStringLiteral("yyyyMMdd_HHmmss"));
        (void)write_generated_file(shell_, bytes,
                                   QStringLiteral("Solicitudes_SAT_%1_%2.xlsx").arg(rfc, stamp),
                                   QStringLiteral("Excel (*.xlsx)"), title);
    } catch (const std::exception& e) {
        shell_.prompts().warning(shell_.window_widget(), title, error_text(e));
    }
}

void SatPage::offer_first_download() {
    ChoiceBox box;
    box.title = QStringLiteral("¡Bienvenido!");
    box.text = QStringLiteral(
        "Su RFC quedó registrado.\n\n¿Descargamos ahora sus facturas emitidas y recibidas de los "
        "últimos 12 meses?");
    box.informative_text = QStringLiteral(
        "El SAT puede tardar desde minutos hasta algunas horas en prepararlas. Puede seguir usando el "
        "programa: se "
        "descargarán solas y le avisaremos al terminar.");
    box.buttons = {{QStringLiteral("Sí, descargar y mantener sincronizado"), QMessageBox::AcceptRole},
                   {QStringLiteral("Ahora no"), QMessageBox::RejectRole}};
    box.default_button = 0;
    if (shell_.prompts().choose(shell_.window_widget(), box).button != 0)
        return;
    shell_.go_module(SAT_PAGE_TITLE);
    sync_check->setChecked(true);
    const auto account = shell_.current_rfc_account();
    auto settings = config::settings();
    const QDate today = Clock::today();
    sat::store_sync_last_run(*settings, account ? account->rfc : QString(), today);
    const auto [from, to] = month_range(QStringLiteral("12_meses"), today);
    shell_.start_quick_download(from, to, false);
}

}  // namespace quillan

QUILLAN_PAGE(sat_page) {
    return {1, quillan::SAT_PAGE_TITLE,
            [](quillan::Shell& shell) -> QWidget* { return new quillan::SatPage(shell); },
            [](QWidget& page) { static_cast<quillan::SatPage&>(page).refresh_sat(); }};
}
