/*
 * Decides when a background reorganisation of an RFC's XML folder may start, and opens that folder
 * on request. One run is in flight at a time: running_ goes up before the task is handed to the
 * shell and comes down in either of its two callbacks. Both callbacks can add the RFC to failed_,
 * which blocks further runs for it. install_xml_store_actions connects the object to the shell's
 * hooks.
 */
#include "gui/xml_store_actions.h"

#include <QDir>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "ingest/xml_store.h"
#include "platform/desktop.h"
#include "security/accounts.h"

namespace quillan {

QString XmlStoreActions::current_rfc_xml_folder() {
    const auto account = shell_.current_rfc_account();
    if (!account || account->rfc.isEmpty()) return {};
    return ingest::rfc_xml_folder(account->rfc);
}

void XmlStoreActions::migrate_xml_layout() {
    const auto account = shell_.current_rfc_account();
    if (!account || account->rfc.isEmpty() || running_) return;
    // Copied, because the working RFC may change while the task runs; the callbacks must mark the
    // RFC that was processed.
    const QString rfc = account->rfc;
    // A run walks every row and logs an event: an RFC whose run left errors waits for the next session.
    if (failed_.contains(rfc) || ingest::xml_layout_current(rfc)) return;
    running_ = true;
    TaskOptions options;
    options.on_done = [this, rfc](const QVariant& moved_files) {
        running_ = false;
        // A run can finish without raising and still leave the folder outside the current layout,
        // so the layout is asked again instead of relying on the moved count.
        if (!ingest::xml_layout_current(rfc)) failed_.insert(rfc);
        const int moved = moved_files.toInt();
        if (moved > 0) {
            shell_.toast(
                QStringLiteral("Su almacén XML ahora está organizado por año, mes, emitidas y recibidas (%1 archivos).")
                    .arg(moved),
                QStringLiteral("Abrir almacén"), [this] { open_xml_store(); }, 9000, QStringLiteral("ok"));
        }
    };
    // The warning event is written by the reorganisation itself; the window only forgets it ran.
    options.on_error = [this, rfc](const QString&) {
        running_ = false;
        failed_.insert(rfc);
    };
    // The work lambda captures only the RFC: it runs off the GUI thread and must not touch
    // running_ or failed_.
    shell_.run_task(
        QStringLiteral("Organizando almacén XML"),
        [rfc](UnitOfWork& db) { return QVariant(ingest::migrate_rfc_xml_layout(db, rfc).moved); }, options);
}

void XmlStoreActions::open_xml_store() {
    try {
        QString folder = current_rfc_xml_folder();
        if (folder.isEmpty()) {
            folder = config::xml_dir();
            QDir().mkpath(folder);
        }
        // Where the system cannot open folders, the path is at least shown.
        if (!platform::open_path(folder)) {
            shell_.prompts().information(shell_.window_widget(), QStringLiteral("Almacén XML"), folder);
        }
    } catch (const std::exception& e) {
        shell_.prompts().warning(shell_.window_widget(), QStringLiteral("Almacén XML"),
                                 QStringLiteral("No se pudo abrir la carpeta.\n\n") + error_kind(e) +
                                     QStringLiteral(": ") + error_message(e));
    }
}

std::shared_ptr<XmlStoreActions> install_xml_store_actions(Shell& shell) {
    auto actions = std::make_shared<XmlStoreActions>(shell);
    // Both hooks share ownership, which keeps the raw this in a run's callbacks valid while either
    // hook is set.
    shell.hooks().xml_layout_check = [actions] { actions->migrate_xml_layout(); };
    shell.hooks().open_xml_store = [actions] { actions->open_xml_store(); };
    return actions;
}

}  // namespace quillan
