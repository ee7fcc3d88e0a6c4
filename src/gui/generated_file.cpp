/*
 * Turns generated bytes into a file on disk: write_generated_file chains the save dialog, the
 * write and the toast, and a cancelled dialog ends the chain before the disk is touched.
 */
#include "gui/generated_file.h"

#include <QDir>
#include <QFileInfo>

#include "gui/prompts.h"
#include "gui/shell.h"
#include "platform/desktop.h"
#include "reports/report_catalog.h"

namespace quillan {

std::optional<QString> choose_save_path(Shell& shell, const QString& suggested_name, const QString& file_filter) {
    const QString path = shell.prompts().save_file(shell.window_widget(), QStringLiteral("Guardar archivo"),
                                                   reports::suggested_path(suggested_name), file_filter);
    // The dialog reports a cancel as an empty path; it becomes nullopt here so that callers test
    // one thing.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void ask_open_generated(Shell& shell, const QString& path, const QString& title) {
    // The toast's callback runs after this function has returned, so it captures a pointer and a
    // copy of the path. The shell must outlive the toast.
    Shell* window = &shell;
    shell.toast(
        title + QStringLiteral(": ") + QFileInfo(path).fileName() + QStringLiteral(" guardado."),
        QStringLiteral("Abrir"),
        [window, path] {
            // A failed open is reported with the full native path, so the user can still find the
            // file by hand.
            if (platform::open_path(path)) return;
            window->prompts().warning(window->window_widget(), QStringLiteral("Abrir archivo"),
                                      QStringLiteral("No se pudo abrir el archivo automáticamente.\n\n") +
                                          QStringLiteral("Ninguna aplicación del sistema abrió ") +
                                          QDir::toNativeSeparators(path) + QLatin1Char('.'));
        },
        10000, QStringLiteral("ok"));
}

std::optional<QString> write_generated_file(Shell& shell, const QByteArray& content, const QString& suggested_name,
                                            const QString& file_filter, const QString& title) {
    const auto path = choose_save_path(shell, suggested_name, file_filter);
    if (!path) return std::nullopt;
    reports::write_output_file(*path, content);
    ask_open_generated(shell, *path, title);
    return path;
}

}  // namespace quillan
