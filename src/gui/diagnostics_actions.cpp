/*
 * Runs the support actions on behalf of the window. The diagnostic package is made in a task whose
 * result, the path of the file, reaches show_generated_file through on_done; a failure ends in a
 * critical box instead. The two dialogs are simply run modally.
 */
#include "gui/diagnostics_actions.h"

#include <QAbstractButton>
#include <QFileInfo>
#include <QPointer>

#include "core/config.h"
#include "gui/dialogs/error_report_dialog.h"
#include "gui/dialogs/legal_center_dialog.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "platform/desktop.h"
#include "support/diagnostics.h"

namespace quillan {

void show_generated_file(Shell& shell, QWidget* parent, const QString& title, const QString& text, const QString& path,
                         const QString& send_line) {
    ChoiceBox box;
    box.title = title;
    box.text = text;
    box.informative_text = QStringLiteral("Archivo:\n%1\n\n%2").arg(path, send_line);
    box.icon = QMessageBox::Information;
    box.buttons = {{QStringLiteral("Abrir carpeta"), QMessageBox::ActionRole},
                   {QStringLiteral("Cerrar"), QMessageBox::RejectRole}};
    box.default_button = 1;
    // The answer is an index into box.buttons, so 0 is "Abrir carpeta"; reordering the buttons
    // means changing this test and default_button.
    if (shell.prompts().choose(parent, box).button == 0) {
        (void)platform::open_path(QFileInfo(path).absolutePath());
    }
}

void export_tester_diagnostics(Shell& shell, QAbstractButton* button) {
    TaskOptions options;
    if (button) options.buttons.emplace_back(button);
    // The callbacks run after this function has returned and hold this plain pointer, so the shell
    // must outlive the task.
    Shell* s = &shell;
    options.on_done = [s](const QVariant& result) {
        show_generated_file(*s, s->window_widget(), QStringLiteral("Diagnóstico generado"),
                            QStringLiteral("El paquete de diagnóstico fue generado correctamente."), result.toString(),
                            QStringLiteral("Puede enviarlo a %1.").arg(config::support_email()));
    };
    options.on_error = [s](const QString& message) {
        s->prompts().critical(s->window_widget(), QStringLiteral("Diagnóstico"),
                              QStringLiteral("No se pudo generar el diagnóstico.\n\n") + message);
    };
    shell.run_task(
        QStringLiteral("Generando diagnóstico"),
        [](UnitOfWork&) { return QVariant(support::export_diagnostics(QString()).path); }, std::move(options));
}

void error_report_dialog(Shell& shell) {
    // exec() returns only when the dialog is closed, so it can live on the stack.
    ErrorReportDialog dialog(shell, shell.window_widget());
    dialog.exec();
}

void open_legal_center(QWidget* parent, const QString& slug) {
    LegalCenterDialog dialog(parent, slug);
    dialog.exec();
}

}  // namespace quillan
