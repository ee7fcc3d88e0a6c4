/*
 * Registers an RFC together with its e.firma files and passphrase, either as the first one or as a
 * further one. Whether a parent was given decides the heading and whether a success message
 * appears. save() normalises the fields, runs cheap checks from top to bottom, and then lets
 * add_rfc do the registration. Nothing reaches the database until those checks pass. A failure
 * there is rolled back, logged and reported with the dialog left open; success stores the account
 * id and then accepts.
 */
#include "gui/dialogs/first_rfc_dialog.h"

#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "gui/prompts.h"
#include "gui/widgets.h"
#include "security/accounts.h"

namespace quillan {

namespace {

// Read-only, so the user cannot type a path; the pickers still fill it through setText.
QLineEdit* path_field(const QString& placeholder) {
    auto* edit = new QLineEdit;
    edit->setReadOnly(true);
    edit->setPlaceholderText(placeholder);
    return edit;
}

// The row's layout becomes the parent link for both widgets, and adding the row to the form passes
// the whole group to the dialog.
QWidget* path_row(QLineEdit* edit, QPushButton* button) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    layout->addWidget(button);
    return row;
}

}  // namespace

// The parent doubles as the mode switch: null means first registration. Giving the first dialog a
// parent just for placement would change its heading and add the closing message.
FirstRfcDialog::FirstRfcDialog(UnitOfWork& db, QWidget* parent) : QDialog(parent), db_(db), adding_(parent != nullptr) {
    setModal(true);
    setWindowTitle(QStringLiteral("CFDI Quillan PRO · Registro de RFC"));
    resize(700, 380);

    auto* layout = new QVBoxLayout(this);
    if (adding_) {
        layout->addWidget(section_title(
            QStringLiteral("Agregar RFC"),
            QStringLiteral("Capture el RFC y su e.firma. Se valida que el certificado, la llave y la contraseña "
                           "correspondan.")));
    } else {
        layout->addWidget(section_title(
            QStringLiteral("Registre su RFC y su e.firma"),
            QStringLiteral("Último paso: registre el RFC con el que trabajará. La e.firma es necesaria para descargar "
                           "sus facturas del SAT; se guarda cifrada en este equipo y nunca se envía a Tovik.")));
    }

    auto* form = new QFormLayout;
    rfc_edit = new QLineEdit;
    rfc_edit->setPlaceholderText(QStringLiteral("Ej. AAA010101AAA"));
    // Thirteen is the longer of the two accepted lengths; the placeholder shows the 12-character
    // form. The exact shape is checked in save().
    rfc_edit->setMaxLength(13);
    // The filter lets the dialog see the field's keys before the field does, which eventFilter
    // needs to intercept Enter.
    rfc_edit->installEventFilter(this);
    name_edit = new QLineEdit;
    name_edit->setPlaceholderText(QStringLiteral("Razón social o nombre"));
    cer_edit = path_field(QStringLiteral("Seleccione el archivo .cer"));
    key_edit = path_field(QStringLiteral("Seleccione el archivo .key"));
    cer_button = new QPushButton(QStringLiteral("Seleccionar .CER"));
    key_button = new QPushButton(QStringLiteral("Seleccionar .KEY"));
    password_edit = new QLineEdit;
    password_edit->setEchoMode(QLineEdit::Password);
    password_edit->setPlaceholderText(QStringLiteral("Contraseña de la e.firma"));
    form->addRow(QStringLiteral("RFC *"), rfc_edit);
    form->addRow(QStringLiteral("Nombre / Razón social *"), name_edit);
    form->addRow(QStringLiteral("Certificado CER *"), path_row(cer_edit, cer_button));
    form->addRow(QStringLiteral("Llave privada KEY *"), path_row(key_edit, key_button));
    form->addRow(QStringLiteral("Contraseña e.firma *"), password_edit);
    layout->addLayout(form);
    layout->addStretch(1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    exit_button = new QPushButton(QStringLiteral("Salir"));
    save_button = primary(new QPushButton(QStringLiteral("Guardar RFC y continuar")));
    row->addWidget(exit_button);
    row->addWidget(save_button);
    layout->addLayout(row);

    // Only the save button reacts to Enter; the others must not become the default when focused.
    for (QPushButton* b : {cer_button, key_button, exit_button}) b->setAutoDefault(false);
    save_button->setDefault(true);

    connect(cer_button, &QPushButton::clicked, this, &FirstRfcDialog::choose_cer);
    connect(key_button, &QPushButton::clicked, this, &FirstRfcDialog::choose_key);
    connect(exit_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button, &QPushButton::clicked, this, &FirstRfcDialog::save);
}

bool FirstRfcDialog::eventFilter(QObject* watched, QEvent* event) {
    // Enter in the RFC field moves on to the name instead of saving.
    if (watched == rfc_edit && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Key_Return is the main key and Key_Enter the one on the keypad. Returning true consumes
        // the event; otherwise it would travel up to the dialog and press the default button,
        // saving a half-filled form.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            name_edit->setFocus();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// An empty answer keeps the path chosen earlier, so cancelling a second look does not lose the
// first choice.
void FirstRfcDialog::choose_cer() {
    QString path = Prompts::instance().open_file(this, QStringLiteral("Seleccione certificado CER"), QString(),
                                                 QStringLiteral("Certificado SAT (*.cer);;Todos los archivos (*.*)"));
    if (!path.isEmpty()) cer_edit->setText(path);
}

void FirstRfcDialog::choose_key() {
    QString path = Prompts::instance().open_file(this, QStringLiteral("Seleccione llave privada KEY"), QString(),
                                                 QStringLiteral("Llave SAT (*.key);;Todos los archivos (*.*)"));
    if (!path.isEmpty()) key_edit->setText(path);
}

// The order of the checks follows the form, so the first message concerns the topmost wrong field.
// Each refusal returns at once and leaves what was typed.
void FirstRfcDialog::save() {
    Prompts& prompts = Prompts::instance();
    // Typing " aaa010101aaa " gives "AAA010101AAA", and that one form is used for the format
    // check, the lookup, the registration and the messages.
    const QString rfc = rfc_edit->text().trimmed().toUpper();
    const QString name = name_edit->text().trimmed();
    const QString cer = cer_edit->text().trimmed();
    const QString key = key_edit->text().trimmed();
    // Not trimmed, because a space at either end may belong to the passphrase.
    const QString password = password_edit->text();
    const QString rfc_title = QStringLiteral("RFC");
    const QString efirma_title = QStringLiteral("e.firma");

    // Returns void, which is why the checks can write "return refuse(...)". The file checks pass a
    // null focus, as their fields cannot be typed into.
    auto refuse = [&](const QString& title, const QString& message, QWidget* focus) {
        prompts.warning(this, title, message);
        if (focus) focus->setFocus();
    };
    if (rfc.isEmpty()) return refuse(rfc_title, QStringLiteral("Capture el RFC."), rfc_edit);
    if (!rfc_format_valid(rfc)) {
        return refuse(rfc_title,
                      QStringLiteral("El formato del RFC no parece válido.\n\nDebe contener 12 caracteres para persona "
                                     "moral o 13 para persona física."),
                      rfc_edit);
    }
    if (name.isEmpty()) return refuse(rfc_title, QStringLiteral("Capture el nombre o razón social."), name_edit);
    // Tested again at save time because the file may have been moved since it was picked. isFile()
    // is also false for a folder.
    if (cer.isEmpty() || !QFileInfo(cer).isFile()) {
        return refuse(efirma_title, QStringLiteral("Seleccione un archivo .CER válido."), nullptr);
    }
    // The picker also offers all files, so the extension needs its own check. Case is ignored and
    // the last suffix counts: "firma.CER" passes, "firma.cer.txt" gives "txt" and is refused.
    if (QFileInfo(cer).suffix().toLower() != QStringLiteral("cer")) {
        return refuse(efirma_title, QStringLiteral("El certificado seleccionado debe tener extensión .cer."), nullptr);
    }
    if (key.isEmpty() || !QFileInfo(key).isFile()) {
        return refuse(efirma_title, QStringLiteral("Seleccione un archivo .KEY válido."), nullptr);
    }
    if (QFileInfo(key).suffix().toLower() != QStringLiteral("key")) {
        return refuse(efirma_title, QStringLiteral("La llave seleccionada debe tener extensión .key."), nullptr);
    }
    if (password.isEmpty()) {
        return refuse(efirma_title, QStringLiteral("Capture la contraseña de la e.firma."), password_edit);
    }

    bool existed = false;
    try {
        // Must be asked before add_rfc: afterwards the account would be found in both cases and
        // the message could not tell an update from a new registration.
        existed = find_rfc_account_by_rfc(db_, rfc).has_value();
        RfcAccount account = add_rfc(db_, rfc, name, cer, key, password);
        // Set only when add_rfc returns, so after a first failed attempt it still holds its
        // initial 0.
        created_rfc_id = account.id;
    } catch (const std::exception& e) {
        // Rollback and logging are guarded separately, so a failure in one neither skips the other
        // nor keeps the warning from the user.
        try {
            db_.rollback();
        } catch (...) {
        }
        try {
            log_event(QStringLiteral("RFC"),
                      QStringLiteral("Error guardando %1: %2: %3").arg(rfc, error_kind(e), error_message(e)),
                      QStringLiteral("ERROR"));
        } catch (...) {
        }
        // A ValidationError carries text meant for the user and is shown as it is. Other
        // exceptions get a general message, and their kind and detail go to the log only.
        const bool validation = dynamic_cast<const ValidationError*>(&e) != nullptr;
        prompts.warning(this, QStringLiteral("No fue posible guardar el RFC"),
                        validation ? error_message(e)
                                   : QStringLiteral("La operación fue revertida de forma segura. Si el problema "
                                                    "continúa, genere un diagnóstico desde Ayuda."));
        return;
    }
    // The first registration closes without a message. When adding, the text depends on the
    // earlier lookup: "actualizó" for a known RFC, "registró" for a new one.
    if (adding_) {
        prompts.information(this, QStringLiteral("RFC guardado"),
                            QStringLiteral("El RFC %1 se %2 correctamente.")
                                .arg(rfc, existed ? QStringLiteral("actualizó") : QStringLiteral("registró")));
    }
    accept();
}

}  // namespace quillan
