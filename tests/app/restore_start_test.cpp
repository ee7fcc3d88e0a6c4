// The restore as the first step of a start: the lock taken before it, its progress window, and a portable
// copy carried from one base folder to another through the real programs.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLockFile>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>

#include "app/restore_progress.h"
#include "backup/local_backup.h"
#include "backup/restore_schedule.h"
#include "core/config.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"

namespace quillan {
namespace {

// Leaves a restore pending, not applied: `restore_backup` schedules it, and `apply_pending` or
// `take_lock_and_restore` carries it out later. The forty small files give the extraction
// something to count.
void schedule_a_backup(const test::TempEnv& env) {
    env.prepare_data_folder();
    for (int i = 0; i < 40; ++i) {
        const QString path = QDir(config::xml_dir()).filePath(QStringLiteral("EKU9003173C9/%1.xml").arg(i));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<cfdi/>");
    }
    const QString backup = backup::create_backup();
    (void)backup::restore_backup(backup);
}

TEST(RestoreProgressTest, WindowShowsEveryStepWhileTheRestoreRuns) {
    test::TempEnv env;
    schedule_a_backup(env);
    RestoreProgressWindow window;
    QStringList texts;
    bool always_visible = true;
    // Called with each text the window shows. Visibility is sampled at that moment, and one hidden
    // update is enough to turn `always_visible` false for good.
    window.on_progress = [&](const QString& text) {
        texts << text;
        always_visible &= window.isVisible();
        // With QUILLAN_SHOT_DIR set, the extraction step also leaves a picture of the window in
        // that folder; the checks do not depend on it.
        if (text.startsWith(QStringLiteral("Extrayendo")) && qEnvironmentVariableIsSet("QUILLAN_SHOT_DIR")) {
            window.grab().save(QDir(qEnvironmentVariable("QUILLAN_SHOT_DIR")).filePath(QStringLiteral("restore.png")));
        }
    };
    const auto outcome = run_with_progress_window(
        window, [](const backup::RestoreProgress& progress) { return backup::apply_pending(progress); });
    // The outcome may be empty, so it is tested before `ok` is read; the failure text then says
    // "nothing".
    ASSERT_TRUE(outcome && outcome->ok) << (outcome ? outcome->message.toStdString() : "nothing");
    EXPECT_TRUE(always_visible);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(texts.contains(QStringLiteral("Descifrando el respaldo…"))) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Reemplazando los datos…")));
    // The extraction counts its files; its last update always reaches the window.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) {
        // The back-reference \1 asks for the same number on both sides: "(40 de 40)" matches and
        // "(39 de 40)" does not.
        return t.contains(QRegularExpression(QStringLiteral("^Extrayendo archivos… \\((\\d+) de \\1\\)$")));
    })) << texts.join(u'|').toStdString();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Restaurando respaldo"));
}

TEST(RestoreProgressTest, BarCountsWhenTheStepCanCount) {
    RestoreProgressWindow window;
    // The bar has a fixed range of 1000 steps, so 3 of 4 gives 3 × 1000 / 4 = 750.
    window.show_progress(QStringLiteral("Extrayendo archivos…"), 3, 4);
    EXPECT_EQ(window.status->text(), QStringLiteral("Extrayendo archivos… (3 de 4)"));
    EXPECT_EQ(window.bar->maximum(), 1000);
    EXPECT_EQ(window.bar->value(), 750);
    // A total of 0 means that the step cannot count: the text loses its "(n de m)" part, and the
    // zero maximum turns the bar into Qt's moving busy indicator.
    window.show_progress(QStringLiteral("Reemplazando los datos…"), 0, 0);
    EXPECT_EQ(window.status->text(), QStringLiteral("Reemplazando los datos…"));
    EXPECT_EQ(window.bar->maximum(), 0);  // busy
    window.show();
    EXPECT_FALSE(window.close());  // cannot be closed half-way
    EXPECT_TRUE(window.isVisible());
}

// The lock is taken before the restore and stays held when the step hands it on.
TEST(RestoreStartTest, LockIsTakenFirstAndHandedOn) {
    test::TempEnv env;
    schedule_a_backup(env);
    int argc = 1;
    // A writable array, because `argv` holds pointers to non-const char and a string literal would
    // not convert.
    char name[] = "cfdi-quillan-pro";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    // `start` has to stay alive until the end of the test: the checks on the lock below are about
    // the one it holds.
    const StartLock start = take_lock_and_restore(argc, argv, app);
    EXPECT_FALSE(app);  // the tests' application serves
    ASSERT_TRUE(start.locked);
    ASSERT_TRUE(start.restore_result);
    EXPECT_TRUE(start.restore_result->ok) << start.restore_result->message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(config::restore_pending_file()));
    // A second lock object on the same file stands for another instance. The error code tells a
    // lock that is held from one that could not be created, for example for want of permission.
    QLockFile other(config::lock_file());
    EXPECT_FALSE(other.tryLock(0));
    EXPECT_EQ(other.error(), QLockFile::LockFailedError);
}

// The instance before never lets go of the lock: nothing is touched, the restore stays scheduled, and the
// start after it applies the restore.
TEST(RestoreStartTest, LockHeldByTheInstanceBeforeLeavesTheRestoreScheduled) {
    test::TempEnv env;
    schedule_a_backup(env);
    // Puts the wait back to 45000 ms in its destructor, so it also happens when an ASSERT leaves
    // the test early. Without it the later tests of this process would keep the short wait.
    struct Reset {
        ~Reset() { restore_testing::set_lock_wait_ms(45000); }
    } reset;
    restore_testing::set_lock_wait_ms(300);
    int argc = 1;
    char name[] = "cfdi-quillan-pro";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    {
        // The inner block sets how long the other instance lives: the lock is released at its
        // closing brace, before the second start.
        QLockFile before(config::lock_file());
        // Zero means that the lock is never taken for stale because of its age, so the start
        // cannot win it that way.
        before.setStaleLockTime(0);
        ASSERT_TRUE(before.tryLock(0));
        const StartLock blocked = take_lock_and_restore(argc, argv, app);
        EXPECT_FALSE(blocked.locked);
        // `locked` alone would not tell why the start ended; this flag says that a scheduled
        // restore was held back. The empty `restore_result` says that none was tried.
        EXPECT_TRUE(blocked.restore_blocked);
        EXPECT_FALSE(blocked.restore_result);
        EXPECT_TRUE(QFileInfo::exists(config::restore_pending_file()));
        // No such folder may exist yet: the restore must not have begun its work on the data.
        EXPECT_TRUE(
            QDir(config::backup_dir()).entryList({QStringLiteral("antes_de_restaurar_*")}, QDir::Dirs).isEmpty());
    }
    // The same call with the same pending file, now with the lock free: the blocked start lost
    // nothing that this one needs.
    const StartLock next = take_lock_and_restore(argc, argv, app);
    ASSERT_TRUE(next.locked);
    EXPECT_FALSE(next.restore_blocked);
    ASSERT_TRUE(next.restore_result);
    EXPECT_TRUE(next.restore_result->ok) << next.restore_result->message.toStdString();
    EXPECT_FALSE(QFileInfo::exists(config::restore_pending_file()));
}

struct ProgramRun {
    int code = -1;
    QString out, err;
};

// `input` answers what the program reads from its standard input, such as a passphrase. The
// channel closes once the bytes are written, so the program gets them and then the end of the
// input.
ProgramRun run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(test::built_program(program), args);
    EXPECT_TRUE(p.waitForStarted(30000));
    p.write(input);
    p.closeWriteChannel();
    EXPECT_TRUE(p.waitForFinished(120000));
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

// A portable copy made under one LOCALAPPDATA and restored at a start under another: every stored path
// now lies under the new data folder, and its file is there.
TEST(RestoreStartTest, PortableCopyCarriedToAnotherBaseFolder) {
    test::TempEnv env;
    const test::TestEfirma efirma = test::make_test_efirma(env.path(QStringLiteral("fiel")));
    const ProgramRun added = run(
        QStringLiteral("quillan"),
        {QStringLiteral("rfc"), QStringLiteral("add"), QStringLiteral("--rfc"), efirma.rfc, QStringLiteral("--name"),
         QStringLiteral("Juana Pérez"), QStringLiteral("--cer"), efirma.cer, QStringLiteral("--key"), efirma.key},
        efirma.passphrase.toUtf8() + "\n");
    ASSERT_EQ(added.code, 0) << added.err.toStdString();
    // The fixed seed 7 repeats the same documents on each run, and they carry the RFC just
    // registered.
    test::CfdiGenerator gen(7, efirma.rfc);
    QStringList import = {QStringLiteral("import"), QStringLiteral("--rfc"), efirma.rfc};
    // Three files are written and their paths appended to the one `import` command, so a single
    // run stores them all.
    for (int i = 0; i < 3; ++i) import << env.write(QStringLiteral("in/%1.xml").arg(i), gen.make('I').xml);
    const ProgramRun imported = run(QStringLiteral("quillan"), import);
    ASSERT_EQ(imported.code, 0) << imported.out.toStdString() << imported.err.toStdString();
    const QString old_data = config::data_dir();
    const QString copy = env.path(QStringLiteral("usb/datos.cfdport"));
    const ProgramRun exported =
        run(QStringLiteral("quillan"),
            {QStringLiteral("backup"), QStringLiteral("export"), copy, QStringLiteral("--password-stdin")},
            "contraseña de la copia\n");
    ASSERT_EQ(exported.code, 0) << exported.err.toStdString();

    // The other computer: another base folder.
    qputenv("LOCALAPPDATA", env.path(QStringLiteral("otra_pc")).toUtf8());
    // Proves that the configuration in this process follows the changed variable. If both folders
    // were equal, the path checks at the end would pass without any path having been moved.
    ASSERT_NE(config::data_dir(), old_data);
    const ProgramRun scheduled =
        run(QStringLiteral("quillan"),
            {QStringLiteral("backup"), QStringLiteral("schedule-restore"), copy, QStringLiteral("--password-stdin")},
            "contraseña de la copia\n");
    ASSERT_EQ(scheduled.code, 0) << scheduled.err.toStdString();
    const QString prompts = env.path(QStringLiteral("prompts.log"));
    // `run` does not serve here: it waits for the program to end, while this one stays open after
    // a good restore. It is started directly and its prompt log is watched.
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLAN_PROMPTS_LOG"), prompts);
    program.setProcessEnvironment(environment);
    program.start(test::built_program(QStringLiteral("cfdi-quillan-pro")), {});
    ASSERT_TRUE(program.waitForStarted(30000));
    QString shown;
    QElapsedTimer waited;
    waited.start();
    // Ends when the prompt appears, after 90 seconds, or when the program exits by itself; the
    // check after the loop tells which by the text. The log is read whole each time, and `shown`
    // stays as it was while the file does not exist.
    while (!shown.contains(QStringLiteral("Restauración de respaldo")) && waited.elapsed() < 90000 &&
           program.state() == QProcess::Running) {
        QThread::msleep(100);
        QFile f(prompts);
        if (f.open(QIODevice::ReadOnly)) shown = QString::fromUtf8(f.readAll());
    }
    // The prompt is the last thing needed from the program. Waiting after the kill makes sure that
    // it is gone before the test opens the database.
    program.kill();
    program.waitForFinished(30000);
    ASSERT_TRUE(
        shown.startsWith(QStringLiteral("information|Restauración de respaldo|Los datos se restauraron desde "
                                        "el respaldo CFDI_IMPORTADO_")))
        << shown.toStdString() << program.readAllStandardError().toStdString();

    SQLite::Database db(config::db_path().toStdString(), SQLite::OPEN_READONLY);
    // UNION ALL keeps equal paths, so the count is one per stored value: 3 documents + 1
    // certificate + 1 key = 5. A plain UNION would merge duplicates and hide them.
    SQLite::Statement paths(db,
                            "SELECT xml_path FROM cfdi UNION ALL SELECT cer_path FROM rfc_accounts "
                            "UNION ALL SELECT key_path FROM rfc_accounts");
    int count = 0;
    while (paths.executeStep()) {
        const QString path = QString::fromStdString(paths.getColumn(0).getString());
        ++count;
        // The slash at the end keeps out a neighbouring folder whose name merely begins like the
        // data folder's.
        EXPECT_TRUE(path.startsWith(config::data_dir() + QLatin1Char('/'))) << path.toStdString();
        EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
    }
    EXPECT_EQ(count, 5);  // three CFDI, the certificate and the key
}

}  // namespace
}  // namespace quillan
