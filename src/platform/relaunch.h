#pragma once
// Starting a new process of this program (after a restore is scheduled the running instance hands over to
// a fresh one, which applies the restore before it opens anything). How processes start can be replaced,
// so tests record the launch instead of starting a second program.
#include <QString>
#include <QStringList>
#include <functional>

namespace quillan::platform {

struct ProcessLaunch {
    QString program;
    QStringList arguments;
    QString working_dir;
};

// Starts the process detached from this one; false when it could not be started.
using ProcessLauncher = std::function<bool(const ProcessLaunch&)>;

// Installs a launcher and returns the previous one; an empty launcher puts back the real one.
ProcessLauncher set_process_launcher(ProcessLauncher launcher);

// Starts a detached process through the installed launcher.
bool launch_process(const ProcessLaunch& launch);

// A new process of this program's own executable, without arguments, in the executable's folder. The new
// instance waits for the single-instance lock while this one closes. False when it could not be started.
bool relaunch_application();

}  // namespace quillan::platform
