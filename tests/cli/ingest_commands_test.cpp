/*
 * Runs the real program's `import` and `reorganize` commands on generated invoices and compares
 * their exit codes, JSON and messages with what was put in. Each test works in its own temporary
 * environment and passes its arguments through one small wrapper, except the kill test, which
 * needs the process itself in order to stop it midway. That test also opens the database beside
 * the running import, counts the rows committed so far, and later compares the stored rows with
 * their files. A final import of the same files must then account for the whole set.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>

#include "core/db.h"
#include "core/json.h"
#include "ingest/cfdi_parser.h"
#include "support/cfdi_generator.h"
#include "support/cli_run.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

struct CliRun {
    int code = -1;
    ordered_json out;
    QString err;
};

// Turns the shared helper's result into parsed JSON and text, so that the tests can compare fields
// directly.
CliRun quillan(const QStringList& args) {
    const test::CliRun run = test::run_quillan(args);
    return CliRun{run.code, run.json(), run.err_text()};
}

TEST(IngestCommands, ImportReportsEachFileAndReorganizeItsStatistics) {
    test::TempEnv env;
    test::CfdiGenerator gen(11, QStringLiteral("EKU9003173C9"));
    const test::GeneratedCfdi g = gen.make('I');
    const QString good = env.write(QStringLiteral("in/buena.xml"), g.xml);
    // Made for another RFC, so the importing one is neither its issuer nor its receiver. The file
    // is valid, yet it is skipped and counted as an error.
    const QString other = env.write(QStringLiteral("in/ajena.xml"),
                                    test::CfdiGenerator(12, QStringLiteral("XIA190128J61")).make('E').xml);
    const QString broken = env.write(QStringLiteral("in/rota.xml"), g.xml.left(200));

    // `good` is given twice to show that a duplicate is recognized within one run, not only
    // against earlier ones. The four arguments give 1 new, 1 duplicate and 2 errors.
    const CliRun first = quillan(
        {QStringLiteral("import"), QStringLiteral("--rfc"), QStringLiteral("eku9003173c9"), good, good, other, broken});
    EXPECT_EQ(first.code, 1) << first.err.toStdString();  // two files failed; the JSON says which
    EXPECT_EQ(first.out["new"], 1);
    EXPECT_EQ(first.out["duplicates"], 1);
    EXPECT_EQ(first.out["errors"], 2);
    ASSERT_EQ(first.out["messages"].size(), 4u);
    // Messages follow the order of the arguments, one for each, so they are checked by position.
    EXPECT_EQ(first.out["messages"][0], "OK buena.xml · " + g.uuid.toStdString());
    EXPECT_EQ(first.out["messages"][1], "DUPLICADO buena.xml");
    EXPECT_EQ(first.out["messages"][2], "OMITIDO ajena.xml: El RFC EKU9003173C9 no es emisor ni receptor");
    // Only the start is fixed; the parser's own detail comes after it.
    EXPECT_TRUE(QString::fromStdString(first.out["messages"][3])
                    .startsWith(QStringLiteral("ERROR rota.xml: XmlError: XML no válido")))
        << first.out["messages"][3];

    // The import has just put the file in its place, so there is nothing to move or update.
    const CliRun reorganized =
        quillan({QStringLiteral("reorganize"), QStringLiteral("--rfc"), QStringLiteral("EKU9003173C9")});
    ASSERT_EQ(reorganized.code, 0) << reorganized.err.toStdString();
    EXPECT_EQ(reorganized.out["moved"], 0);
    EXPECT_EQ(reorganized.out["updated"], 0);
    EXPECT_EQ(reorganized.out["errors"], 0);
    EXPECT_TRUE(QString::fromStdString(reorganized.out["base"]).endsWith(QStringLiteral("/xml/EKU9003173C9")));

    EXPECT_EQ(quillan({QStringLiteral("import"), good}).code, 2);  // --rfc is required
    // The RFC names a folder below xml/, so a value that would climb out of it is refused. The
    // option is present, which makes this a failure with 1 and not a wrong use with 2.
    EXPECT_EQ(quillan({QStringLiteral("reorganize"), QStringLiteral("--rfc"), QStringLiteral("../fuera")}).code, 1);
}

// Killed at full speed, at whatever point it has reached: every committed row has its whole file, the
// database is sound, and importing the same files again adds exactly what was missing.
TEST(IngestCommands, APipeOrADeviceIsNotOpened) {
    test::TempEnv env;
    const QString good = env.write(QStringLiteral("in/buena.xml"),
                                   test::CfdiGenerator(13, QStringLiteral("EKU9003173C9")).make('I').xml);
    // Opening a pipe that nobody writes to would block, and /dev/zero never ends. If the import
    // opened either of them, the run would hang instead of reporting an error.
    const QString fifo = env.path(QStringLiteral("in/tuberia.xml"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Three paths that are not regular files come before the good one, which must still be
    // imported.
    const CliRun r = quillan({QStringLiteral("import"), QStringLiteral("--rfc"), QStringLiteral("EKU9003173C9"), fifo,
                              QStringLiteral("/dev/zero"), env.path(QStringLiteral("in")), good});
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_EQ(r.out["new"], 1);
    EXPECT_EQ(r.out["errors"], 3);
    ASSERT_EQ(r.out["messages"].size(), 4u);
    // Messages use the last part of the path, so /dev/zero appears as "zero" and the folder as
    // "in".
    for (const char* name : {"tuberia.xml", "zero", "in"}) {
        const std::string expected =
            std::string("OMITIDO ") + name +
            ": no es un archivo XML normal (es una carpeta, una tubería o un dispositivo); no se abrió";
        EXPECT_NE(std::find(r.out["messages"].begin(), r.out["messages"].end(), expected), r.out["messages"].end())
            << expected;
    }
}

TEST(IngestCommands, ImportKilledMidwayLosesNothing) {
    test::TempEnv env;
    env.prepare_data_folder();
    const QString rfc = QStringLiteral("EKU9003173C9");
    const std::vector<QString> files =
        test::CfdiGenerator(31, rfc).write_files(env.path(QStringLiteral("origen")), 1500);
    QStringList args = {QStringLiteral("import"), QStringLiteral("--rfc"), rfc};
    for (const QString& f : files) args << f;

    QProcess cli;
    cli.start(test::built_program(QStringLiteral("quillan")), args);
    ASSERT_TRUE(cli.waitForStarted());
    // A connection of its own, separate from the import's, so it counts only rows that have been
    // committed.
    UnitOfWork watcher;
    // The kill is meant to come after 300 of the 1500 rows, which leaves both rows to check and
    // files still to import.
    std::int64_t seen = 0;
    while (cli.state() == QProcess::Running && seen < 300) {
        seen = watcher.scalar_int("SELECT COUNT(*) FROM cfdi").value_or(0);
    }
    ASSERT_EQ(cli.state(), QProcess::Running) << "the import ended before it could be killed";
    cli.kill();
    // Waits until the process is gone, so nothing writes to the archive while it is being checked.
    ASSERT_TRUE(cli.waitForFinished());

    // Counted again after the kill, because the import may have committed more rows since the last
    // look. The count can therefore be above `seen` but never below it.
    const std::int64_t committed = watcher.scalar_int("SELECT COUNT(*) FROM cfdi").value_or(-1);
    EXPECT_GE(committed, seen);
    // With all 1500 rows in place, the kill would have interrupted nothing.
    EXPECT_LT(committed, 1500);
    EXPECT_EQ(watcher.scalar_text("PRAGMA integrity_check").value_or(QString()), QStringLiteral("ok"));
    {
        // The block ends the query before the next import, so no open read remains on the database
        // while that one writes.
        auto rows = watcher.query("SELECT uuid, xml_path, sha256 FROM cfdi");
        while (rows->executeStep()) {
            const QString path = col_text(*rows, 1);
            ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
            // Parses the stored file afresh and compares its UUID and hash with the row. A file
            // cut short would fail to parse or give another hash.
            const ingest::ParsedCfdi stored = ingest::parse_cfdi(path);
            EXPECT_EQ(stored.cfdi.uuid, col_text(*rows, 0));
            EXPECT_EQ(stored.cfdi.sha256, col_text(*rows, 2));
        }
    }

    const CliRun again = quillan(args.mid(0, 3) + QStringList(files.begin(), files.end()));
    ASSERT_EQ(again.code, 0) << again.err.toStdString();
    // With 400 rows committed, for example, the second run must report 1100 new and 400
    // duplicates.
    EXPECT_EQ(again.out["new"], 1500 - committed);
    EXPECT_EQ(again.out["duplicates"], committed);
    EXPECT_EQ(again.out["errors"], 0);
    EXPECT_EQ(watcher.scalar_int("SELECT COUNT(DISTINCT uuid) FROM cfdi").value_or(0), 1500);
}

}  // namespace
}  // namespace quillan
