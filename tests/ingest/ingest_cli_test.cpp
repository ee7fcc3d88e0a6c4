/*
 * Runs the built quillan program as a separate process and checks its exit codes and the JSON it
 * prints for import and reorganize. A helper starts the program and gathers its output, and the
 * test then runs both commands in one temporary environment, so the second works on what the first
 * stored.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "core/json.h"
#include "support/cfdi_generator.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

struct CliRun {
    int code = -1;
    ordered_json out;
    QString err;
};

// Standard output is parsed without exceptions, so output that is not JSON gives a discarded value
// and the exit code can still be checked. The time limit is 120,000 ms, two minutes.
CliRun quillan(const QStringList& args) {
    QProcess p;
    p.start(test::built_program(QStringLiteral("quillan")), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    CliRun r;
    r.code = p.exitCode();
    const QByteArray out = p.readAllStandardOutput();
    r.out = ordered_json::parse(out.constData(), out.constData() + out.size(), nullptr, false);
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TEST(IngestCommands, ImportReportsEachFileAndReorganizeItsStatistics) {
    test::TempEnv env;
    test::CfdiGenerator gen(11, QStringLiteral("EKU9003173C9"));
    const test::GeneratedCfdi g = gen.make('I');
    const QString good = env.write(QStringLiteral("in/buena.xml"), g.xml);
    const QString other = env.write(QStringLiteral("in/ajena.xml"), test::CfdiGenerator(12, QStringLiteral("XIA190128J61")).make('E').xml);
    const QString broken = env.write(QStringLiteral("in/rota.xml"), g.xml.left(200));

    // The same file is passed twice to get one new and one duplicate. The invoice of another
    // taxpayer and the truncated file both count as errors, yet the exit code stays 0 and messages
    // follow the order of the arguments.
    const CliRun first = quillan({QStringLiteral("import"), QStringLiteral("--rfc"), QStringLiteral("eku9003173c9"), good, good, other, broken});
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    EXPECT_EQ(first.out["new"], 1);
    EXPECT_EQ(first.out["duplicates"], 1);
    EXPECT_EQ(first.out["errors"], 2);
    ASSERT_EQ(first.out["messages"].size(), 4u);
    EXPECT_EQ(first.out["messages"][0], "OK buena.xml · " + g.uuid.toStdString());
    EXPECT_EQ(first.out["messages"][1], "DUPLICADO buena.xml");
    EXPECT_EQ(first.out["messages"][2], "OMITIDO ajena.xml: El RFC EKU9003173C9 no es emisor ni receptor");
    EXPECT_TRUE(QString::fromStdString(first.out["messages"][3]).startsWith(QStringLiteral("ERROR rota.xml: XmlError: XML no válido")))
        << first.out["messages"][3];

    const CliRun reorganized = quillan({QStringLiteral("reorganize"), QStringLiteral("--rfc"), QStringLiteral("EKU9003173C9")});
    ASSERT_EQ(reorganized.code, 0) << reorganized.err.toStdString();
    EXPECT_EQ(reorganized.out["moved"], 0);
    EXPECT_EQ(reorganized.out["updated"], 0);
    EXPECT_EQ(reorganized.out["errors"], 0);
    EXPECT_TRUE(QString::fromStdString(reorganized.out["base"]).endsWith(QStringLiteral("/xml/EKU9003173C9")));

    EXPECT_EQ(quillan({QStringLiteral("import"), good}).code, 2);  // --rfc is required
    EXPECT_EQ(quillan({QStringLiteral("reorganize"), QStringLiteral("--rfc"), QStringLiteral("../fuera")}).code, 1);
}

}  // namespace
}  // namespace quillan
