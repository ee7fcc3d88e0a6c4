#pragma once
// The updater's side of the window: the silent check at start-up, the configuration page's "Buscar
// actualización", the boxes that announce or offer a new version, and the download behind its progress
// dialog.
//
// Threads: every function here runs on the GUI thread. The catalogue query of the interactive check runs
// as a task and every download on a thread of its own (Workers); their results come back as queued
// signals, so the window stays responsive. Only the start-up check waits for the catalogue on the GUI
// thread, as the start-up does for each of its steps before any window exists.
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "support/update_install.h"

class QAbstractButton;
class QWidget;

namespace quillan {

class Prompts;
class Shell;
class Workers;

// Step 6 of the start-up: asks the service (6 s at most) and, when a newer build exists, announces it or
// offers it. True only when an installer was started and the start-up must end there. Without an update
// address (development, tests, the demo) nothing is asked.
[[nodiscard]] bool check_for_updates_at_startup();

// "Buscar actualización": the same check, telling the user its outcome. After an installer has started,
// `quit` ends the program (by default the main window's quit_completely: a plain quit is ignored while the window
// hides in the tray). `button`, when given, is disabled while the service is asked.
void check_for_updates_interactive(Shell& shell, std::function<void()> quit = {}, QAbstractButton* button = nullptr);

// The boxes of a verified offer. Returns true when the installer should be downloaded and started now: a
// mandatory update (after its notice) or an optional one the user accepts, and only where the installer can
// run; elsewhere a newer version is announced and false returned.
[[nodiscard]] bool confirm_update(Prompts& prompts, QWidget* parent, bool interactive,
                                  const support::UpdateOffer& offer);

// Downloads the offer's installer on a thread of `workers` behind the window-modal progress dialog
// ("Actualización", "Descargando actualización...", "Cancelar"). `done` runs once on the GUI thread with the
// installer's path, or with ok false and the error text (a cancel included).
void start_update_download(Workers& workers, QWidget* parent, const support::UpdateOffer& offer,
                           std::function<void(bool ok, const QString& path_or_error)> done);

// The download's worker (start_update_download moves it to its thread).
class UpdateDownloadWorker : public QObject {
    Q_OBJECT
public:
    UpdateDownloadWorker(support::UpdateOffer offer, std::shared_ptr<std::atomic<bool>> cancel);
    void run();

signals:
    void progress(qint64 received, qint64 total);
    void finished(const QString& path);
    void failed(const QString& message);

private:
    support::UpdateOffer offer_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

}  // namespace quillan
