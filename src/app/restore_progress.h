#pragma once
// The first step of a start: the single-instance lock, then the restore the previous run scheduled, with a
// small window that shows its progress before the main window exists.
#include <QLockFile>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "backup/restore_apply.h"

class QApplication;
class QLabel;
class QProgressBar;

namespace quillan {

// "Restaurando respaldo": what the restore is doing, with a bar that counts the extracted files and
// otherwise just shows that work goes on. It cannot be closed while the restore runs.
class RestoreProgressWindow : public QWidget {
public:
    RestoreProgressWindow();
    void show_progress(const QString& text, qint64 done, qint64 total);

    QLabel* status = nullptr;
    QProgressBar* bar = nullptr;
    // Called after each update is on screen (tests watch the window through it).
    std::function<void(const QString& text)> on_progress;

protected:
    void closeEvent(QCloseEvent* event) override;
};

using RestoreWork = std::function<std::optional<backup::RestoreOutcome>(const backup::RestoreProgress&)>;

// Runs `work` on a thread of its own while `window` shows (the GUI thread keeps painting it) and returns
// what the work returned; an error the work raised is raised here.
std::optional<backup::RestoreOutcome> run_with_progress_window(RestoreProgressWindow& window, const RestoreWork& work);

struct StartLock {
    std::unique_ptr<QLockFile> lock;  // held when `locked`
    bool locked = false;
    QLockFile::LockError error = QLockFile::NoError;
    // Restore work waits but the instance before did not let go of the lock in time: nothing was
    // touched, and the restore stays scheduled for the next start.
    bool restore_blocked = false;
    std::optional<backup::RestoreOutcome> restore_result;
};

// What the user is told when `restore_blocked`.
[[nodiscard]] QString restore_blocked_text();

// Start-up step 1. Takes the single-instance lock in the base folder (which a restore never moves),
// waiting up to 45 s when restore work is waiting (the instance that scheduled it may still be closing),
// otherwise 800 ms; only with the lock held is the restore applied (without it, `restore_blocked` is set
// and nothing is touched). With restore work waiting, a Qt
// application is made in `app` (when the process has none) for the progress window. A failure of the
// restore itself becomes a failed result "No se pudo aplicar la restauración: {error}".
[[nodiscard]] StartLock take_lock_and_restore(int& argc, char** argv, std::unique_ptr<QApplication>& app);

namespace restore_testing {
// How long step 1 waits for the lock when restore work waits (45 s unless set).
void set_lock_wait_ms(int ms);
}  // namespace restore_testing

}  // namespace quillan
