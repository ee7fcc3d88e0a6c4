/*
 * Checks what a start leaves behind when it succeeds, is refused or fails: exit code, printed
 * text, prompts and error log. Some tests call the start-up functions directly; the others run the
 * built programs in a temporary data folder that both sides find through the same configuration. A
 * test first puts that folder in the state it needs, then runs the program, then reads the files.
 * For the window, QUILLAN_PROMPTS_LOG must be set before the run and unset after it, because child
 * processes inherit it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>

#include "app/startup.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/startup_log.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

struct ProgramRun {
    int exit_code = -1;
    QString out, err;
};

// Gives -1 for a crash, which no test expects. Input is written before the channel closes, and a
// program without input meets its end at once.
ProgramRun run_program(const QString& name, const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.setProgram(test::built_program(name));
    p.setArguments(args);
    p.start();
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison in the test.
QString read_text(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

TEST(StartupLogTest, EntryFormat) {
    test::TempEnv env;
    auto [path, body] = write_startup_error(QStringLiteral("Inicializando base de datos"),
                                            DatabaseError(QStringLiteral("disco lleno")));
    // A second entry, written through the form that takes plain text, to show that the log is
    // appended to. The pattern below is tied to the start of the file and finds the first entry
    // still there.
    write_startup_error(QStringLiteral("Otra"), QStringLiteral("x"));
    EXPECT_EQ(path, config::startup_error_log_file());
    // The returned body is what a window can show: stage and error, without the frame of "=" and
    // the time that the file adds.
    EXPECT_EQ(body, QStringLiteral("ETAPA: Inicializando base de datos\n\nDatabaseError: disco lleno"));
    // An entry is an empty line, 80 "=", the time to the microsecond, the body, an empty line and
    // 80 "=" again.
    QRegularExpression entry(QStringLiteral(
        "^\\n={80}\\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}\\nETAPA: Inicializando base de datos\\n\\n"
        "DatabaseError: disco lleno\\n\\n={80}\\n"));
    EXPECT_TRUE(entry.match(read_text(path)).hasMatch()) << read_text(path).toStdString();
}

// The choice depends on the number of RFC folders: none gives the root, exactly one gives that
// folder, and two give the root again, since neither can be preferred.
TEST(StartupTest, XmlStoreFolderChoice) {
    test::TempEnv env;
    const QString root = config::xml_dir();
    EXPECT_EQ(xml_store_folder(), root);  // no RFC folder
    QDir().mkpath(root + QStringLiteral("/_incoming"));
    QDir().mkpath(root + QStringLiteral("/_otros"));
    QDir().mkpath(root + QStringLiteral("/AAA010101AAA"));
    EXPECT_EQ(xml_store_folder(), root + QStringLiteral("/AAA010101AAA"));  // "_" folders do not count
    QDir().mkpath(root + QStringLiteral("/BBB010101BBB"));
    EXPECT_EQ(xml_store_folder(), root);
}

TEST(StartupTest, SelfTestReportLinesAndExitCode) {
    test::TempEnv env;
    const QString report = env.path(QStringLiteral("autoprueba.txt"));
    // Both switches are given together to show that the self-test wins: the store folder must not
    // be printed.
    ProgramRun r = run_program(QStringLiteral("cfdi-quillan-pro"),
                               {QStringLiteral("--autoprueba"), report, QStringLiteral("--abrir-almacen")});
    // Splitting text that ends in a line break leaves one empty item at the end. It is checked and
    // dropped, so the count below is of report lines.
    QStringList lines = read_text(report).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.last().isEmpty());  // a line break after the last line
    lines.removeLast();
    // A check may fail on the machine at hand without failing this test. What must hold is that
    // the exit code agrees with the report: 1 with at least one FALLA line, otherwise 0.
    bool any_failed = false;
    for (const QString& line : lines) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("OK    ")) || line.startsWith(QStringLiteral("FALLA ")))
            << line.toStdString();
        any_failed |= line.startsWith(QStringLiteral("FALLA "));
    }
    EXPECT_EQ(lines.size(), 10);
    EXPECT_TRUE(lines.contains(QStringLiteral("OK    ed25519")));
    EXPECT_TRUE(lines.contains(QStringLiteral("OK    bcrypt")));
    EXPECT_EQ(r.exit_code, any_failed ? 1 : 0);
    EXPECT_FALSE(r.out.contains(config::xml_dir()));  // only the self-test ran

    // A report path that cannot be written is a failure, not a silent success.
    qputenv("QUILLAN_PROMPTS_LOG", env.path(QStringLiteral("prompts.log")).toUtf8());
    // The folders in this path do not exist, so the report cannot be created; the prompt must
    // carry the error and the exit code must be 1.
    ProgramRun bad = run_program(QStringLiteral("cfdi-quillan-pro"),
                                 {QStringLiteral("--autoprueba"), env.path(QStringLiteral("no/such/dir/r.txt"))});
    qunsetenv("QUILLAN_PROMPTS_LOG");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(read_text(env.path(QStringLiteral("prompts.log")))
                    .startsWith(QStringLiteral("critical|Error crítico|FileError: ")));
}

TEST(StartupTest, OpenStoreSwitchPrintsFolderWhenNoDesktop) {
    test::TempEnv env;
    // One RFC folder, so the path printed must be that folder and not the root of the store.
    QDir().mkpath(config::xml_dir() + QStringLiteral("/AAA010101AAA"));
    ProgramRun r = run_program(QStringLiteral("cfdi-quillan-pro"), {QStringLiteral("--abrir-almacen")});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.trimmed(), config::xml_dir() + QStringLiteral("/AAA010101AAA"));
}

TEST(StartupTest, SecondInstanceIsRefused) {
    test::TempEnv env;
    // The folders must exist before the lock file can be created in them.
    config::ensure_folders();
    // This process plays the running instance.
    QLockFile running(config::lock_file());
    ASSERT_TRUE(running.tryLock(0));
    const QString prompts = env.path(QStringLiteral("prompts.log"));
    qputenv("QUILLAN_PROMPTS_LOG", prompts.toUtf8());
    ProgramRun r = run_program(QStringLiteral("cfdi-quillan-pro"), {});
    qunsetenv("QUILLAN_PROMPTS_LOG");
    // Being the second instance is not an error, so the code is 0, unlike the failed starts below.
    EXPECT_EQ(r.exit_code, 0);
    // The log is compared raw, with line breaks as the two characters \n. Equality also proves
    // that this was the sole prompt.
    EXPECT_EQ(read_text(prompts),
              QStringLiteral("information|CFDI Quillan PRO|CFDI Quillan PRO ya está abierto.\\n\\nBúsquelo en la barra "
                             "de tareas o en el ícono junto al reloj de Windows.\n"));
    EXPECT_TRUE(running.isLocked());
    // The refused process never reached the database.
    EXPECT_FALSE(QFile::exists(config::db_path()));
}

TEST(StartupTest, KeyRefusalEndsStartBeforeAnyWindow) {
    test::TempEnv env;
    config::ensure_folders();
    // A database file without its key. The content is not a real database either, yet the prompt
    // must be about the key: that check comes before the database is opened.
    QFile db(config::db_path());
    ASSERT_TRUE(db.open(QIODevice::WriteOnly));
    db.write("datos");
    db.close();
    const QString prompts = env.path(QStringLiteral("prompts.log"));
    qputenv("QUILLAN_PROMPTS_LOG", prompts.toUtf8());
    ProgramRun r = run_program(QStringLiteral("cfdi-quillan-pro"), {});
    qunsetenv("QUILLAN_PROMPTS_LOG");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(read_text(prompts), QStringLiteral("critical|CFDI Quillan PRO|Falta la llave de cifrado histórica: "
                                                 "restaurarla antes de continuar.\n"));
    // No new key may be made in place of the lost one, as it could not decrypt what is already
    // stored.
    EXPECT_FALSE(QFile::exists(config::fernet_key_sealed_file()));
}

TEST(StartupTest, DatabaseFailureIsLoggedAndShown) {
    test::TempEnv env;
    config::ensure_folders();
    // Key present, but the database path is a folder: initialisation must fail cleanly.
    ProgramRun init = run_program(QStringLiteral("quillan"), {QStringLiteral("init")});
    ASSERT_EQ(init.exit_code, 0) << init.err.toStdString();
    // `init` has left a valid key, so the start gets past the key check. A folder with the
    // database's name then makes the opening fail, whatever the user's permissions.
    QFile::remove(config::db_path());
    QDir().mkpath(config::db_path());
    const QString prompts = env.path(QStringLiteral("prompts.log"));
    qputenv("QUILLAN_PROMPTS_LOG", prompts.toUtf8());
    ProgramRun r = run_program(QStringLiteral("cfdi-quillan-pro"), {});
    qunsetenv("QUILLAN_PROMPTS_LOG");
    EXPECT_EQ(r.exit_code, 1);
    QString shown = read_text(prompts);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("critical|Error de inicio|No se pudo inicializar la base de datos.")))
        << shown.toStdString();
    // The prompt names the log file, and the log must hold the stage, so the user can find the
    // cause from what is shown.
    EXPECT_TRUE(shown.contains(QStringLiteral("\\n\\nLog:\\n") + config::startup_error_log_file()));
    EXPECT_TRUE(
        read_text(config::startup_error_log_file()).contains(QStringLiteral("ETAPA: Inicializando base de datos")));
}

TEST(CliTest, InitPrintsTheDataFolderAsJson) {
    test::TempEnv env;
    ProgramRun r = run_program(QStringLiteral("quillan"), {QStringLiteral("init")});
    ASSERT_EQ(r.exit_code, 0) << r.err.toStdString();
    QJsonObject obj = QJsonDocument::fromJson(r.out.toUtf8()).object();
    // The test computes the same paths in its own process, so the program and the test must agree
    // on the folder.
    EXPECT_EQ(obj.value(QStringLiteral("base_dir")).toString(), config::base_dir());
    EXPECT_EQ(obj.value(QStringLiteral("db_path")).toString(), config::db_path());
    EXPECT_EQ(obj.value(QStringLiteral("tables")).toArray().size(), 15);
    EXPECT_EQ(run_program(QStringLiteral("quillan"), {QStringLiteral("init")}).exit_code, 0);  // idempotent

    // Wrong usage gives 2, for an unknown command as for an extra argument, and stays apart from
    // the 1 of a refused or failed run.
    EXPECT_EQ(run_program(QStringLiteral("quillan"), {QStringLiteral("nada")}).exit_code, 2);
    EXPECT_EQ(run_program(QStringLiteral("quillan"), {QStringLiteral("init"), QStringLiteral("extra")}).exit_code, 2);

    // The database is still there but its key is not, the same state that stops the window. The
    // command line must refuse with the same sentence and no error class before it, and must not
    // seal a new key.
    QFile::remove(config::fernet_key_sealed_file());
    ProgramRun refused = run_program(QStringLiteral("quillan"), {QStringLiteral("init")});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err.trimmed(),
              QStringLiteral("Falta la llave de cifrado histórica: restaurarla antes de continuar."));
}

}  // namespace
}  // namespace quillan
