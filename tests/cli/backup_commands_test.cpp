// `quillan backup ...`, run as a user would: the real program, passwords on standard input.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/crypto.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

// The result of one program run. The code stays -1 until a run fills it, and out is JSON null when
// the program printed nothing.
struct CliRun {
    int code = -1;
    nlohmann::json out;
    QString err;
};

// Runs the program to its end with the given standard input. Output is read after the process has
// finished, so the texts are complete.
CliRun run(const QStringList& args, const QByteArray& input = QByteArray()) {
    QProcess p;
    p.start(test::built_program(QStringLiteral("quillan")), args);
    EXPECT_TRUE(p.waitForStarted(30000));
    p.write(input);
    // Closing the channel sends end of input; without it a program still reading standard input
    // would wait until the timeout.
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(120000));
    CliRun r{p.exitCode(), nullptr, QString::fromUtf8(p.readAllStandardError())};
    const QByteArray out = p.readAllStandardOutput();
    // Output that isn't JSON makes the parser throw and fails the test, so plain text on standard
    // output would be noticed.
    if (!out.isEmpty()) r.out = nlohmann::json::parse(out.toStdString());
    return r;
}

class BackupCommandsTest : public ::testing::Test {
protected:
    // The folder is prepared before the XML is written, since QFile doesn't create missing
    // directories. The one small XML gives the backups some content.
    void SetUp() override {
        env.prepare_data_folder();
        const QString xml = QDir(config::xml_dir()).filePath(QStringLiteral("uno.xml"));
        QFile f(xml);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<cfdi/>");
    }
    test::TempEnv env;
};

// The steps build on one another: the created backup is listed and checked, and the exported file
// is then checked, refused with a wrong password and finally scheduled for restore.
TEST_F(BackupCommandsTest, CreateListCheckAndExport) {
    const CliRun made = run({QStringLiteral("backup"), QStringLiteral("create")});
    ASSERT_EQ(made.code, 0) << made.err.toStdString();
    const std::string path = made.out["path"];
    const CliRun listed = run({QStringLiteral("backup"), QStringLiteral("list")});
    ASSERT_EQ(listed.code, 0);
    ASSERT_EQ(listed.out.size(), 1u);
    EXPECT_EQ(listed.out[0]["path"], path);
    const CliRun checked = run({QStringLiteral("backup"), QStringLiteral("check"), QString::fromStdString(path)});
    ASSERT_EQ(checked.code, 0) << checked.err.toStdString();
    EXPECT_EQ(checked.out["kind"], "local");
    // At least three rather than an exact number, so further files in the prepared folder don't
    // break the test.
    EXPECT_GE(checked.out["entries"].get<int>(), 3);

    const QString target = env.path(QStringLiteral("llevar/datos.cfdport"));
    const CliRun exported =
        run({QStringLiteral("backup"), QStringLiteral("export"), target, QStringLiteral("--password-stdin")},
            "una contraseña larga\n");
    ASSERT_EQ(exported.code, 0) << exported.err.toStdString();
    EXPECT_TRUE(QFile::exists(target));
    const CliRun good =
        run({QStringLiteral("backup"), QStringLiteral("check"), target, QStringLiteral("--password-stdin")},
            "una contraseña larga\r\n");
    // The export password ended in \n and this one in \r\n. Both have to give the same password,
    // so the whole line ending must be dropped, or a stray \r would make the check fail.
    EXPECT_EQ(good.code, 0) << good.err.toStdString();
    EXPECT_EQ(good.out["kind"], "portable");
    const CliRun bad =
        run({QStringLiteral("backup"), QStringLiteral("check"), target, QStringLiteral("--password-stdin")},
            "otra contraseña\n");
    // Exit code 1 marks a request that was understood but failed; the misuse further down gives 2.
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, QStringLiteral("Contraseña incorrecta o respaldo alterado.\n"));
    // The password never comes from an argument.
    const CliRun usage =
        run({QStringLiteral("backup"), QStringLiteral("export"), target, QStringLiteral("secreta123")});
    EXPECT_EQ(usage.code, 2);
    const CliRun short_pw = run({QStringLiteral("backup"), QStringLiteral("export"),
                                 env.path(QStringLiteral("b.cfdport")), QStringLiteral("--password-stdin")},
                                "1234567\n");
    // Seven characters are one short of the minimum. Counting the line break would make eight and
    // let the password pass.
    EXPECT_EQ(short_pw.code, 1);
    EXPECT_EQ(short_pw.err, QStringLiteral("La contraseña del respaldo debe tener al menos 8 caracteres.\n"));

    const CliRun scheduled =
        run({QStringLiteral("backup"), QStringLiteral("schedule-restore"), target, QStringLiteral("--password-stdin")},
            "una contraseña larga\n");
    // Scheduling comes last because it leaves the pending marker in the data folder.
    ASSERT_EQ(scheduled.code, 0) << scheduled.err.toStdString();
    EXPECT_TRUE(QString::fromStdString(scheduled.out["backup"]).contains(QStringLiteral("CFDI_IMPORTADO_")));
    EXPECT_TRUE(QFile::exists(config::restore_pending_file()));
}

// A backup killed while it is written leaves an unfinished ".part" file, never a listed backup.
TEST_F(BackupCommandsTest, KilledBackupLeavesNoListedBackup) {
    // Incompressible content so that writing takes a while.
    for (int i = 0; i < 6; ++i) {
        QFile f(QDir(config::xml_dir()).filePath(QStringLiteral("grande%1.bin").arg(i)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Six files of 8 MiB add 48 MiB of random data to the backup.
        f.write(crypto::random_bytes(8 * 1024 * 1024));
    }
    QProcess p;
    // Started directly, because run() waits for the program to end and leaves no chance to
    // interrupt it.
    p.start(test::built_program(QStringLiteral("quillan")), {QStringLiteral("backup"), QStringLiteral("create")});
    ASSERT_TRUE(p.waitForStarted(30000));
    const QDir dir(config::backup_dir());
    bool seen = false;
    // Polls for the unfinished file up to 60,000 times with a pause of 500 microseconds, so about
    // 30 seconds of sleeping at most. The short pause matters because the file exists just while
    // the backup is being written.
    for (int i = 0; i < 60000 && !seen && p.state() == QProcess::Running; ++i) {
        seen = !dir.entryList({QStringLiteral("*.part")}, QDir::Files).isEmpty();
        if (!seen) QThread::usleep(500);
    }
    ASSERT_TRUE(seen) << "the backup finished before it could be interrupted";
    p.kill();  // SIGKILL
    // Waits until the process is gone, so that the listing below can't overlap with its last
    // writes.
    p.waitForFinished(30000);
    const CliRun listed = run({QStringLiteral("backup"), QStringLiteral("list")});
    ASSERT_EQ(listed.code, 0);
    EXPECT_TRUE(listed.out.empty()) << listed.out.dump();
    // Looks at the folder itself too, in case the list command were to hide a finished file that
    // is there.
    EXPECT_TRUE(dir.entryList({QStringLiteral("CFDI_LOCAL_*.cfdbak")}, QDir::Files).isEmpty());
}

}  // namespace
}  // namespace quillan
