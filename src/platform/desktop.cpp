/*
 * Hands paths and programs over to the desktop through Qt, and sets the environment variables Qt
 * reads for its platform plugin, fonts and regular expressions. Those variables are only seen if
 * set before Qt first looks at them, so the preparing functions belong ahead of the application
 * object. Headless commands go through choose_headless_platform, which ends by preparing the
 * fonts.
 */
#include "platform/desktop.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QUrl>

#if defined(_WIN32)
#include <windows.h>

#include <string>
#endif

namespace quillan::platform {

bool open_path(const QString& path) {
    // QDesktopServices needs a GUI application object to reach the desktop's services.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return false;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

bool start_detached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

void choose_headless_platform() {
#if !defined(_WIN32)
    // A value already in the environment wins, even an empty one, since only its presence is
    // tested.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    prepare_offscreen_fonts();
}

void prepare_regular_expressions() {
#if defined(_WIN32)
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
#endif
}

void prepare_offscreen_fonts() {
#if defined(_WIN32)
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != QStringLiteral("offscreen") ||
        qEnvironmentVariableIsSet("QT_QPA_FONTDIR")) {
        return;
    }
    const auto has_fonts = [](const QString& folder) {
        return !QDir(folder)
                    .entryList({QStringLiteral("*.ttf"), QStringLiteral("*.ttc"), QStringLiteral("*.otf")}, QDir::Files)
                    .isEmpty();
    };
    wchar_t windows[MAX_PATH + 1] = {};
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    // On success the length leaves out the closing null; a larger value than the buffer holds is
    // the size needed, so the text is then not used.
    QString folder = length > 0 && length <= MAX_PATH
                         ? QString::fromWCharArray(windows, static_cast<qsizetype>(length)) + QStringLiteral("\\Fonts")
                         : QString();
    if (folder.isEmpty() || !has_fonts(folder)) {
        // The program's own folder (the application object does not exist yet): from the module's path.
        std::wstring program(32768, L'\0');
        const DWORD n = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
        folder = QFileInfo(QString::fromWCharArray(program.data(), static_cast<qsizetype>(n))).absolutePath() +
                 QStringLiteral("/fonts");
        // With no font in either folder the variable stays unset.
        if (!has_fonts(folder)) return;
    }
    qputenv("QT_QPA_FONTDIR", QDir::toNativeSeparators(folder).toLocal8Bit());
#endif
}

}  // namespace quillan::platform
