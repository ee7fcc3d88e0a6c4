// The window's automatic and forced backups: the 20-hour rule, one backup at a time, the toasts and the
// process-log events.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>

#include "backup/local_backup.h"
#include "backup/zip_check.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/process_log.h"
#include "gui/toast.h"
#include "support/shell_fixture_gui.h"

namespace quillan::test {
namespace {

// The window is made in each test rather than in a shared setup, because every test prepares its
// account, files or limits in its own order. toast_text reads through that pointer, so it may be
// called only after make_main.
class AutoBackupTest : public ShellTest {
protected:
    QString toast_text() const { return window->toast_frame->message_label->text(); }
    // The count comes first because QSignalSpy::wait succeeds only for a signal that arrives
    // during the wait. A backup that had already finished would otherwise cost the full 60 seconds
    // and then fail.
    bool wait_done(QSignalSpy& spy) { return spy.count() > 0 || spy.wait(60000); }
    std::unique_ptr<Main> window;
};

// Gives the first matching entry among the 50 that recent() returns, as JSON text. With no match
// the string is empty, so a caller's contains() check fails rather than crashes.
QString last_log(const QString& kind) {
    for (const auto& e : recent(50)) {
        if (e.value("kind", std::string()) == kind.toStdString()) return QString::fromStdString(e.dump());
    }
    return {};
}

TEST_F(AutoBackupTest, TwentyHourRuleForcedBackupAndOneAtATime) {
    window = make_main(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    QDir().mkpath(config::backup_dir());
    const QString recent_one =
        QDir(config::backup_dir()).filePath(QStringLiteral("CFDI_LOCAL_20240101_000000_000000.cfdbak"));
    {
        QFile f(recent_one);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        // The age is set after the write, since writing would renew the modification time. The
        // file name says January 2024, yet no backup starts: the rule goes by the file's time,
        // here 19 * 3600 = 68400 seconds ago, one hour short of the limit.
        ASSERT_TRUE(f.setFileTime(Clock::now_local().addSecs(-19 * 3600), QFileDevice::FileModificationTime));
    }
    window->maybe_auto_backup();
    EXPECT_FALSE(window->backup_running);  // made 19 hours ago: nothing to do

    QSignalSpy done(window.get(), &Main::auto_backup_done);
    // The forced path skips the age rule: the 19-hour-old file that stopped maybe_auto_backup is
    // still there.
    window->backup();
    EXPECT_EQ(toast_text(), QStringLiteral("Creando respaldo en segundo plano…"));
    EXPECT_TRUE(window->backup_running);
    window->start_auto_backup(true);  // a second forced backup while one runs does nothing
    ASSERT_TRUE(wait_done(done));
    // Delivers events still queued, so that a second completion, had one been started, would show
    // in the count below.
    QCoreApplication::processEvents();
    EXPECT_EQ(done.count(), 1);
    EXPECT_TRUE(done.front().at(0).toBool()) << done.front().at(1).toString().toStdString();
    EXPECT_FALSE(window->backup_running);
    EXPECT_EQ(toast_text(), QStringLiteral("Respaldo creado correctamente."));
    // The planted one-byte file and the new backup: the list counts the first although its content
    // is no real archive.
    EXPECT_EQ(backup::list_backups().size(), 2);
    EXPECT_TRUE(last_log(QStringLiteral("BACKUP_LOCAL")).contains(QStringLiteral("Respaldo automático creado")));
}

TEST_F(AutoBackupTest, FailureGivesTheWarningToastAndAnErrorEvent) {
    window = make_main(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    ASSERT_TRUE(QFile::remove(config::db_path()));  // nothing to snapshot
    QSignalSpy done(window.get(), &Main::auto_backup_done);
    window->maybe_auto_backup();  // no backup yet: due
    ASSERT_TRUE(wait_done(done));
    EXPECT_FALSE(done.front().at(0).toBool());
    // The flag must drop after a failure too, since a set flag makes later backup requests do
    // nothing.
    EXPECT_FALSE(window->backup_running);
    EXPECT_EQ(toast_text(), QStringLiteral("No se pudo crear el respaldo automático. Revise el espacio en disco."));
    const QString logged = last_log(QStringLiteral("BACKUP_LOCAL"));
    EXPECT_TRUE(logged.contains(QStringLiteral("Error de respaldo automático: FileError: "))) << logged.toStdString();
    EXPECT_TRUE(backup::list_backups().isEmpty());
}

// A data folder past the restore limits: the toast gives their message, not the disk-space hint.
TEST_F(AutoBackupTest, RefusalToastSaysWhy) {
    // Restores the limits from a destructor because a failed ASSERT leaves the test early, and
    // lowered limits would carry over into later tests.
    struct Reset {
        ~Reset() { backup::restore_testing::set_restore_limits(); }
    } reset;
    window = make_main(add_account(QStringLiteral("AAA010101AAA"), QStringLiteral("Uno")));
    // Only the first limit is lowered, to 2. The byte limit keeps its usual maximum, so it is not
    // what causes the refusal.
    backup::restore_testing::set_restore_limits({2, backup::MAX_RESTORE_BYTES});
    QSignalSpy done(window.get(), &Main::auto_backup_done);
    window->backup();
    ASSERT_TRUE(wait_done(done));
    EXPECT_FALSE(done.front().at(0).toBool());
    EXPECT_EQ(
        toast_text(),
        QStringLiteral("No se pudo crear el respaldo automático: Respaldo excede límites seguros de restauración"));
    EXPECT_TRUE(backup::list_backups().isEmpty());
}

}  // namespace
}  // namespace quillan::test
