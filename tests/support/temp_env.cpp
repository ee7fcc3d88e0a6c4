#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <cstdlib>
#include <ctime>

#include "core/config.h"
#include "security/bootstrap.h"

namespace quillan::test {

TempEnv::TempEnv() {
    dir_.setAutoRemove(true);
    QDir().mkpath(path(QStringLiteral("home")));
    set("LOCALAPPDATA", path(QStringLiteral("localappdata")));
    set("HOME", path(QStringLiteral("home")));
    set("XDG_CONFIG_HOME", path(QStringLiteral("home/.config")));
    set("XDG_DATA_HOME", path(QStringLiteral("home/.local/share")));
    set("XDG_CACHE_HOME", path(QStringLiteral("home/.cache")));
    // Qt reads XDG_CONFIG_HOME once per process for its settings files: without this every later test of the
    // executable would share the first test's settings (and a folder that no longer exists).
    for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
        QSettings::setPath(format, QSettings::UserScope, path(QStringLiteral("home/.config")));
    }
}

TempEnv::~TempEnv() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            qputenv(name.c_str(), *value);
        } else {
            qunsetenv(name.c_str());
        }
    }
}

void TempEnv::set(const char* name, const QString& value) {
    if (!saved_.count(name)) {
        saved_[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
    }
    qputenv(name, value.toUtf8());
}

QString TempEnv::local_app_data() const { return path(QStringLiteral("localappdata")); }

QString TempEnv::path(const QString& relative) const { return QDir(dir_.path()).filePath(relative); }

QString TempEnv::write(const QString& relative, const QByteArray& bytes) const {
    QString target = path(relative);
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile f(target);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(bytes);
    }
    return QFileInfo(target).absoluteFilePath();
}

DataFolderEnv::DataFolderEnv() { config::ensure_folders(); }

void TempEnv::prepare_data_folder() const {
    load_configuration();
    initialize_database();
}

void set_test_environment() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LANG", "C.UTF-8");
    qputenv("TZ", "America/Mexico_City");
    tzset();
    // Programs started by tests must not leak-check either (Qt keeps allocations until exit).
    if (qEnvironmentVariableIsEmpty("ASAN_OPTIONS")) qputenv("ASAN_OPTIONS", "detect_leaks=0");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        QString runtime = QDir::temp().filePath(QStringLiteral("quillan-test-runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    }
}

QString built_program(const QString& name) { return QDir(QStringLiteral(QUILLAN_BUILD_DIR)).filePath(name); }

}  // namespace quillan::test
