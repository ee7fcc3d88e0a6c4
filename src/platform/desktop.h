#pragma once
// The shell's "open" action for folders and files, and starting other programs.
#include <QString>
#include <QStringList>

namespace quillan::platform {

// Opens a folder or file with the system's default application. Returns false when nothing could open it.
bool open_path(const QString& path);

// Starts a program detached from this process. Returns false when it could not be started.
bool start_detached(const QString& program, const QStringList& arguments);

}  // namespace quillan::platform
