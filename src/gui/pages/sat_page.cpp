/*
 * Shows the working RFC's SAT download requests and lets the user verify, hide, restore and export
 * them. The refresh is the hub: it reads the newest requests and the hidden ids, counts them for
 * the cards, fills the table for the chosen view and ends with the detail text. Actions on a
 * single request take the id from the selected row and load that request again from the database,
 * so they never work on the table's texts. Verification runs as a background task that receives
 * only the id; hiding and restoring write and commit on the window's own connection and then
 * refresh.
 */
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
#include <QTabWidget>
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
#include "gui/pages/sat_page_completeness.h"
#include "gui/pages/sat_page_shared.h"
#include "gui/prompts.h"
#include "gui/sat_cycle.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "reports/writers.h"
#include "sat/planner.h"
#include "sat/request_text.h"
#include "sat/sync.h"
#include "sat/verification.h"
#include "security/accounts.h"

namespace quillan {

using sat::direction_text;
using sat::display_date;
using sat::DownloadRequest;
using sat::elapsed_text;
using sat::short_request_message;

using sat_page::is_failure;
using sat_page::status_payload;
using sat_page::TITLE_DOWNLOAD;
using sat_page::verifiable_id;

namespace {

const QString NO_SELECTION = QStringLiteral("Seleccione una solicitud de la tabla.");

// The values are the table's column positions, so their order must match the header labels. The
// selection is read back through C_ID.
enum Column { C_ID, C_RFC, C_TIPO, C_DESDE, C_HASTA, C_ID_SAT, C_ESTADO, C_AVANCE, C_MENSAJE, C_REVISION, C_TIEMPO };

// Compared with the view selector's current index, so its entries must stand in this order. An
// index that matches none of the other three, such as -1, behaves like V_NOT_HIDDEN.
enum View { V_NOT_HIDDEN, V_ERRORS, V_HIDDEN, V_ALL };

// The hidden table knows only request ids, so the join with download_requests limits them to one
// RFC. The set makes the test for each table row a single lookup.
QSet<std::int64_t> hidden_ids(UnitOfWork& db, std::int64_t rfc_id) {
    QSet<std::int64_t> ids;
    auto stmt = db.query(
        "SELECT h.request_id FROM sat_hidden_requests h JOIN download_requests d ON d.id = h.request_id "
        "WHERE d.rfc_id = ?",
        {rfc_id});
    while (stmt->executeStep()) ids.insert(col_int(*stmt, 0));
    return ids;
}

QTableWidgetItem* text_item(const QString& text) { return new QTableWidgetItem(text); }

// For use inside catch blocks: an exception from the rollback itself would replace the error that
// is being reported.
void rollback_quietly(UnitOfWork& db) {
    try {
        db.rollback();
    } catch (...) {
    }
}

}  // namespace

// Makes the error card work like a button. The number's label is tested too, because a click on it
// reaches the label first. Returning true ends the event there; otherwise Qt could pass it on from
// the label to the card and the filter would run twice.
bool SatPage::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == error_card || watched == error_card->value_label) && event->type() == QEvent::MouseButtonRelease) {
        _show_sat_errors_filter();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// setStyleSheet replaces the whole sheet, so the font weight has to be given again with each
// colour.
void SatPage::set_cycle_label(const QString& text, const QString& color) {
    cycle_label->setText(text);
    cycle_label->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(color));
}

// A selector without a current item has invalid data, which reads as an empty key; the period then
// falls back to "mes".
QString SatPage::quick_period_key() const {
    const QString key = quick_combo->currentData().toString();
    return key.isEmpty() ? QStringLiteral("mes") : key;
}

void SatPage::load_sync_setting() {
    const auto account = shell_.current_rfc_account();
    auto settings = config::settings();
    // Loading the stored value must not look like a click: without the blocker, listeners on the
    // toggle would react to it as a change made by the user.
    const QSignalBlocker block(sync_check);
    sync_check->setChecked(sat::sync_enabled(*settings, account ? account->rfc : QString()));
}

// ---- refresh ----

void SatPage::refresh_sat() {
    // The completeness tab is refreshed only while it is the visible one.
    if (tabs && tabs->currentWidget() == completeness) completeness->refresh();
    UnitOfWork& db = shell_.window_db();
    const std::int64_t rfc_id = shell_.working_rfc_id();
    const auto account = shell_.current_rfc_account();
    // Newest first and limited to SAT_TABLE_ROWS. The done, waiting and error cards count these
    // rows only, so requests beyond the limit are not in their figures.
    const std::vector<DownloadRequest> rows = sat::query_requests(db, "WHERE rfc_id = ? ORDER BY id DESC LIMIT ?",
                                                                  {rfc_id, static_cast<std::int64_t>(SAT_TABLE_ROWS)});
    const QSet<std::int64_t> hidden = hidden_ids(db, rfc_id);

    const int view = view_combo->currentIndex();
    // Holds pointers into `rows`, which must therefore stay unchanged until the table is filled.
    std::vector<const DownloadRequest*> picked;
    int done = 0;
    int waiting = 0;
    int errors = 0;
    for (const DownloadRequest& row : rows) {
        const bool is_hidden = hidden.contains(row.id);
        const sat::StatusClass kind = sat::status_class(row.status);
        if (kind == sat::StatusClass::Done) ++done;
        if (kind == sat::StatusClass::Waiting) ++waiting;
        // Hidden failures are left out of the error figure, while hidden requests still count as
        // done or waiting. With five failures, two of them hidden, the card shows 3.
        if (kind == sat::StatusClass::Failure && !is_hidden) ++errors;
        // A hidden failure appears under V_HIDDEN and V_ALL but not under V_ERRORS, so the error
        // view agrees with the error card.
        const bool show = view == V_ERRORS   ? !is_hidden && kind == sat::StatusClass::Failure
                          : view == V_HIDDEN ? is_hidden
                          : view == V_ALL    ? true
                                             : !is_hidden;
        if (show) picked.push_back(&row);
    }

    // Selection and scroll position must be read before clearContents, which deletes the items
    // they are taken from.
    const std::optional<std::int64_t> keep = _sat_selected_id();
    const int scroll = table->verticalScrollBar()->value();
    // Keeps the table's own signals quiet until the end of the function, so listeners do not react
    // to a half-filled table. For that reason the detail text is updated by an explicit call in
    // the last line.
    const QSignalBlocker block(table);
    // Sorting stays off while filling; otherwise a row could move as soon as its sort cell is set,
    // and its remaining cells would go to another request.
    table->setSortingEnabled(false);
    table->clearContents();
    table->setRowCount(static_cast<int>(picked.size()));
    const QString rfc_text = account ? account->rfc : QString::number(rfc_id);
    // One reading of the clock for the whole table, so the elapsed times of two rows can be
    // compared.
    const QDateTime now = Clock::now_utc();
    QFont status_font(QStringLiteral("Segoe UI"), 9);
    status_font.setBold(true);
    for (int r = 0; r < static_cast<int>(picked.size()); ++r) {
        const DownloadRequest& row = *picked[static_cast<size_t>(r)];
        const StatusStyle style = status_style(row.status);
        // The id sorts as a number so that the default order stays newest first beyond request 9.
        table->setItem(r, C_ID, new NumericItem(static_cast<double>(row.id), QString::number(row.id)));
        table->setItem(r, C_RFC, text_item(rfc_text));
        table->setItem(r, C_TIPO, text_item(direction_text(row.direction)));
        table->setItem(r, C_DESDE, text_item(display_date(row.date_from)));
        table->setItem(r, C_HASTA, text_item(display_date(row.date_to)));
        table->setItem(r, C_ID_SAT, text_item(row.sat_request_id));
        auto* status = text_item(style.label);
        status->setForeground(QColor(style.color));
        status->setFont(status_font);
        table->setItem(r, C_ESTADO, status);
        // Tests whether there is a progress value, not whether it is above zero: 0 is shown as
        // "0%", and only a missing value as "En proceso".
        table->setItem(r, C_AVANCE,
                       text_item(style.progress ? QString::number(*style.progress) + QLatin1Char('%')
                                                : QStringLiteral("En proceso")));
        // The cell holds the short form; the SAT's full message is in the tooltip.
        auto* message = text_item(short_request_message(row));
        message->setToolTip(row.sat_message);
        table->setItem(r, C_MENSAJE, message);
        // A time that cannot be converted leaves the cell blank.
        const auto reviewed = local_time(row.updated_at);
        table->setItem(r, C_REVISION,
                       text_item(reviewed ? reviewed->toString(QStringLiteral("dd/MM/yyyy HH:mm")) : QString()));
        table->setItem(r, C_TIEMPO, text_item(elapsed_text(row.created_at, now)));
    }
    // Sorts at once, so from here on row r is no longer picked[r]. The block below therefore looks
    // for the earlier selection by its id.
    table->setSortingEnabled(true);
    if (keep) {
        for (int r = 0; r < table->rowCount(); ++r) {
            const QTableWidgetItem* id = table->item(r, C_ID);
            // If the chosen view no longer contains the request, no row matches and the loop ends
            // without selecting one.
            if (id && id->text() == QString::number(*keep)) {
                table->setCurrentCell(r, C_ESTADO);
                break;
            }
        }
    }
    table->resizeColumnsToContents();
    // Restored last because setCurrentCell may scroll its row into view. The scroll bar limits the
    // value to its range when the table has become shorter.
    table->verticalScrollBar()->setValue(scroll);

    done_card->value_label->setText(sat::group_thousands(done));
    waiting_card->value_label->setText(sat::group_thousands(waiting));
    error_card->value_label->setText(sat::group_thousands(errors));
    // Counts every stored CFDI of the RFC and, unlike the other cards, does not depend on the rows
    // loaded above. Without an account the query is skipped and the card shows 0.
    const std::int64_t saved =
        account ? db.scalar_int("SELECT COUNT(*) FROM cfdi WHERE rfc_owner = ?", {account->rfc}).value_or(0) : 0;
    saved_card->value_label->setText(sat::group_thousands(saved));
    update_sat_detail();
}

// ---- selection and detail ----

std::optional<std::int64_t> SatPage::_sat_selected_id() const {
    // Sorting rearranges the rows, so the id comes from the cell's text and not from the row
    // number. No current row, no item or a text that is not all digits gives no selection.
    const int r = table->currentRow();
    if (r < 0) return std::nullopt;
    const QTableWidgetItem* item = table->item(r, C_ID);
    if (item == nullptr) return std::nullopt;
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    const QString text = item->text().trimmed();
    if (!digits.match(text).hasMatch()) return std::nullopt;
    return text.toLongLong();
}

// Reads the request again, as its status may have changed since the table was filled, and checks
// the permission for its RFC each time. A deleted or forbidden request looks the same to callers
// as no selection.
std::optional<DownloadRequest> SatPage::selected_req() {
    const auto id = _sat_selected_id();
    if (!id) return std::nullopt;
    auto row = sat::find_request(shell_.window_db(), *id);
    if (!row || !shell_.rfc_allowed(row->rfc_id)) return std::nullopt;
    return row;
}

void SatPage::update_sat_detail() {
    const auto row = selected_req();
    if (!row) {
        detail_label->setText(QStringLiteral("Seleccione una solicitud para ver sus detalles."));
        return;
    }
    const QString sep = QStringLiteral("  ·  ");
    const QString first = status_style(row->status).label + sep + row->direction + sep + display_date(row->date_from) +
                          QStringLiteral(" al ") + display_date(row->date_to) + sep + QStringLiteral("ID SAT: ") +
                          (row->sat_request_id.isEmpty() ? QStringLiteral("(sin ID)") : row->sat_request_id);
    // Failures get an explanation built from the message and the status; other requests show the
    // SAT's message as it was stored.
    QString text = first + QLatin1Char('\n') +
                   (is_failure(row->status) ? sat::explain_sat_error(row->sat_message, row->status) : row->sat_message);
    if (row->status == sat::STATUS_EN_PROCESO) {
        text += QStringLiteral(
            "\n\nEl SAT continúa preparando esta solicitud; no es un error. Los CFDI cancelados no "
            "se entregan al receptor.");
    }
    detail_label->setText(text);
}

// Unlike the detail label, this box shows the raw status next to its label and the stored message
// without an explanation, also for failures.
void SatPage::show_sat_detail() {
    const auto row = selected_req();
    if (!row) {
        shell_.prompts().information(shell_.window_widget(), TITLE_DOWNLOAD, NO_SELECTION);
        return;
    }
    const QStringList lines = {
        QStringLiteral("Estado: %1 (%2)").arg(status_style(row->status).label, row->status),
        QStringLiteral("Tipo: ") + row->direction,
        QStringLiteral("Periodo: %1 a %2").arg(display_date(row->date_from), display_date(row->date_to)),
        QStringLiteral("ID interno: %1").arg(row->id),
        QStringLiteral("ID SAT: ") + (row->sat_request_id.isEmpty() ? QStringLiteral("(sin ID)") : row->sat_request_id),
        QString(),
        QStringLiteral("Mensaje del SAT:"),
        row->sat_message.isEmpty() ? QStringLiteral("(sin mensaje)") : row->sat_message,
    };
    shell_.prompts().information(shell_.window_widget(), QStringLiteral("Detalle de la solicitud"),
                                 lines.join(QLatin1Char('\n')));
}

void SatPage::show_sat_logs() {
    QStringList lines;
    // The limit applies before the filter: of the last 200 events only those whose kind starts
    // with "SAT" are listed, so the window may show far fewer, or none.
    for (const ordered_json& event : recent(200)) {
        const QString kind = QString::fromStdString(event.value("kind", std::string()));
        if (!kind.startsWith(QStringLiteral("SAT"))) continue;
        // A missing or null entry becomes empty text. The test with contains must come first,
        // because operator[] on a constant JSON object requires the key to exist.
        const auto text = [&event](const char* key) {
            return event.contains(key) && !event[key].is_null() ? sat::json_value_text(event[key]) : QString();
        };
        const QString request = text("request_id");
        // Passing all five texts in one arg call fills the places in a single pass. With chained
        // calls a "%1" inside a logged message could be taken for a place to fill.
        lines << QStringLiteral("%1 | %2 | %3 | Solicitud %4 | %5")
                     .arg(text("at"), kind, text("level"), request.isEmpty() ? QStringLiteral("-") : request,
                          text("message"));
    }
    // open() returns at once, so the dialog has to outlive this function: it lives on the heap and
    // deletes itself when closed.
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
        // The blocker ends with this inner scope. A listener on the selector does not hear the
        // change, and the table is refreshed by the one call that follows.
        const QSignalBlocker block(view_combo);
        view_combo->setCurrentIndex(V_ERRORS);
    }
    refresh_sat();
}

void SatPage::verify_selected() {
    const auto row = selected_req();
    if (!row) {
        shell_.prompts().information(shell_.window_widget(), TITLE_DOWNLOAD, NO_SELECTION);
        return;
    }
    // A request without a usable SAT id is turned away here, before any task starts.
    if (!verifiable_id(row->sat_request_id)) {
        shell_.prompts().information(shell_.window_widget(), TITLE_DOWNLOAD,
                                     QStringLiteral("Esta solicitud no tiene un ID del SAT que se pueda verificar."));
        return;
    }
    _verify_request_async(row->id);
}

// Only the id goes into the task, which loads the request through its own unit of work. A failure
// that was recorded in the request comes back as a normal result; one that was not is thrown and
// ends in on_error.
void SatPage::_verify_request_async(std::int64_t request_id) {
    static const QString title = QStringLiteral("Verificando solicitud en el SAT");
    // Serves both as the start of the thrown message and as the mark on_error looks for, so the
    // two must stay the same text. Being static, it needs no capture and still exists when the
    // callbacks run after this function has returned.
    static const QString efirma_failed =
        QStringLiteral("No se pudo verificar la solicitud: la e.firma del RFC no se pudo usar.");
    TaskOptions options;
    options.buttons = {verify_button};
    options.on_error = [this](const QString& message) {
        // The e.firma's text already says what to do; wrapping it as a communication failure would not.
        shell_.prompts().warning(shell_.window_widget(), title,
                                 message.startsWith(efirma_failed) ? message : task_error_message(true, message));
    };
    // A finished task does not mean a good outcome: the SAT may have rejected the request. The
    // stored status decides between a warning box with the explanation and a short toast.
    options.on_done = [this](const QVariant& result) {
        const QVariantMap map = result.toMap();
        const QString status = map.value(QStringLiteral("status")).toString();
        const QString message = map.value(QStringLiteral("message")).toString();
        const QString label = status_style(status).label;
        if (is_failure(status)) {
            shell_.prompts().warning(shell_.window_widget(), TITLE_DOWNLOAD,
                                     label + QStringLiteral("\n\n") + sat::explain_sat_error(message, status));
            return;
        }
        shell_.toast(label + QStringLiteral(". ") + short_request_message(status, message), QString(), {}, 8000,
                     QStringLiteral("ok"));
    };
    options.sat_errors = true;
    shell_.run_task(
        title,
        [request_id](UnitOfWork& db) -> QVariant {
            DownloadRequest row = sat::load_request(db, request_id);
            // Copied before the call, because verify_request receives `row` itself and may change
            // it.
            const DownloadRequest before = row;
            try {
                (void)sat::verify_request(db, row);
            } catch (const RequestBusy&) {
                // Passed on unchanged, ahead of the general handler. A busy request would leave
                // the row as it was, and the comparison below would then blame the e.firma.
                throw;
            } catch (const std::exception& e) {
                // Drops whatever the failed call left uncommitted, so that the reload below sees
                // the stored state.
                rollback_quietly(db);
                // A failure the row does not record came before the SAT was asked: the e.firma could not
                // sign (expired, unreadable, wrong passphrase). Showing the old status would hide it.
                const DownloadRequest after = sat::load_request(db, request_id);
                // Both fields must be unchanged for the failure to count as unrecorded. If the
                // call stored a new status or only a new time, the exception goes no further and
                // the stored outcome is returned below.
                if (after.updated_at == before.updated_at && after.status == before.status) {
                    throw ValidationError(efirma_failed +
                                          QStringLiteral("\n%1\n\nRevise que la e.firma esté vigente y "
                                                         "que su contraseña sea la correcta (actualícela "
                                                         "desde Configuración) y vuelva a intentarlo.")
                                              .arg(error_text(e)));
                }
            }
            // Loaded once more, so the message shown comes from what the database holds and not
            // from the working copy.
            return status_payload(sat::load_request(db, request_id));
        },
        options);
}

// Hides a failed request by adding its id to a separate table; the request's own row is not
// touched. The checks run in order: a selection, a failure status, then the user's consent.
void SatPage::omit_selected_sat_error() {
    const QString title = QStringLiteral("Omitir error");
    const auto row = selected_req();
    if (!row) {
        shell_.prompts().information(shell_.window_widget(), title, QStringLiteral("Seleccione una solicitud válida."));
        return;
    }
    if (!is_failure(row->status)) {
        shell_.prompts().information(shell_.window_widget(), title,
                                     QStringLiteral("Solo se pueden omitir solicitudes que tengan estado de error."));
        return;
    }
    if (shell_.prompts().question(shell_.window_widget(), QStringLiteral("Omitir visualmente"),
                                  QStringLiteral("La solicitud se ocultará de la vista normal, pero conservará su ID "
                                                 "SAT, historial y recuperación automática. ¿Continuar?")) !=
        QMessageBox::Yes) {
        return;
    }
    UnitOfWork& db = shell_.window_db();
    try {
        // A failure that is already hidden can still be selected in the hidden and full views.
        // This test keeps a second omission from adding another row for it.
        if (!db.scalar_int("SELECT 1 FROM sat_hidden_requests WHERE request_id = ?", {row->id})) {
            db.exec("INSERT INTO sat_hidden_requests (request_id, hidden_at, reason) VALUES (?, ?, ?)",
                    {row->id, db_timestamp_now(), QStringLiteral("Ocultado manualmente por el usuario")});
        }
        db.commit();
    } catch (const std::exception& e) {
        // Ends the failed transaction first, so the window's shared connection is usable again
        // while the warning is open.
        rollback_quietly(db);
        shell_.prompts().warning(shell_.window_widget(), title, error_text(e));
        return;
    }
    refresh_sat();
}

// Removes the hiding mark, whatever the request's status is. For a request that was not hidden the
// DELETE matches no row and does no harm; without a selection nothing happens and no box appears.
void SatPage::restore_selected_sat_error() {
    const auto row = selected_req();
    if (!row) return;
    UnitOfWork& db = shell_.window_db();
    try {
        db.exec("DELETE FROM sat_hidden_requests WHERE request_id = ?", {row->id});
        db.commit();
    } catch (const std::exception& e) {
        rollback_quietly(db);
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("Restaurar solicitud"), error_text(e));
        return;
    }
    refresh_sat();
}

void SatPage::export_sat_table() {
    const auto account = shell_.current_rfc_account();
    const QString rfc = account ? account->rfc : QString::number(shell_.working_rfc_id());
    std::vector<reports::ReportRow> lines;
    // Reads the requests from the database and not from the table, so the chosen view, the hidden
    // marks and the on-screen sort order do not affect the file.
    for (const DownloadRequest& row : sat::account_requests(shell_.window_db(), shell_.working_rfc_id())) {
        // The ten cells follow the order of the header list below, and the two must be changed
        // together. The id is the one value not passed as a text cell.
        lines.push_back({row.id, reports::text_cell(rfc), reports::text_cell(row.direction),
                         reports::text_cell(row.date_from), reports::text_cell(row.date_to),
                         reports::text_cell(row.sat_request_id), reports::text_cell(status_style(row.status).label),
                         reports::text_cell(row.sat_message), reports::text_cell(row.created_at),
                         reports::text_cell(row.updated_at)});
    }
    const QString title = QStringLiteral("Solicitudes SAT");
    try {
        const QByteArray bytes =
            reports::xlsx({QStringLiteral("ID"), QStringLiteral("RFC"), QStringLiteral("Tipo"), QStringLiteral("Desde"),
                           QStringLiteral("Hasta"), QStringLiteral("ID SAT"), QStringLiteral("Estado"),
                           QStringLiteral("Mensaje"), QStringLiteral("Creación"), QStringLiteral("Actualización")},
                          lines, title);
        // Local time down to the second, for example 20240531_102005, so exports made at different
        // seconds get different suggested names.
        const QString stamp = Clock::now_local().toString(QStringLiteral("yyyyMMdd_HHmmss"));
        (void)write_generated_file(shell_, bytes, QStringLiteral("Solicitudes_SAT_%1_%2.xlsx").arg(rfc, stamp),
                                   QStringLiteral("Excel (*.xlsx)"), title);
    } catch (const std::exception& e) {
        shell_.prompts().warning(shell_.window_widget(), title, error_text(e));
    }
}

// Offers the first download after an RFC has been registered. Accepting opens this page, turns
// synchronisation on and starts a download for the "12_meses" range.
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
    // Button 0 is the accepting one in the list above. Any other answer returns before a setting
    // is changed.
    if (shell_.prompts().choose(shell_.window_widget(), box).button != 0) return;
    shell_.open_page(PageId::Sat);
    // No signal blocker here, unlike in load_sync_setting: listeners on the toggle hear this
    // change. A box that is already ticked emits nothing.
    sync_check->setChecked(true);
    const auto account = shell_.current_rfc_account();
    auto settings = config::settings();
    const QDate today = Clock::today();
    // Stores today as the last synchronisation before the download starts. The same `today` also
    // sets the range below, so passing midnight in between cannot make the two disagree.
    sat::store_sync_last_run(*settings, account ? account->rfc : QString(), today);
    const auto [from, to] = month_range(QStringLiteral("12_meses"), today);
    shell_.sat_cycle().start_quick_download(from, to, false);
}

}  // namespace quillan

QUILLAN_PAGE(sat_page) {
    return {quillan::PageId::Sat, [](quillan::Shell& shell) -> QWidget* { return new quillan::SatPage(shell); },
            [](QWidget& page) { static_cast<quillan::SatPage&>(page).refresh_sat(); }};
}
