// Damaged files in the data folder: the window and the command line refuse them with the same Spanish text
// that names the file, and never replace them.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <functional>

#include "core/config.h"
#include "platform/sealing.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

// A code of -1 marks a run that crashed, so it matches neither 0 nor 1, the codes the tests
// expect.
struct ProgramRun {
    int code = -1;
    QString out, err;
};

ProgramRun run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(test::built_program(program), args);
    // With its input closed, a program that reads from it gets the end at once and does not wait
    // out the two minutes below.
    p.closeWriteChannel();
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

// A file that cannot be opened gives the same empty result as an empty file.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A negative `at` replaces the whole file; otherwise the bytes go over the existing ones from that
// offset. With `at` = 100 and 3000 bytes, bytes 100 to 3099 change and those before and after
// stay. A failed ASSERT leaves this helper but not the test that called it.
void write_all(const QString& path, const QByteArray& bytes, qint64 at = -1) {
    QFile f(path);
    ASSERT_TRUE(f.open(at < 0 ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::ReadWrite));
    if (at >= 0) f.seek(at);
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The window's prompts, as the scripted log writes them (line breaks as "\n").
QString window_shows(const test::TempEnv& env) {
    const QString log = env.path(QStringLiteral("prompts.log"));
    // The log of an earlier run goes first, so the text returned is this run's. The child inherits
    // the variable from the test process, where it is unset again to keep it from later runs.
    QFile::remove(log);
    qputenv("QUILLAN_PROMPTS_LOG", log.toUtf8());
    const ProgramRun r = run(QStringLiteral("cfdi-quillan-pro"), {});
    qunsetenv("QUILLAN_PROMPTS_LOG");
    EXPECT_EQ(r.code, 1);
    return QString::fromUtf8(read_all(log)).replace(QStringLiteral("\\n"), QStringLiteral("\n"));
}

TEST(DamagedDatabaseTest, RefusedByWindowAndCommandLineAlikeAndNeverReplaced) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> damage;
        QString says;
    };
    // SQLite's file header fills the first 100 bytes. The 8192 x's leave no such header, so the
    // file is not taken for a database. Writing from offset 100 keeps the header and ruins the
    // page content after it, so the file still looks like a database but cannot be used.
    const Case cases[] = {
        {"empty file", [](const QString& db) { write_all(db, QByteArray()); }, QStringLiteral("está vacía (0 bytes)")},
        {"not a database", [](const QString& db) { write_all(db, QByteArray(8192, 'x')); },
         QStringLiteral("no es una base de datos de CFDI Quillan PRO")},
        {"damaged first page", [](const QString& db) { write_all(db, QByteArray(3000, '\xff'), 100); },
         QStringLiteral("está dañada y no se puede usar")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment for each case: the next one starts from an undamaged database.
        test::TempEnv env;
        ASSERT_EQ(run(QStringLiteral("quillan"), {QStringLiteral("init")}).code, 0);
        const QString db = config::db_path();
        c.damage(db);
        // Taken after the damage and before either program runs, as the reference for the last
        // check.
        const QByteArray damaged = read_all(db);

        const ProgramRun cli = run(QStringLiteral("quillan"), {QStringLiteral("rfc"), QStringLiteral("list")});
        EXPECT_EQ(cli.code, 1);
        EXPECT_TRUE(cli.err.startsWith(QStringLiteral("DatabaseError: "))) << cli.err.toStdString();
        // "DatabaseError: " is 15 characters long; what follows is the text the window must repeat
        // word for word.
        const QString message = cli.err.mid(15).trimmed();
        EXPECT_TRUE(message.contains(db)) << message.toStdString();
        EXPECT_TRUE(message.contains(c.says)) << message.toStdString();
        // These words belong to SQLite's own English messages, which must not reach the user.
        EXPECT_FALSE(message.contains(QStringLiteral("malformed")) || message.contains(QStringLiteral("database")));

        const QString shown = window_shows(env);
        EXPECT_TRUE(
            shown.startsWith(QStringLiteral("critical|Error de inicio|No se pudo inicializar la base de datos.\n\n") +
                             message + QStringLiteral("\n\nLog:\n")))
            << shown.toStdString();
        EXPECT_EQ(read_all(db), damaged) << "the file is left as it was";
    }
}

// Off Windows: the sealed application key cannot be opened once this computer's master key is gone. The
// window says so, naming the file, and the start-up error log keeps the entry.
TEST(DamagedSealTest, ALostMasterKeyStopsTheStartWithItsCauseLogged) {
    test::TempEnv env;
    ASSERT_EQ(run(QStringLiteral("quillan"), {QStringLiteral("init")}).code, 0);
    // The removal must succeed, which also proves that `init` had created the key file.
    ASSERT_TRUE(QFile::remove(platform::sealing_key_file()));
    const QString shown = window_shows(env);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("critical|CFDI Quillan PRO|No se puede abrir ") +
                                 config::fernet_key_sealed_file()))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("almacén de llaves protegido de esta computadora")));
    const QString log = QString::fromUtf8(read_all(config::startup_error_log_file()));
    EXPECT_TRUE(log.contains(QStringLiteral("ETAPA: Cargando la configuración y la llave de cifrado")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(config::fernet_key_sealed_file()));
    // The refused start must not make a new master key: it could not open what the lost one
    // sealed.
    EXPECT_FALSE(QFile::exists(platform::sealing_key_file()));
    const ProgramRun cli = run(QStringLiteral("quillan"), {QStringLiteral("rfc"), QStringLiteral("list")});
    EXPECT_EQ(cli.code, 1);
    EXPECT_TRUE(cli.err.contains(config::fernet_key_sealed_file())) << cli.err.toStdString();
}

TEST(DamagedDatabaseTest, AnUnreadableDatabaseIsNamed) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    test::TempEnv env;
    ASSERT_EQ(run(QStringLiteral("quillan"), {QStringLiteral("init")}).code, 0);
    // With no permission bits left, the file exists but cannot be opened for reading.
    ASSERT_TRUE(QFile::setPermissions(config::db_path(), QFileDevice::Permissions()));
    const ProgramRun cli = run(QStringLiteral("quillan"), {QStringLiteral("rfc"), QStringLiteral("list")});
    QFile::setPermissions(config::db_path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(cli.code, 1);
    EXPECT_TRUE(cli.err.contains(QStringLiteral("No se puede leer la base de datos ") + config::db_path()))
        << cli.err.toStdString();
}

}  // namespace
}  // namespace quillan
