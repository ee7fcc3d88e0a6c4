/*
 * Asks for a password in a modal dialog, once for an existing one or twice for a new one.
 * ask_password() runs the dialog and returns the text, or nothing if it was cancelled. The confirm
 * flag decides whether the second field exists, and accept() uses that field's presence to choose
 * its checks.
 */
#include "gui/dialogs/password_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "gui/prompts.h"

namespace quillan {

namespace {

QLineEdit* hidden_edit(QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    edit->setMinimumWidth(260);
    return edit;
}

}  // namespace

PasswordDialog::PasswordDialog(Prompts& prompts, const QString& title, bool confirm, QWidget* parent)
    : QDialog(parent), prompts_(prompts), title_(title) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    password_edit = hidden_edit(this);
    form->addRow(QStringLiteral("Contraseña"), password_edit);
    if (confirm) {
        confirm_edit = hidden_edit(this);
        form->addRow(QStringLiteral("Confirmar"), confirm_edit);
    }
    layout->addLayout(form);
    if (confirm) {
        hint_label = new QLabel(
            QStringLiteral(
                "Mínimo 8 caracteres. Guárdela en un lugar seguro: sin ella no se puede recuperar la copia."),
            this);
        hint_label->setWordWrap(true);
        hint_label->setStyleSheet(QStringLiteral("color: #64748b;"));
        layout->addWidget(hint_label);
    }
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &PasswordDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &PasswordDialog::reject);
    layout->addWidget(buttons);
}

// Empty until the dialog has been accepted, so text left behind by a cancel is not handed out.
QString PasswordDialog::password() const { return result() == QDialog::Accepted ? password_edit->text() : QString(); }

// An empty field is ignored silently. With confirmation, equality is tested before length: "abc"
// and "abd" report a mismatch, "abc" twice reports the length.
void PasswordDialog::accept() {
    const QString typed = password_edit->text();
    if (typed.isEmpty()) return;
    if (confirm_edit != nullptr && typed != confirm_edit->text()) {
        prompts_.warning(this, title_, QStringLiteral("Las contraseñas no coinciden."));
        return;
    }
    // An existing password is not measured, only a new one. The messages spell out the 8, so they
    // must change along with the constant.
    if (confirm_edit != nullptr && typed.size() < MIN_BACKUP_PASSWORD) {
        prompts_.warning(this, title_, QStringLiteral("La contraseña debe tener al menos 8 caracteres."));
        return;
    }
    QDialog::accept();
}

// An engaged result is not empty, because accept() refuses empty text; nullopt therefore means
// that the user backed out.
std::optional<QString> ask_password(Prompts& prompts, QWidget* parent, const QString& title, bool confirm) {
    PasswordDialog dialog(prompts, title, confirm, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.password();
}

}  // namespace quillan
