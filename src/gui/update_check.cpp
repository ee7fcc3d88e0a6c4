/*
 * Asks the update service for an offer, puts it to the user, downloads the installer behind a
 * progress dialog and starts it. The two entry points share the boxes, the download and the launch
 * but wait differently: the start-up path queries on the GUI thread and sits in a local event loop
 * during the download, while the interactive path chains callbacks behind a shell task. Dialog and
 * download worker share an atomic cancel flag, and the worker's signals bring progress and outcome
 * back to the GUI thread.
 */
#include "gui/update_check.h"

#include <QEventLoop>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <climits>

#include "core/build_info.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "gui/prompts.h"
#include "gui/shell.h"
#include "gui/worker_thread.h"
#include "support/update_catalogue.h"

namespace quillan {

namespace {

const QString TITLE_CHECK = QStringLiteral("Actualizaciones");
const QString TITLE_INSTALL = QStringLiteral("Actualización");
const QString TITLE_MANDATORY = QStringLiteral("Actualización obligatoria");
const QString TITLE_AVAILABLE = QStringLiteral("Actualización disponible");
// In seconds. The start-up query blocks the GUI thread, so it gets the shorter limit; the
// interactive one runs inside a task and can wait longer.
constexpr double STARTUP_TIMEOUT_SECONDS = 6;
constexpr double INTERACTIVE_TIMEOUT_SECONDS = 20;

QString versions_text(const support::UpdateOffer& offer) {
    return QStringLiteral("Instalada: %1\nNueva: %2").arg(build_info::APP_VERSION, offer.latest_version);
}

// Starts the verified installer; the error text when it cannot.
QString launch(const QString& path) {
    // An empty result means the installer was started; both callers test isEmpty() before they let
    // the program end.
    try {
        support::launch_installer(path);
        return {};
    } catch (const std::exception& e) {
        return error_text(e);
    }
}

}  // namespace

// The flag is shared with the dialog's cancel handler: it is written on the GUI thread while run()
// polls it on the worker's, and shared ownership lets either side go first.
UpdateDownloadWorker::UpdateDownloadWorker(support::UpdateOffer offer, std::shared_ptr<std::atomic<bool>> cancel)
    : offer_(std::move(offer)), cancel_(std::move(cancel)) {}

void UpdateDownloadWorker::run() {
    support::DownloadControl control;
    // Emitted on the worker's thread; the receiving dialog lives on the GUI thread, so Qt queues
    // the call and no widget is touched from here.
    control.progress = [this](qint64 received, qint64 total) { emit progress(received, total); };
    // Cancelled from the dialog, or the window is shutting its threads down.
    control.cancelled = [this] { return cancel_->load() || QThread::currentThread()->isInterruptionRequested(); };
    // A standard exception becomes the failed signal, so the dialog gets a text to end on.
    try {
        emit finished(support::download_update(offer_, control));
    } catch (const std::exception& e) {
        emit failed(error_text(e));
    }
}

bool confirm_update(Prompts& prompts, QWidget* parent, bool interactive, const support::UpdateOffer& offer) {
    // With interactive false an up-to-date program shows no box, which keeps the start-up silent.
    if (!support::offer_is_newer(offer)) {
        if (interactive) {
            prompts.information(parent, TITLE_CHECK,
                                QStringLiteral("Ya utiliza la versión más reciente disponible para el canal %1.\n\n"
                                               "Versión instalada: %2")
                                    .arg(build_info::UPDATE_CHANNEL, build_info::APP_VERSION));
        }
        return false;
    }
    const QString notes = support::offer_notes(offer);
    if (!support::can_run_installer()) {
        // This system cannot run the Windows installer: the new version is only announced, and the program
        // goes on, a mandatory update included.
        prompts.information(parent, offer.mandatory ? TITLE_MANDATORY : TITLE_AVAILABLE,
                            (offer.mandatory ? QStringLiteral("Existe una actualización obligatoria.\n\n")
                                             : QStringLiteral("Hay una nueva versión disponible.\n\n")) +
                                versions_text(offer) + QStringLiteral("\n\n") + notes +
                                QStringLiteral("\n\nEl instalador publicado es para Windows y no se puede ejecutar "
                                               "en este sistema. Instale la nueva versión con el paquete de su "
                                               "sistema."));
        return false;
    }
    // Reached only where the installer can run. The notice offers no refusal: true follows it and
    // the caller goes on to the download.
    if (offer.mandatory) {
        prompts.information(parent, TITLE_MANDATORY,
                            QStringLiteral("Existe una actualización obligatoria.\n\n") + versions_text(offer) +
                                QStringLiteral("\n\n") + notes + QStringLiteral("\n\nDebe instalarla para continuar."));
        return true;
    }
    // Yes is the preselected button; any other answer counts as a refusal.
    return prompts.question(parent, TITLE_AVAILABLE,
                            QStringLiteral("Hay una nueva versión disponible.\n\n") + versions_text(offer) +
                                QStringLiteral("\n\n") + notes +
                                QStringLiteral("\n\n¿Desea descargarla e instalarla ahora?"),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes;
}

void start_update_download(Workers& workers, QWidget* parent, const support::UpdateOffer& offer,
                           std::function<void(bool ok, const QString& path_or_error)> done) {
    auto* dialog =
        new QProgressDialog(QStringLiteral("Descargando actualización..."), QStringLiteral("Cancelar"), 0, 100, parent);
    dialog->setWindowTitle(TITLE_INSTALL);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setMinimumDuration(0);
    // With Qt's defaults, reaching the maximum would reset and hide the dialog before the worker
    // has reported its outcome; finish closes it instead.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setValue(0);
    dialog->show();

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Cancelling only raises the flag. The download notices it when it next calls
    // control.cancelled, and done still waits for the worker's finished or failed signal.
    QObject::connect(dialog, &QProgressDialog::canceled, dialog, [cancel] { cancel->store(true); });
    auto* worker = new UpdateDownloadWorker(offer, cancel);
    auto chunks = std::make_shared<int>(0);
    // With the dialog as context object the handler runs on the GUI thread and is disconnected
    // when the dialog is destroyed.
    QObject::connect(worker, &UpdateDownloadWorker::progress, dialog, [dialog, chunks](qint64 received, qint64 total) {
        if (total > 0) {
            // QProgressDialog counts in int: an installer beyond 2 GiB is counted in KiB.
            const qint64 unit = total > INT_MAX ? 1024 : 1;
            // A total of 3221225472 bytes exceeds INT_MAX, so the maximum becomes 3145728 and the
            // received count is divided by the same 1024. The min keeps the value from passing the
            // maximum.
            dialog->setMaximum(static_cast<int>(total / unit));
            dialog->setValue(static_cast<int>(std::min(received, total) / unit));
        } else {
            *chunks += 1;
            // Without a known total the bar moves one step per signal and stops at 99 of 100: the
            // 250th signal still shows 99, so it cannot look complete early.
            dialog->setValue(std::min(99, *chunks));
        }
    });
    auto finish = [dialog, done](bool ok, const QString& text) {
        // Closing a QProgressDialog emits canceled, so its handlers are cut first; otherwise a
        // completed download would raise the cancel flag too.
        QObject::disconnect(dialog, &QProgressDialog::canceled, nullptr, nullptr);
        dialog->setValue(dialog->maximum());
        dialog->close();
        // Deferred, because this runs inside a handler whose context object is the dialog itself.
        dialog->deleteLater();
        done(ok, text);
    };
    QObject::connect(worker, &UpdateDownloadWorker::finished, dialog,
                     [finish](const QString& path) { finish(true, path); });
    QObject::connect(worker, &UpdateDownloadWorker::failed, dialog,
                     [finish](const QString& message) { finish(false, message); });
    // Started last, when the connections exist, so that no signal is lost. Workers deletes the
    // worker once its thread ends.
    workers.start(worker, &UpdateDownloadWorker::run, QStringLiteral("update_download"));
}

bool check_for_updates_at_startup() {
    if (config::update_base_url().isEmpty()) return false;
    support::UpdateOffer offer;
    try {
        offer = support::read_offer(support::query_update(STARTUP_TIMEOUT_SECONDS).payload);
    } catch (const std::exception&) {
        return false;  // an unreachable or refusing service never holds the start-up
    }
    Prompts& prompts = Prompts::instance();
    if (!confirm_update(prompts, nullptr, false, offer)) return false;

    Workers workers;
    QEventLoop loop;
    bool ok = false;
    QString text;
    // The locals are captured by reference, which works because this function stays in loop.exec()
    // meanwhile. The outcome arrives as a queued signal, so quit() cannot come before exec().
    start_update_download(workers, nullptr, offer, [&](bool done_ok, const QString& path_or_error) {
        ok = done_ok;
        text = path_or_error;
        loop.quit();
    });
    loop.exec();
    if (ok) {
        // Here text changes meaning: the installer's path goes in, and an error text or nothing
        // comes out. The box below therefore serves a failed download and a failed launch alike.
        text = launch(text);
        if (text.isEmpty()) return true;
    }
    prompts.critical(nullptr, TITLE_INSTALL, text);
    return false;
}

// The steps after the query run in callbacks that hold shell by reference, so it must outlive the
// task and the download.
void check_for_updates_interactive(Shell& shell, std::function<void()> quit, QAbstractButton* button) {
    if (config::update_base_url().isEmpty()) {
        shell.prompts().warning(shell.window_widget(), TITLE_CHECK,
                                QStringLiteral("No hay un servicio de actualizaciones configurado."));
        return;
    }
    // Must come before quit is moved into on_done below.
    if (!quit) quit = [&shell] { shell.quit_completely(); };
    TaskOptions options;
    if (button) options.buttons.push_back(button);
    options.on_error = [&shell](const QString& message) {
        shell.prompts().warning(shell.window_widget(), TITLE_CHECK, message);
    };
    options.on_done = [&shell, quit = std::move(quit)](const QVariant& result) {
        const support::UpdateOffer offer = support::read_offer(nlohmann::json::parse(result.toString().toStdString()));
        if (!confirm_update(shell.prompts(), shell.window_widget(), true, offer)) return;
        start_update_download(shell.workers(), shell.window_widget(), offer,
                              [&shell, quit](bool ok, const QString& path_or_error) {
                                  QString text = path_or_error;
                                  // The program is told to quit only once the installer has
                                  // started; a failed download or launch falls through to the
                                  // error box and leaves it running.
                                  if (ok) {
                                      text = launch(path_or_error);
                                      if (text.isEmpty()) {
                                          quit();
                                          return;
                                      }
                                  }
                                  shell.prompts().critical(shell.window_widget(), TITLE_INSTALL, text);
                              });
    };
    shell.run_task(
        TITLE_CHECK,
        [](UnitOfWork&) {
            // Runs off the GUI thread. The JSON travels as a string inside the QVariant, and
            // on_done parses it again.
            return QVariant(QString::fromStdString(support::query_update(INTERACTIVE_TIMEOUT_SECONDS).payload.dump()));
        },
        std::move(options));
}

}  // namespace quillan
