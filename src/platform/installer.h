#pragma once
// Running the Windows installer that the update service publishes. Only a Windows build can run it; on
// other systems the updater announces a new version instead of installing it.
//
// Tests replace the launcher to take the Windows path on any system and to record the call.
#include <QString>
#include <QStringList>
#include <functional>

namespace quillan::platform {

struct InstallerLauncher {
    // Whether this system can run the installer at all.
    std::function<bool()> available;
    // Starts `program` detached with `arguments` in `working_dir`; false when it could not be started.
    std::function<bool(const QString& program, const QStringList& arguments, const QString& working_dir)> start;
};

// The system's own launcher: available on Windows only.
[[nodiscard]] InstallerLauncher system_installer_launcher();
// The launcher in use (the system's unless one was installed).
[[nodiscard]] InstallerLauncher installer_launcher();
// Replaces the launcher for the rest of the process (tests); returns the previous one.
InstallerLauncher set_installer_launcher(InstallerLauncher launcher);

}  // namespace quillan::platform
