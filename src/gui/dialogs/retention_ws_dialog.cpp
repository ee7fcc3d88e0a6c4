/*
 * Drives the SAT's retention web service from one window. A button or the timer checks the
 * e.firma, builds the parameters and gives a worker to run_op, which starts it on a thread and
 * disables the buttons. The worker answers with finished or failed; done and fail turn that into
 * status text, a log entry and the request id that the next verify or download reads. The shared
 * state is thread_: while it is set, running() is true, new operations are turned away and closing
 * only hides the dialog. When the thread has gone, thread_gone clears it and completes a pending
 * close.
 */
#include "gui/dialogs/retention_ws_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "core/clock.h"
#include "core/errors.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "gui/worker_thread.h"
#include "platform/desktop.h"
#include "retentions/retention_import.h"
#include "security/efirma.h"

namespace quillan {

namespace {

QDateEdit* date_field(const QDate& initial, QWidget* parent) {
    auto* edit = new QDateEdit(initial, parent);
    edit->setCalendarPopup(true);
    // Only what the user sees: submit sends ISO text, so 05/03/2024 here goes out as 2024-03-05.
    edit->setDisplayFormat(QStringLiteral("dd/MM/yyyy"));
    return edit;
}

// Decides whether the stored e.firma is offered as the initial choice. It only tests that the
// three values are present; whether the certificate is still usable is left to
// validate_credentials.
bool has_stored_efirma(const RfcAccount& a) {
    return !a.cer_path.isEmpty() && !a.key_path.isEmpty() && !a.encrypted_passphrase.isEmpty();
}

}  // namespace

// ---- worker ----

RetentionWsWorker::RetentionWsWorker(QString operation, retentions::RetentionParams params, QString direction,
                                     QString date_from, QString date_to, QString request_type, QString request_id)
    : operation_(std::move(operation)),
      params_(std::move(params)),
      direction_(std::move(direction)),
      date_from_(std::move(date_from)),
      date_to_(std::move(date_to)),
      request_type_(std::move(request_type)),
      request_id_(std::move(request_id)) {}

// Runs on the worker thread. A std::exception cannot travel to the dialog's thread, so it is
// turned into text and sent through failed.
void RetentionWsWorker::run() {
    try {
        ordered_json result;
        if (operation_ == QStringLiteral("submit")) {
            result = retentions::submit_retention_request(params_, direction_, date_from_, date_to_, request_type_);
        } else if (operation_ == QStringLiteral("verify")) {
            result = retentions::verify_retention_request(params_, request_id_);
        } else if (operation_ == QStringLiteral("download")) {
            result = retentions::download_retention_packages(params_, request_id_);
        } else {
            // Caught just below, so an unknown operation reaches the user the same way as an error
            // of the service.
            throw Error(QStringLiteral("Operación WebService desconocida."));
        }
        // The password is dropped before either signal goes out, so a worker serves for one run: a
        // second would start without it.
        params_.password.clear();
        // The result crosses threads as bytes, a type queued signals carry without registration;
        // run_op parses it again on the dialog's side.
        emit finished(QByteArray::fromStdString(dumps(result)));
    } catch (const std::exception& e) {
        params_.password.clear();
        emit failed(error_text(e));
    }
}

// ---- dialog ----

RetentionWsDialog::RetentionWsDialog(Shell& shell, const RfcAccount& account, std::function<void()> downloaded,
                                     QWidget* parent)
    : QDialog(parent), shell_(shell), account_(account), downloaded_(std::move(downloaded)) {
    setWindowTitle(QStringLiteral("Descargar Retenciones e Información de Pagos"));
    setModal(false);
    // An accepted close deletes the dialog, so it must be created with new, and closeEvent has to
    // ignore the event for as long as an operation runs.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(900, 640);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(section_title(QStringLiteral("Retenciones e Información de Pagos"),
                                    QStringLiteral("Solicite al SAT sus CFDI de Retenciones. Se usa la e.firma "
                                                   "registrada del RFC de trabajo.")));

    auto* form = new QFormLayout;
    rfc_field = new QLineEdit(QStringLiteral("%1 · %2").arg(account_.rfc, account_.name), this);
    rfc_field->setReadOnly(true);
    form->addRow(QStringLiteral("RFC"), rfc_field);
    use_stored = new QCheckBox(QStringLiteral("Usar la e.firma registrada de este RFC"), this);
    use_stored->setChecked(has_stored_efirma(account_));
    form->addRow(use_stored);
    files_box = new QWidget(this);
    auto* files = new QFormLayout(files_box);
    files->setContentsMargins(0, 0, 0, 0);
    // Adds one row to files_box and stores its edit in the member passed as field. The edit is
    // read-only, so a path can only come from the file prompt.
    const auto file_row = [&](const QString& label, QLineEdit*& field, const QString& button_text, const QString& title,
                              const QString& filter) {
        auto* row = new QHBoxLayout;
        field = new QLineEdit(files_box);
        field->setReadOnly(true);
        auto* button = new QPushButton(button_text, files_box);
        // The click handler runs long after the constructor has returned, so it holds the edit's
        // pointer, the title and the filter by value.
        QLineEdit* target = field;
        connect(button, &QPushButton::clicked, this,
                [this, target, title, filter] { choose_file(target, title, filter); });
        row->addWidget(field, 1);
        row->addWidget(button);
        files->addRow(label, row);
    };
    file_row(QStringLiteral("Certificado (.cer)"), cer_field, QStringLiteral("Seleccionar .CER"),
             QStringLiteral("Seleccione CER de e.firma"), QStringLiteral("Certificado SAT (*.cer);;Todos (*.*)"));
    file_row(QStringLiteral("Llave privada (.key)"), key_field, QStringLiteral("Seleccionar .KEY"),
             QStringLiteral("Seleccione KEY de e.firma"), QStringLiteral("Llave SAT (*.key);;Todos (*.*)"));
    password_field = new QLineEdit(files_box);
    password_field->setEchoMode(QLineEdit::Password);
    files->addRow(QStringLiteral("Contraseña"), password_field);
    form->addRow(files_box);
    // The box was ticked before toggled was connected, so the initial visibility has to be set by
    // hand.
    files_box->setVisible(!use_stored->isChecked());
    connect(use_stored, &QCheckBox::toggled, this, [this](bool on) { files_box->setVisible(!on); });
    layout->addLayout(form);

    auto* request_group = new QGroupBox(QStringLiteral("1. Nueva solicitud"), this);
    auto* grid = new QGridLayout(request_group);
    direction_combo = new QComboBox(request_group);
    // These texts are themselves sent as the direction of the request: rewording one changes what
    // is asked of the SAT.
    direction_combo->addItems({QStringLiteral("RECIBIDAS"), QStringLiteral("EMITIDAS")});
    type_combo = new QComboBox(request_group);
    // Here the position counts, not the text: submit sends Metadata for index 1 and CFDI
    // otherwise, so the labels may change but their order may not.
    type_combo->addItems({QStringLiteral("XML (CFDI)"), QStringLiteral("Metadata")});
    grid->addWidget(new QLabel(QStringLiteral("Tipo"), request_group), 0, 0);
    grid->addWidget(direction_combo, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Descarga"), request_group), 0, 2);
    grid->addWidget(type_combo, 0, 3);
    // Both ends come from one reading of the clock, so midnight cannot fall between them. Opened
    // on 31 March, the range starts on 1 March.
    const QDate today = Clock::today();
    date_from = date_field(today.addDays(-30), request_group);
    date_to = date_field(today, request_group);
    submit_button = primary(new QPushButton(QStringLiteral("Solicitar al SAT"), request_group));
    grid->addWidget(new QLabel(QStringLiteral("Desde"), request_group), 1, 0);
    grid->addWidget(date_from, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Hasta"), request_group), 1, 2);
    grid->addWidget(date_to, 1, 3);
    grid->addWidget(submit_button, 1, 4);
    layout->addWidget(request_group);

    auto* follow_group = new QGroupBox(QStringLiteral("2. Seguimiento y descarga"), this);
    auto* follow = new QGridLayout(follow_group);
    request_id = new QLineEdit(follow_group);
    request_id->setPlaceholderText(QStringLiteral("Se llena automáticamente al solicitar"));
    follow->addWidget(new QLabel(QStringLiteral("ID solicitud"), follow_group), 0, 0);
    follow->addWidget(request_id, 0, 1, 1, 3);
    verify_button = new QPushButton(QStringLiteral("Verificar ahora"), follow_group);
    download_button = primary(new QPushButton(QStringLiteral("Descargar paquetes"), follow_group));
    auto_check = new QCheckBox(QStringLiteral("Verificar automáticamente cada 3 minutos"), follow_group);
    auto_check->setChecked(true);
    follow->addWidget(verify_button, 1, 1);
    follow->addWidget(download_button, 1, 2);
    follow->addWidget(auto_check, 1, 3);
    layout->addWidget(follow_group);

    status = new QLabel(QStringLiteral("Listo."), this);
    status->setStyleSheet(QStringLiteral("font-weight: bold; color: #334155;"));
    layout->addWidget(status);
    log = new QPlainTextEdit(this);
    log->setReadOnly(true);
    log->setPlaceholderText(QStringLiteral("Aquí verá las respuestas del SAT."));
    layout->addWidget(log, 1);

    auto* bottom = new QHBoxLayout;
    auto* folder_button = new QPushButton(QStringLiteral("Abrir carpeta de Retenciones"), this);
    auto* close_button = new QPushButton(QStringLiteral("Cerrar"), this);
    bottom->addWidget(folder_button);
    bottom->addStretch();
    bottom->addWidget(close_button);
    layout->addLayout(bottom);

    connect(submit_button, &QPushButton::clicked, this, &RetentionWsDialog::submit);
    connect(verify_button, &QPushButton::clicked, this, &RetentionWsDialog::verify);
    connect(download_button, &QPushButton::clicked, this, &RetentionWsDialog::download);
    connect(folder_button, &QPushButton::clicked, this, &RetentionWsDialog::open_folder);
    connect(close_button, &QPushButton::clicked, this, &RetentionWsDialog::request_close);

    // Ticks from the opening of the dialog, not from a submission: a request sent two minutes
    // after opening gets its first automatic check one minute later. Whether a tick does anything
    // is decided in auto_verify.
    timer = new QTimer(this);
    timer->setInterval(AUTO_VERIFY_MS);
    connect(timer, &QTimer::timeout, this, &RetentionWsDialog::auto_verify);
    timer->start();
}

// Covers a dialog destroyed without a close event, for instance along with its parent. The child
// widgets are deleted by the base class after this body, so the field is still valid here.
RetentionWsDialog::~RetentionWsDialog() { password_field->clear(); }

// Reads the fields at the moment of the call, so the result matches what validate_credentials has
// just checked. The paths are trimmed but the password is not, since spaces may belong to it. The
// stored branch can throw, which is why callers go through params_or_fail or catch for themselves.
retentions::RetentionParams RetentionWsDialog::params() const {
    if (use_stored->isChecked()) return retentions::stored_params(account_);
    return {account_.rfc, cer_field->text().trimmed(), key_field->text().trimmed(), password_field->text()};
}

// Returns whether an operation may start. With silent set the checks and the answer are the same
// and only the warnings are left out, which lets the timer use it without interrupting the user.
bool RetentionWsDialog::validate_credentials(bool silent) {
    Prompts& prompts = shell_.prompts();
    if (use_stored->isChecked()) {
        // Only the certificate is looked at here; a problem with the stored passphrase shows up
        // later, when params() is built.
        if (!certificate_status(account_.cer_path).usable()) {
            if (!silent) {
                prompts.warning(this, QStringLiteral("e.firma"),
                                QStringLiteral("La e.firma registrada no está vigente. Renuévela en Configuración."));
            }
            return false;
        }
        return true;
    }
    const QString cer = cer_field->text().trimmed();
    const QString key = key_field->text().trimmed();
    // Tested before the e.firma itself, so that a missing entry gets a plain request to fill it in
    // instead of a validation error.
    if (cer.isEmpty() || key.isEmpty() || password_field->text().isEmpty()) {
        if (!silent) {
            prompts.warning(this, QStringLiteral("e.firma"),
                            QStringLiteral("Seleccione CER, KEY y capture la contraseña de la e.firma."));
        }
        return false;
    }
    // Only an exception counts as a refusal; the value returned is not needed.
    try {
        (void)validate_efirma(account_.rfc, cer, key, password_field->text());
    } catch (const std::exception& e) {
        if (!silent) {
            prompts.warning(
                this, QStringLiteral("e.firma de Retenciones"),
                error_message(e) + QStringLiteral("\n\nActualice la e.firma antes de enviar una solicitud SAT."));
        }
        return false;
    }
    return true;
}

// An empty text leaves the status alone. thread_gone relies on this: it enables the buttons after
// done or fail has written the outcome, which must stay readable.
void RetentionWsDialog::busy(bool on, const QString& text) {
    for (QPushButton* b : {submit_button, verify_button, download_button}) b->setEnabled(!on);
    if (!text.isEmpty()) status->setText(text);
}

// Takes a new worker and must be called only when running() is false, since thread_ holds a single
// thread. The buttons stay disabled until that thread is gone, not merely until the result
// arrives.
void RetentionWsDialog::run_op(RetentionWsWorker* worker) {
    busy(true, QStringLiteral("Comunicando con SAT..."));
    // Connected before the start, so that even a very quick worker cannot answer unheard. With the
    // dialog as context, the lambda runs on the dialog's thread and is dropped if the dialog is
    // destroyed first.
    connect(worker, &RetentionWsWorker::finished, this,
            [this](const QByteArray& json) { done(ordered_json::parse(json.toStdString())); });
    connect(worker, &RetentionWsWorker::failed, this, &RetentionWsDialog::fail);
    thread_ = shell_.workers().start(worker, &RetentionWsWorker::run, QStringLiteral("retenciones_sat"));
    // The thread object is deleted on this thread once it has finished: only then may the dialog go.
    connect(thread_.data(), &QObject::destroyed, this, &RetentionWsDialog::thread_gone);
}

// The order matters: thread_ must be clear before close(), or closeEvent would take the operation
// for a running one, hide the dialog again and wait for a signal that has already come.
void RetentionWsDialog::thread_gone() {
    thread_.clear();
    busy(false);
    if (closing) close();
}

// Parameter errors (a stored passphrase that no longer decrypts, say) are shown like the SAT's own.
std::optional<retentions::RetentionParams> RetentionWsDialog::params_or_fail() {
    // An empty result means the error has already been shown, so callers simply return.
    try {
        return params();
    } catch (const std::exception& e) {
        fail(error_text(e));
        return std::nullopt;
    }
}

void RetentionWsDialog::submit() {
    // running() goes first, so that no credential warning appears over an operation in progress.
    if (running() || !validate_credentials(false)) return;
    std::optional<retentions::RetentionParams> p = params_or_fail();
    if (!p) return;
    run_op(
        new RetentionWsWorker(QStringLiteral("submit"), std::move(*p), direction_combo->currentText(),
                              date_from->date().toString(Qt::ISODate), date_to->date().toString(Qt::ISODate),
                              type_combo->currentIndex() == 1 ? QStringLiteral("Metadata") : QStringLiteral("CFDI")));
}

void RetentionWsDialog::verify() { run_on_request(QStringLiteral("verify")); }

void RetentionWsDialog::download() { run_on_request(QStringLiteral("download")); }

// Verifying and downloading both act on the request id in the box.
void RetentionWsDialog::run_on_request(const QString& operation) {
    if (running() || !validate_credentials(false)) return;
    // Trimmed because a pasted id often brings spaces; one made of spaces alone counts as missing.
    const QString id = request_id->text().trimmed();
    if (id.isEmpty()) {
        shell_.prompts().warning(this, QStringLiteral("Solicitud"),
                                 QStringLiteral("Capture o genere un ID de solicitud SAT."));
        return;
    }
    std::optional<retentions::RetentionParams> p = params_or_fail();
    if (!p) return;
    // Direction, dates and type stay empty: run() passes only the parameters and the id for these
    // two operations.
    run_op(new RetentionWsWorker(operation, std::move(*p), {}, {}, {}, {}, id));
}

// Called on each tick. A tick that finds the box unticked, no id, an operation running or an
// unusable e.firma is skipped and not made up later. The silence covers only these preparations:
// once the worker has started, its failure goes through fail, warning included.
void RetentionWsDialog::auto_verify() {
    if (!auto_check->isChecked() || request_id->text().trimmed().isEmpty() || running()) return;
    if (!validate_credentials(true)) return;
    retentions::RetentionParams p;
    try {
        p = params();
    } catch (const std::exception&) {
        return;  // the automatic check stays silent
    }
    run_op(new RetentionWsWorker(QStringLiteral("verify"), std::move(p), {}, {}, {}, {}, request_id->text().trimmed()));
}

void RetentionWsDialog::append(const QString& text) {
    log->appendPlainText(Clock::now_local().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")) + QLatin1Char('\n') + text +
                         QLatin1Char('\n'));
}

// Handles the result of all three operations, told apart by the fields present and not by the
// operation's name. The id is settled first, then the full answer is logged, and last one status
// line is chosen.
void RetentionWsDialog::done(const ordered_json& result) {
    const ordered_json response = result.value("response", ordered_json());
    QString id;
    if (response.is_object()) {
        // Either spelling is accepted and the first non-empty one wins. The type test is needed
        // because reading a null or a number as a string would throw.
        for (const char* key : {"IdSolicitud", "id_solicitud"}) {
            if (response.contains(key) && response[key].is_string())
                id = QString::fromStdString(response[key].get<std::string>());
            if (!id.isEmpty()) break;
        }
    }
    // An id in the response replaces the one in the box; the result's own request_id only fills an
    // empty box, so it never overwrites what the user typed.
    if (!id.isEmpty()) {
        request_id->setText(id);
    } else if (result.contains("request_id") && request_id->text().trimmed().isEmpty()) {
        request_id->setText(QString::fromStdString(result["request_id"].get<std::string>()));
    }
    // Accented letters stay readable instead of becoming escapes, and invalid UTF-8 is replaced,
    // where the default handling would throw.
    append(QString::fromStdString(result.dump(2, ' ', false, ordered_json::error_handler_t::replace)));

    const bool has_packages = result.contains("packages") && !result["packages"].empty();
    // Zero stands for no state, so the comparison with 3 below cannot match by accident.
    const int state = result.contains("state") ? result["state"].get<int>() : 0;
    // Packages outrank the state: a result with both shows the counts, while an empty list falls
    // through to the texts below. The three counters must accompany a non-empty list, as they are
    // read without a test.
    if (has_packages) {
        status->setText(QStringLiteral("Descarga procesada · Nuevas %1 · Duplicadas %2 · Inválidas %3")
                            .arg(result["imported"].get<int>())
                            .arg(result["duplicates"].get<int>())
                            .arg(result["invalid"].get<int>()));
        // Also called when nothing new came in, say 0 new and 5 duplicates.
        if (downloaded_) downloaded_();
    } else if (state == 3) {
        status->setText(QStringLiteral("Solicitud TERMINADA. Puede descargar los paquetes."));
    } else if (result.value("reused", false)) {
        // The SAT was not asked again: a request with these criteria is already kept.
        status->setText(QStringLiteral("Ya existe una solicitud con estos criterios; se usa su ID."));
    } else if (result.contains("state")) {
        // What an unfinished, rejected or expired request means, instead of a bare acknowledgement.
        status->setText(retentions::retention_state_text(state));
    } else {
        status->setText(QStringLiteral("Respuesta SAT recibida."));
    }
}

// Serves worker failures and parameter errors found before a worker exists. The log always gets
// the message; the prompt is left out once the user has closed the dialog, when it would pop up
// over other work.
void RetentionWsDialog::fail(const QString& message) {
    status->setText(QStringLiteral("Error en WebService SAT"));
    append(QStringLiteral("ERROR ") + message);
    if (!closing) shell_.prompts().warning(this, QStringLiteral("Retenciones SAT"), message);
}

void RetentionWsDialog::choose_file(QLineEdit* field, const QString& title, const QString& filter) {
    const QString path = shell_.prompts().open_file(this, title, QString(), filter);
    // Cancelling gives an empty path, which leaves the earlier choice in place.
    if (!path.isEmpty()) field->setText(path);
}

void RetentionWsDialog::open_folder() {
    try {
        const QString folder = retentions::retention_folder(account_.rfc);
        // mkpath also succeeds when the folder exists. The exception is caught below, so this
        // failure and one from retention_folder share a warning.
        if (!QDir().mkpath(folder)) throw FileError(QStringLiteral("No se pudo crear la carpeta %1").arg(folder));
        // If the desktop cannot open the folder, its path is shown so that the user can go there
        // by hand.
        if (!platform::open_path(folder)) shell_.prompts().information(this, QStringLiteral("Retenciones"), folder);
    } catch (const std::exception& e) {
        shell_.prompts().warning(this, QStringLiteral("Retenciones"), error_message(e));
    }
}

void RetentionWsDialog::request_close() {
    if (running()) status->setText(QStringLiteral("Cerrando cuando termine la operación SAT en curso..."));
    close();
}

// With an operation running this happens twice: the first close hides the dialog, and the one from
// thread_gone gets through to the base class.
void RetentionWsDialog::closeEvent(QCloseEvent* event) {
    // Set before anything else, since fail and thread_gone both depend on it. Stopping the timer
    // keeps a hidden dialog from starting new operations, and clearing the field does not disturb
    // the running worker, which holds its own parameters.
    closing = true;
    timer->stop();
    password_field->clear();
    if (running()) {
        // Deleting the dialog now would leave its operation's results nowhere; it goes once the thread has.
        hide();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace quillan
