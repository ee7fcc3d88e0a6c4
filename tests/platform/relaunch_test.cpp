// Starting detached processes: the real launcher honours the working folder, and an installed launcher
// receives the launch instead.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include "platform/relaunch.h"
#include "support/temp_env.h"

namespace quillan::test {
namespace {

TEST(RelaunchTest, RealLauncherStartsDetachedInTheWorkingFolder) {
    TempEnv env;
    const QString folder = env.path(QStringLiteral("carpeta de trabajo"));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(
        platform::launch_process({QStringLiteral("/bin/sh"),
                                  {QStringLiteral("-c"), QStringLiteral("pwd > salida.tmp && mv salida.tmp salida")},
                                  folder}));
    const QString out = QDir(folder).filePath(QStringLiteral("salida"));
    for (int i = 0; i < 200 && !QFile::exists(out); ++i) QThread::msleep(25);
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QDir(QString::fromUtf8(file.readAll().trimmed())).canonicalPath(), QDir(folder).canonicalPath());
    EXPECT_FALSE(platform::launch_process({env.path(QStringLiteral("no-existe")), {}, folder}));
}

TEST(RelaunchTest, InstalledLauncherReceivesTheLaunchUntilRemoved) {
    std::vector<platform::ProcessLaunch> seen;
    auto previous = platform::set_process_launcher([&seen](const platform::ProcessLaunch& launch) {
        seen.push_back(launch);
        return false;
    });
    EXPECT_FALSE(previous);
    EXPECT_FALSE(platform::launch_process({QStringLiteral("/bin/true"), {QStringLiteral("x")}, QStringLiteral("/")}));
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].program, QStringLiteral("/bin/true"));
    EXPECT_EQ(seen[0].arguments, QStringList{QStringLiteral("x")});
    (void)platform::set_process_launcher({});
    EXPECT_TRUE(platform::launch_process({QStringLiteral("/bin/true"), {}, QString()}));
    EXPECT_EQ(seen.size(), 1U);
}

}  // namespace
}  // namespace quillan::test
