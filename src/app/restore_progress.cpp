#include "app/restore_progress.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QStyleFactory>
#include <QSysInfo>
#include <QVBoxLayout>
#include <exception>
#include <thread>

#include "core/config.h"
#include "core/errors.h"
#include "gui/app_style.h"

namespace quillan {

RestoreProgressWindow::RestoreProgressWindow()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setWindowTitle(QStringLiteral("Restaurando respaldo"));
    setObjectName(QStringLiteral("restore_progress"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("Restaurando sus datos desde el respaldo"), this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    title->setFont(bold);
    auto* hint = new QLabel(QStringLiteral("No apague el equipo. CFDI Quillan PRO se abrirá en cuanto termine."), this);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #64748b;"));
    status = new QLabel(QStringLiteral("Preparando la restauración…"), this);
    status->setWordWrap(true);
    bar = new QProgressBar(this);
    bar->setRange(0, 0);  // busy until the step can count
    bar->setTextVisible(false);
    layout->addWidget(title);
    layout->addWidget(hint);
    layout->addSpacing(6);
    layout->addWidget(status);
    layout->addWidget(bar);
    setMinimumWidth(440);
}

void RestoreProgressWindow::show_progress(const QString& text, qint64 done, qint64 total) {
    if (total > 0) {
        status->setText(QStringLiteral("%1 (%2 de %3)").arg(text).arg(done).arg(total));
        // The bar counts in thousandths so that any file count fits its int range.
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(done * 1000 / total));
    } else {
        status->setText(text);
        bar->setRange(0, 0);
    }
    if (on_progress) on_progress(status->text());
}

void RestoreProgressWindow::closeEvent(QCloseEvent* event) {
    // Stopping half-way would only make the next start undo what was done.
    event->ignore();
}

std::optional<backup::RestoreOutcome> run_with_progress_window(RestoreProgressWindow& window, const RestoreWork& work) {
    window.show();
    window.raise();
    std::optional<backup::RestoreOutcome> outcome;
    std::exception_ptr failed;
    QEventLoop loop;
    QPointer<RestoreProgressWindow> target(&window);
    std::thread worker([&] {
        QElapsedTimer since_last;
        QString last_text;
        const backup::RestoreProgress progress = [&](const QString& text, qint64 done, qint64 total) {
            // The extraction reports every file: the window needs a few updates a second, not thousands.
            if (text == last_text && since_last.isValid() && since_last.elapsed() < 100 && done != total) return;
            last_text = text;
            since_last.start();
            QMetaObject::invokeMethod(
                &window,
                [target, text, done, total] {
                    if (target) target->show_progress(text, done, total);
                },
                Qt::QueuedConnection);
        };
        try {
            outcome = work(progress);
        } catch (...) {
            failed = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    window.hide();
    if (failed) std::rethrow_exception(failed);
    return outcome;
}

QString restore_blocked_text() {
    return QStringLiteral("La aplicación anterior sigue abierta; no se pudo restaurar. Ciérrela e intente de nuevo.");
}

namespace {
int lock_wait_ms = 45000;

// Before main: when this process began, near enough.
const QDateTime g_process_start = QDateTime::currentDateTimeUtc();

// A lock left by an ended process that had this process's number looks held by a live program of the same
// name: this one. Numbers are given again (under Wine the first program of each session always gets the
// same one), so such a lock, written before this process began, is removed before anything waits on it.
void drop_lock_left_under_this_number(QLockFile& lock, const QString& path) {
    qint64 pid = 0;
    QString host;
    QString app;
    if (!lock.getLockInfo(&pid, &host, &app)) return;
    // QLockFile names the machine by COMPUTERNAME on Windows, by its host name elsewhere.
    const bool this_machine = host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0 ||
                              host == qEnvironmentVariable("COMPUTERNAME");
    if (pid != QCoreApplication::applicationPid() || !this_machine) return;
    if (QFileInfo(path).lastModified() < g_process_start) lock.removeStaleLockFile();
}
}  // namespace

namespace restore_testing {
void set_lock_wait_ms(int ms) { lock_wait_ms = ms; }
}  // namespace restore_testing

StartLock take_lock_and_restore(int& argc, char** argv, std::unique_ptr<QApplication>& app) {
    StartLock out;
    QDir().mkpath(config::base_dir());
    out.lock = std::make_unique<QLockFile>(config::lock_file());
    out.lock->setStaleLockTime(0);
    drop_lock_left_under_this_number(*out.lock, config::lock_file());
    if (!backup::restore_waiting()) {
        out.locked = out.lock->tryLock(800);
        out.error = out.lock->error();
        if (!out.locked) return out;
        // Looked at again with the lock held: the instance before may have scheduled a restore meanwhile.
        if (!backup::restore_waiting()) {
            try {
                // Nothing to move: at most an earlier outcome to read.
                out.restore_result = backup::apply_pending();
            } catch (const std::exception& e) {
                out.restore_result = backup::RestoreOutcome{
                    false, QStringLiteral("No se pudo aplicar la restauración: ") + error_text(e)};
            }
            return out;
        }
    }

    if (QCoreApplication::instance() == nullptr) {
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setWindowIcon(QIcon(config::app_icon_file()));
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        qApp->setStyleSheet(APP_STYLE);
    }
    RestoreProgressWindow window;
    window.show_progress(QStringLiteral("Esperando a que se cierre la aplicación anterior…"), 0, 0);
    window.show();
    QElapsedTimer waited;
    waited.start();
    while (!out.locked && !(out.locked = out.lock->tryLock(100))) {
        out.error = out.lock->error();
        if (out.error != QLockFile::LockFailedError) return out;
        if (waited.elapsed() >= lock_wait_ms) {
            out.restore_blocked = true;
            return out;
        }
        QCoreApplication::processEvents();
    }
    out.error = QLockFile::NoError;
    try {
        out.restore_result = run_with_progress_window(
            window, [](const backup::RestoreProgress& progress) { return backup::apply_pending(progress); });
    } catch (const std::exception& e) {
        out.restore_result =
            backup::RestoreOutcome{false, QStringLiteral("No se pudo aplicar la restauración: ") + error_text(e)};
    }
    return out;
}

}  // namespace quillan
