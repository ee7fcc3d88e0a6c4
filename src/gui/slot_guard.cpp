/*
 * Runs a body and converts whatever it throws into a log entry, then a box or a toast. Logging and
 * telling the user have separate try blocks, so a failing log doesn't silence the notice.
 */
#include "gui/slot_guard.h"

#include "core/errors.h"
#include "core/process_log.h"
#include "gui/prompts.h"
#include "gui/shell.h"

namespace quillan {

void guard_slot(Shell& shell, const QString& what, bool interactive, const std::function<void()>& body) {
    QString detail;
    QString text;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        // The log gets the error's kind as well; the user sees only the wording of error_text.
        detail = error_kind(e) + QStringLiteral(": ") + error_message(e);
        text = error_text(e);
    } catch (...) {
        detail = text = QStringLiteral("error desconocido");
    }
    try {
        log_event(QStringLiteral("UI"), QString(what + QStringLiteral(": ") + detail), QStringLiteral("ERROR"));
    } catch (...) {
    }
    try {
        if (interactive) {
            shell.prompts().warning(shell.window_widget(), what,
                                    QStringLiteral("No se pudo completar la operación.\n\n") + text);
        } else {
            shell.toast(what + QStringLiteral(": ") + text, QString(), {}, 9000, QStringLiteral("error"));
        }
    } catch (...) {
    }
}

}  // namespace quillan
