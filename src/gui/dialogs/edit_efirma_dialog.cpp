/*
 * Replaces the certificate, key and passphrase of an account that is already registered. The
 * constructor shows the state of the present certificate, and the two path fields are filled
 * through the file pickers. save() then hands the stored RFC and name with the new values to
 * add_rfc, making no checks of its own beforehand. An exception from there ends in a rollback and
 * a warning with the dialog still open; success closes it as accepted.
 */
#include "gui/dialogs/edit_efirma_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/db.h"
#include "core/errors.h"
#include "gui/prompts.h"
#include "security/efirma.h"

namespace quillan {

namespace {

// Both widgets arrive without a parent: the layout reparents them to the row, and the form later
// takes the row, so the dialog ends up owning all three.
QWidget* path_row(QLineEdit* edit, QPushButton* button) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    layout->addWidget(button);
    return row;
}

// Reads the certificate at the account's stored path when the dialog is built. A missing expiry
// date counts as unreadable, which also protects the dereference below; otherwise the text is the
// status, a dot and the date.
QString current_certificate_text(const RfcAccount& account) {
    CertificateStatus status = certificate_status(account.cer_path);
    if (!status.valid_to) return QStringLiteral("No se puede leer");
    return status.status + QStringLiteral(" · ") + efirma_date(*status.valid_to);
}

}  // namespace

// The account is copied, so the caller's object may go away, but db is kept by reference and must
// outlive the dialog.
EditEfirmaDialog::EditEfirmaDialog(UnitOfWork& db, const RfcAccount& account, QWidget* parent)
    : QDialog(parent), db_(db), account_(account) {
    setWindowTitle(QStringLiteral("Actualizar e.firma · ") + account.rfc);
    resize(640, 280);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    rfc_label = new QLabel(account.rfc + QStringLiteral(" · ") + account.name);
    current_label = new QLabel(current_certificate_text(account));
    cer_edit = new QLineEdit;
    cer_edit->setReadOnly(true);
    key_edit = new QLineEdit;
    key_edit->setReadOnly(true);
    cer_button = new QPushButton(QStringLiteral("Examinar"));
    key_button = new QPushButton(QStringLiteral("Examinar"));
    // Push buttons in a QDialog are auto-default, so without this Enter could open a file picker
    // instead of reaching Save.
    cer_button->setAutoDefault(false);
    key_button->setAutoDefault(false);
    password_edit = new QLineEdit;
    password_edit->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("RFC"), rfc_label);
    form->addRow(QStringLiteral("Certificado actual"), current_label);
    form->addRow(QStringLiteral("Nuevo .cer"), path_row(cer_edit, cer_button));
    form->addRow(QStringLiteral("Nueva .key"), path_row(key_edit, key_button));
    form->addRow(QStringLiteral("Contraseña de la nueva e.firma"), password_edit);
    layout->addLayout(form);

    auto* note =
        new QLabel(QStringLiteral("Se validarán RFC, vigencia, contraseña y correspondencia CER/KEY. No se "
                                  "perderán solicitudes ni XML."));
    note->setWordWrap(true);
    layout->addWidget(note);

    buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);

    connect(cer_button, &QPushButton::clicked, this, &EditEfirmaDialog::choose_cer);
    connect(key_button, &QPushButton::clicked, this, &EditEfirmaDialog::choose_key);
    connect(buttons, &QDialogButtonBox::accepted, this, &EditEfirmaDialog::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void EditEfirmaDialog::choose_cer() {
    // The picker's answer replaces the field, a cancel included.
    cer_edit->setText(Prompts::instance().open_file(this, QStringLiteral("Nuevo .cer"), QString(),
                                                    QStringLiteral("Certificados (*.cer)")));
}

void EditEfirmaDialog::choose_key() {
    key_edit->setText(
        Prompts::instance().open_file(this, QStringLiteral("Nueva .key"), QString(), QStringLiteral("Llaves (*.key)")));
}

void EditEfirmaDialog::save() {
    try {
        (void)add_rfc(db_, account_.rfc, account_.name, cer_edit->text(), key_edit->text(), password_edit->text());
    } catch (const std::exception& e) {
        // The rollback has its own try because a second exception here would leave the slot before
        // the user sees the first error.
        try {
            db_.rollback();
        } catch (...) {
        }
        Prompts::instance().warning(this, QStringLiteral("No se pudo actualizar la e.firma"), error_message(e));
        return;
    }
    Prompts::instance().information(this, QStringLiteral("e.firma actualizada"),
                                    QStringLiteral("Se guardó la nueva e.firma sin cambiar el RFC ni su historial."));
    accept();
}

}  // namespace quillan
