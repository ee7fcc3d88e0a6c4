/*
 * Keeps one process-wide installer launcher, which starts as the system's own and can be swapped.
 * Reads and swaps both lock the same mutex; on Windows the default starts programs through
 * launch_process, and elsewhere it refuses.
 */
#include "platform/installer.h"

#include "platform/relaunch.h"

#include <mutex>
#include <utility>

namespace quillan::platform {

namespace {

std::mutex& launcher_mutex() {
    static std::mutex m;
    return m;
}

// Built on first use; call it only with launcher_mutex held, because it returns a reference to the
// shared object.
InstallerLauncher& current() {
    static InstallerLauncher launcher = system_installer_launcher();
    return launcher;
}

}  // namespace

InstallerLauncher system_installer_launcher() {
    InstallerLauncher launcher;
#ifdef _WIN32
    launcher.available = [] { return true; };
    // Started like every other process of the program, so it inherits none of this one's handles.
    launcher.start = [](const QString& program, const QStringList& arguments, const QString& working_dir) {
        return launch_process({program, arguments, working_dir});
    };
#else
    launcher.available = [] { return false; };
    launcher.start = [](const QString&, const QStringList&, const QString&) { return false; };
#endif
    return launcher;
}

InstallerLauncher installer_launcher() {
    std::lock_guard lock(launcher_mutex());
    // Returned as a copy, so the caller runs its functions after the lock is released.
    return current();
}

InstallerLauncher set_installer_launcher(InstallerLauncher launcher) {
    std::lock_guard lock(launcher_mutex());
    return std::exchange(current(), std::move(launcher));
}

}  // namespace quillan::platform
