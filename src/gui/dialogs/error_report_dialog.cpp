/*
 * Collects a problem description and has a background task turn it into a report file. generate()
 * checks and copies the fields on the GUI thread, sets busy_ and starts the task through the
 * shell. While busy_ is set, reject() does nothing and a second generate() returns at once. The
 * task's callbacks clear the flag: success closes the dialog and shows the file, failure keeps it
 * open for another try. Both callbacks allow for the dialog having been destroyed in the meantime.
 */
#include "gui/dialogs/error_report_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/config.h"
#include "gui/diagnostics_actions.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/widgets.h"
#include "support/error_report.h"

namespace quillan {

// The shell is kept by reference and supplies the prompts, the task runner and the main window, so
// it must outlive the dialog.
ErrorReportDialog::ErrorReportDialog(Shell& shell, QWidget* parent) : QDialog(parent), shell_(shell) {
    setWindowTitle(QStringLiteral("Reporte de errores · CFDI Quillan PRO"));
    setModal(true);
    resize(760, 620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(12);

    // 1.
    layout->addWidget(section_title(QStringLiteral("Reportar un error"),
                                    QStringLiteral("Describa la incidencia. El sistema generará un paquete ZIP listo "
                                                   "para compartir con soporte.")));

    // 2.
    auto* form = new QFormLayout;
    form->setSpacing(10);
    category_combo = new QComboBox(this);
    category_combo->addItems(support::error_report_categories());
    form->addRow(QStringLiteral("Categoría"), category_combo);
    title_edit = new QLineEdit(this);
    title_edit->setPlaceholderText(QStringLiteral("Resumen breve del problema"));
    form->addRow(QStringLiteral("Título *"), title_edit);
    description_edit = new QPlainTextEdit(this);
    description_edit->setPlaceholderText(QStringLiteral("¿Qué ocurrió? Incluya el mensaje mostrado por el programa."));
    description_edit->setMaximumHeight(130);
    form->addRow(QStringLiteral("Descripción *"), description_edit);
    steps_edit = new QPlainTextEdit(this);
    steps_edit->setPlaceholderText(QStringLiteral("1. Abrí...\n2. Seleccioné...\n3. Ocurrió..."));
    steps_edit->setMaximumHeight(130);
    form->addRow(QStringLiteral("Pasos para reproducir"), steps_edit);
    email_edit = new QLineEdit(this);
    email_edit->setPlaceholderText(QStringLiteral("Opcional"));
    form->addRow(QStringLiteral("Su correo (para responderle)"), email_edit);
    diagnostics_check = new QCheckBox(QStringLiteral("Incluir diagnóstico automático (recomendado)"), this);
    diagnostics_check->setChecked(true);
    form->addRow(QString(), diagnostics_check);
    layout->addLayout(form);

    // 3.
    privacy_label = new QLabel(QStringLiteral("Privacidad: no capture contraseñas de e.firma, datos bancarios ni "
                                              "información que no sea necesaria para reproducir el error."),
                               this);
    privacy_label->setWordWrap(true);
    privacy_label->setStyleSheet(
        QStringLiteral("QLabel { background: #fef2f2; border: 1px solid #fecaca; border-radius: 8px; "
                       "padding: 10px; color: #991b1b; }"));
    layout->addWidget(privacy_label);
    layout->addStretch(1);

    // 4.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_button = new QPushButton(QStringLiteral("Cancelar"), this);
    // reject is virtual, so Cancel goes through the same busy_ check as Escape and the window's
    // close button.
    connect(cancel_button, &QPushButton::clicked, this, &ErrorReportDialog::reject);
    buttons->addWidget(cancel_button);
    generate_button = primary(new QPushButton(QStringLiteral("Generar reporte para enviar"), this));
    generate_button->setDefault(true);
    connect(generate_button, &QPushButton::clicked, this, &ErrorReportDialog::generate);
    buttons->addWidget(generate_button);
    layout->addLayout(buttons);
}

// QDialog sends Escape and the title bar's close button here as well, so this one test blocks each
// of those ways out. Closing through accept() is not affected, which is how a finished report
// closes the dialog.
void ErrorReportDialog::reject() {
    // The report being made would otherwise finish into a closed dialog.
    if (!busy_) QDialog::reject();
}

void ErrorReportDialog::generate() {
    // Disabling the button does not stop a direct call, so the flag is what prevents two reports
    // from running at once.
    if (busy_) return;
    // The widgets belong to the GUI thread, so their values are copied here and the task works on
    // the copies alone.
    const QString category = category_combo->currentText();
    const QString title = title_edit->text().trimmed();
    const QString description = description_edit->toPlainText().trimmed();
    const QString steps = steps_edit->toPlainText().trimmed();
    const QString email = email_edit->text().trimmed();
    const bool with_diagnostics = diagnostics_check->isChecked();
    // The texts are already trimmed, so a title of three spaces counts as empty. Steps and email
    // may stay empty.
    if (title.isEmpty() || description.isEmpty()) {
        shell_.prompts().warning(this, QStringLiteral("Reporte"),
                                 QStringLiteral("Capture por lo menos el título y la descripción."));
        return;
    }
    // Set before the task starts, so that no callback can find the dialog still marked as idle.
    busy_ = true;
    cancel_button->setEnabled(false);
    // The QPointer turns null if the dialog is destroyed while the task runs. The shell is a plain
    // pointer without such a check, so it has to live until the callbacks have run.
    QPointer<ErrorReportDialog> self(this);
    Shell* shell = &shell_;
    TaskOptions options;
    options.buttons.emplace_back(generate_button);
    // The file is announced even if the dialog is gone, since the report exists either way. The
    // message is parented to the shell's window because the dialog has just been closed by
    // accept().
    options.on_done = [self, shell](const QVariant& result) {
        if (self) {
            self->busy_ = false;
            self->accept();
        }
        show_generated_file(*shell, shell->window_widget(), QStringLiteral("Reporte generado"),
                            QStringLiteral("El reporte se generó correctamente."), result.toString(),
                            QStringLiteral("Envíe este archivo a %1.").arg(config::support_email()));
    };
    // Without the dialog there is nothing to restore and no message is shown. Otherwise the flag
    // and Cancel are reset before the message, so the user can retry or leave afterwards. Only
    // Cancel is re-enabled here; the generate button was handed over in the task options.
    options.on_error = [self, shell](const QString& message) {
        if (!self) return;
        self->busy_ = false;
        self->cancel_button->setEnabled(true);
        shell->prompts().critical(self, QStringLiteral("Reporte"),
                                  QStringLiteral("No fue posible crear el reporte.\n\n") + message);
    };
    shell_.run_task(
        QStringLiteral("Generando reporte"),
        [=](UnitOfWork&) {
            return QVariant(
                support::create_error_report(category, title, description, steps, email, with_diagnostics).path);
        },
        std::move(options));
}

}  // namespace quillan
