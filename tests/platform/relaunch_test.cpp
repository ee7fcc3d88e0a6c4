// Starting detached processes: the real launcher honours the working folder, and an installed launcher
// receives the launch instead.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QThread>

#include "core/db.h"
#include "platform/relaunch.h"
#include "support/temp_env.h"

namespace quillan::test {
namespace {

TEST(RelaunchTest, RealLauncherStartsDetachedInTheWorkingFolder) {
    TempEnv env;
    const QString folder = env.path(QStringLiteral("carpeta de trabajo"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // The shell writes to a temporary name and renames it afterwards, so once salida exists it is
    // complete; polling for the file written directly could find it empty.
    ASSERT_TRUE(
        platform::launch_process({QStringLiteral("/bin/sh"),
                                  {QStringLiteral("-c"), QStringLiteral("pwd > salida.tmp && mv salida.tmp salida")},
                                  folder}));
    const QString out = QDir(folder).filePath(QStringLiteral("salida"));
    // The process is detached and cannot be waited for, so its result is polled for up to 200 × 25
    // ms, that is 5 seconds.
    for (int i = 0; i < 200 && !QFile::exists(out); ++i) QThread::msleep(25);
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(QDir(QString::fromUtf8(file.readAll().trimmed())).canonicalPath(), QDir(folder).canonicalPath());
    // A program that does not exist is reported to the caller as a failed start.
    EXPECT_FALSE(platform::launch_process({env.path(QStringLiteral("no-existe")), {}, folder}));
}

// The new instance must be able to take over the database and the single-instance lock while this process
// is still closing: it inherits neither.
TEST(RelaunchTest, TheStartedProcessInheritsNeitherTheDatabaseNorTheLock) {
    TempEnv env;
    const QString db_path = env.path(QStringLiteral("vivo.sqlite3"));
    // Both uow and lock live until the test ends, so the database and the lock file are still open
    // here when the process starts.
    UnitOfWork uow(db_path);
    (void)uow.exec("CREATE TABLE t (x INTEGER)");
    uow.commit();
    QLockFile lock(env.path(QStringLiteral("instancia.lock")));
    ASSERT_TRUE(lock.tryLock(0));
    const QString folder = env.path(QString());
    // On Linux, ls lists its own open descriptors, which include those passed down through the
    // shell. The semicolon renames the listing even if ls ends with an error.
    ASSERT_TRUE(platform::launch_process(
        {QStringLiteral("/bin/sh"),
         {QStringLiteral("-c"), QStringLiteral("ls -l /proc/self/fd/ > fds.tmp 2>&1; mv fds.tmp fds")},
         folder}));
    const QString out = QDir(folder).filePath(QStringLiteral("fds"));
    for (int i = 0; i < 200 && !QFile::exists(out); ++i) QThread::msleep(25);
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString listing = QString::fromUtf8(file.readAll());
    // Without this, an empty or failed listing would satisfy the two checks that follow.
    EXPECT_TRUE(listing.contains(QStringLiteral("fds.tmp"))) << listing.toStdString();  // the listing works
    EXPECT_FALSE(listing.contains(QStringLiteral("vivo.sqlite3"))) << listing.toStdString();
    EXPECT_FALSE(listing.contains(QStringLiteral("instancia.lock"))) << listing.toStdString();
}

TEST(RelaunchTest, InstalledLauncherReceivesTheLaunchUntilRemoved) {
    std::vector<platform::ProcessLaunch> seen;
    // The installed function refers to the local seen, so it has to be removed before the test
    // returns.
    auto previous = platform::set_process_launcher([&seen](const platform::ProcessLaunch& launch) {
        seen.push_back(launch);
        return false;
    });
    // Installing returns the launcher that was there before; an empty one means the real launcher
    // was in use.
    EXPECT_FALSE(previous);
    // The false comes from the installed function, as /bin/true would have started without
    // trouble.
    EXPECT_FALSE(platform::launch_process({QStringLiteral("/bin/true"), {QStringLiteral("x")}, QStringLiteral("/")}));
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].program, QStringLiteral("/bin/true"));
    EXPECT_EQ(seen[0].arguments, QStringList{QStringLiteral("x")});
    (void)platform::set_process_launcher({});
    // An empty function brings the real launcher back: the start succeeds and seen does not grow.
    EXPECT_TRUE(platform::launch_process({QStringLiteral("/bin/true"), {}, QString()}));
    EXPECT_EQ(seen.size(), 1U);
}

}  // namespace
}  // namespace quillan::test
