// Main: the tray icon, the global search and what closing the window does.
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include "core/config.h"
#include "gui/global_search.h"
#include "gui/main_window.h"
#include "gui/prompts.h"

namespace quillan {

// Once tray_ is set, closing the window can mean hiding it; while it is null, closeEvent goes
// straight to shutdown and the tray messages do nothing.
void Main::install_tray() {
    tray_ = new QSystemTrayIcon(QIcon(config::app_icon_file()), this);
    tray_->setToolTip(QStringLiteral("CFDI Quillan PRO · procesos automáticos activos"));
    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Abrir CFDI Quillan PRO")), &QAction::triggered, this,
            &Main::restore_from_tray);
    connect(menu->addAction(QStringLiteral("Crear respaldo local ahora")), &QAction::triggered, this, [this] {
        // The hook, when installed, replaces the built-in backup. Otherwise force skips the check
        // for whether a backup is due, though one already running still wins.
        if (hooks_.backup_now) {
            hooks_.backup_now();
        } else {
            start_auto_backup(true);
        }
    });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Salir completamente")), &QAction::triggered, this, &Main::quit_completely);
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other reasons, such as the right click that opens the context menu, must not bring the
        // window up.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) restore_from_tray();
    });
    tray_->show();
}

// The signal goes out only when a message was handed to the tray icon, so without an icon
// listeners hear nothing.
void Main::tray_message(const QString& title, const QString& text, int ms) {
    if (tray_ == nullptr) return;
    tray_->showMessage(title, text, QSystemTrayIcon::Information, ms);
    emit tray_message_shown(title, text);
}

void Main::tray_warning(const QString& title, const QString& text, int ms) {
    if (tray_ == nullptr) return;
    tray_->showMessage(title, text, QSystemTrayIcon::Warning, ms);
    emit tray_message_shown(title, text);
}

void Main::restore_from_tray() {
    showNormal();
    raise();
    activateWindow();
}

void Main::quit_completely() {
    // Must be set before close(), otherwise closeEvent would apply the saved behaviour or ask, and
    // could merely hide the window.
    _force_quit = true;
    if (tray_) tray_->hide();
    // close() runs closeEvent, whose shutdown ends the event loop; a hidden window gets the event too.
    close();
}

// Decides between hiding, quitting and staying open. The saved preference is used when it is
// "tray" or "quit"; with another value, or none, the user is asked. Only the paths that really
// quit reach shutdown at the end.
void Main::closeEvent(QCloseEvent* event) {
    if (!_force_quit && tray_ != nullptr) {
        enum class Decision { minimise, quit, cancel };
        // Cancel is the starting value, so the window stays open unless something below decides
        // otherwise.
        Decision decision = Decision::cancel;
        const QString behavior = settings->value(config::key_close_behavior()).toString();
        if (behavior == QLatin1String("tray")) {
            decision = Decision::minimise;
        } else if (behavior == QLatin1String("quit")) {
            decision = Decision::quit;
        } else {
            ChoiceBox box;
            box.title = QStringLiteral("Cerrar CFDI Quillan PRO");
            box.text = QStringLiteral("¿Desea que el programa siga descargando del SAT en segundo plano?");
            box.informative_text = QStringLiteral(
                "Si lo minimiza, seguirá revisando sus solicitudes y le avisará cuando terminen. Puede "
                "abrirlo desde el ícono junto al reloj.");
            box.buttons = {{QStringLiteral("Sí, seguir en segundo plano"), QMessageBox::AcceptRole},
                           {QStringLiteral("Cerrar por completo"), QMessageBox::DestructiveRole},
                           {QStringLiteral("Cancelar"), QMessageBox::RejectRole}};
            box.default_button = 0;
            box.check_box = QStringLiteral("Recordar mi elección");
            const Choice choice = prompts().choose(this, box);
            // Positions follow box.buttons: 0 minimises, 1 quits, and anything else counts as a
            // cancel.
            decision = choice.button == 0 ? Decision::minimise : choice.button == 1 ? Decision::quit : Decision::cancel;
            // A cancel is not remembered even with the box ticked, because it is not a way of
            // closing.
            if (choice.checked && decision != Decision::cancel) {
                settings->setValue(config::key_close_behavior(),
                                   decision == Decision::minimise ? QStringLiteral("tray") : QStringLiteral("quit"));
            }
        }
        if (decision == Decision::minimise) {
            // Ignoring the event keeps the window object alive, and with it the timers and
            // workers; hide() only takes it off the screen.
            event->ignore();
            hide();
            // Explained the first time only; later closes to the tray are silent.
            if (!_tray_notified) {
                _tray_notified = true;
                tray_message(QStringLiteral("CFDI Quillan PRO"),
                             QStringLiteral("La aplicación sigue ejecutándose en segundo plano. El monitor SAT y los "
                                            "procesos automáticos permanecen activos."),
                             5000);
            }
            return;
        }
        if (decision == Decision::cancel) {
            event->ignore();
            return;
        }
        // Marks the quit as decided, so a further close event does not ask again.
        _force_quit = true;
        tray_->hide();
    }
    shutdown();
    event->accept();
}

// Order matters: workers are asked to stop first, then the timers, then the connection goes. Slots
// that still run afterwards find db null, which is why many of them test it.
void Main::shutdown() {
    // Workers stop cooperatively between items; the window's destructor waits for them, within a bound.
    workers_->ask_all_to_stop();
    // findChildren searches recursively, so timers owned by pages inside the window are stopped as
    // well.
    for (QTimer* timer : findChildren<QTimer*>()) timer->stop();
    try {
        // A failure while closing the connection must not prevent the quit below.
        db.reset();
    } catch (...) {
    }
    QCoreApplication::quit();
}

// Searches the archive of the working RFC in a task and shows the rows when it ends. Blank text, a
// closed connection or no account ends it silently.
void Main::global_search() {
    guarded(QStringLiteral("Búsqueda global"), true, [&] {
        const QString text = search_edit->text().trimmed();
        if (text.isEmpty() || !db) return;
        const auto account = current_rfc_account();
        if (!account) return;
        const QString rfc = account->rfc;
        // A LIKE over seven columns of the whole archive: on the task's own connection.
        TaskOptions options;
        // Text and RFC are captured by value: both lambdas run after this method has returned, and
        // the dialog must show what was searched, not what the box holds by then.
        options.on_done = [this, text, rfc](const QVariant& rows) {
            GlobalSearchDialog dialog(text, rfc, rows.value<std::vector<pages::GlobalSearchRow>>(), this);
            dialog.exec();
        };
        // The work uses the UnitOfWork it is given and not db, which belongs to the GUI thread.
        // The rows travel back inside a QVariant and are unpacked in on_done.
        run_task(
            QStringLiteral("Buscando"),
            [rfc, text](UnitOfWork& uow) { return QVariant::fromValue(pages::search_cfdi(uow, rfc, text)); }, options);
    });
}

}  // namespace quillan
