#include "platform/relaunch.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

namespace quillan::platform {

namespace {

// The new process must not keep this one's files open (the database, the lock file, sockets): Qt and SQLite
// open their descriptors close-on-exec, and on Windows QProcess starts a detached process without
// inheriting handles as long as no standard channel is redirected (a redirection needs handle inheritance,
// which would also hand over every inheritable handle, sockets included), so none is.
bool start_detached(const ProcessLaunch& launch) {
    QProcess process;
    process.setProgram(launch.program);
    process.setArguments(launch.arguments);
    if (!launch.working_dir.isEmpty()) process.setWorkingDirectory(launch.working_dir);
    return process.startDetached();
}

QMutex& launcher_mutex() {
    static QMutex mutex;
    return mutex;
}

ProcessLauncher& installed_launcher() {
    static ProcessLauncher launcher;
    return launcher;
}

}  // namespace

ProcessLauncher set_process_launcher(ProcessLauncher launcher) {
    const QMutexLocker lock(&launcher_mutex());
    ProcessLauncher previous = std::move(installed_launcher());
    installed_launcher() = std::move(launcher);
    return previous;
}

bool launch_process(const ProcessLaunch& launch) {
    ProcessLauncher launcher;
    {
        const QMutexLocker lock(&launcher_mutex());
        launcher = installed_launcher();
    }
    return launcher ? launcher(launch) : start_detached(launch);
}

bool relaunch_application() {
    const QString program = QCoreApplication::applicationFilePath();
    if (program.isEmpty()) return false;
    return launch_process({program, {}, QFileInfo(program).absolutePath()});
}

}  // namespace quillan::platform
