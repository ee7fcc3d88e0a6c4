#pragma once
// The shell's "open" action for folders and files, starting other programs, and the Qt platform plugin
// for work that draws without showing anything.
#include <QString>
#include <QStringList>

namespace quillan::platform {

// Opens a folder or file with the system's default application. Returns false when nothing could open it.
bool open_path(const QString& path);

// Starts a program detached from this process. Returns false when it could not be started.
bool start_detached(const QString& program, const QStringList& arguments);

// Before the application object is made for commands that draw but show nothing (a PDF, an image), unless
// the user chose a platform plugin (QT_QPA_PLATFORM): on Linux the offscreen one, which needs no display;
// on Windows the system's own, which needs none either and is the one that knows the system's fonts.
void choose_headless_platform();

// Qt's offscreen plugin on Windows reads fonts from one folder only (QT_QPA_FONTDIR): when it is the
// chosen plugin and no folder is named, the system's font folder, else a "fonts" folder beside the program.
// Does nothing elsewhere, or for any other plugin.
void prepare_offscreen_fonts();

// First thing in main, before any pattern is matched. On Windows Qt's regular expressions match without
// their just-in-time compiler: its stack is kept per thread in a thread_local whose destructor the MinGW
// runtime runs after that thread's storage is freed, so any worker thread that had matched a pattern crashed
// as it ended. Does nothing elsewhere.
void prepare_regular_expressions();

}  // namespace quillan::platform
