// `quillan status validate` and `quillan status show`, run as a user would, against the loopback SAT.
#include <gtest/gtest.h>

#include <QProcess>

#include "ingest/importer.h"
#include "support/cfdi_generator.h"
#include "support/download_fixture.h"

namespace quillan {
namespace {

// Checks the status commands end to end: documents are imported straight into the database by the
// test process, the simulated SAT is told what to answer for each one, and the real program is
// then run against both. run_quillan captures each run in a CliRun. The first test relies on its
// order, because each validation stores the state that the next one is compared with and that the
// show command prints at the end.
struct CliRun {
    int exit_code = -1;
    nlohmann::ordered_json json;
    QString err;
};

// Output that is only whitespace leaves json null instead of failing to parse. A timeout after two
// minutes is recorded but does not stop the test.
CliRun run_quillan(const QStringList& args) {
    QProcess p;
    p.start(test::built_program(QStringLiteral("quillan")), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    CliRun run;
    run.exit_code = p.exitCode();
    run.err = QString::fromUtf8(p.readAllStandardError());
    const QByteArray out = p.readAllStandardOutput();
    if (!out.trimmed().isEmpty()) run.json = nlohmann::ordered_json::parse(out.toStdString());
    return run;
}

class StatusCommandsTest : public test::SatDownloadTest {
protected:
    // Each call raises the seed, 31 for the first document and 32 for the second, so that they
    // differ. The import goes through the library and not the command line, and the UUID is
    // returned so the caller can set the SAT's answer for it.
    QString import_one() {
        test::CfdiGenerator generator(static_cast<std::uint64_t>(31 + imported_++), account.rfc);
        const test::GeneratedCfdi g = generator.make('I');
        const QString path = env.write(QStringLiteral("in/%1.xml").arg(g.uuid), g.xml);
        EXPECT_TRUE(ingest::import_xml_file(*db, path, account.rfc).ok);
        return g.uuid;
    }
    void sat_says(const QString& uuid, const QString& estado) {
        satsim::StatusEntry e;
        e.estado = estado;
        (*sim)->set_status(uuid, e);
    }
    // GoogleTest builds a new fixture for each test, so the seeds start again at 31 every time.
    int imported_ = 0;
};

TEST_F(StatusCommandsTest, ValidatePrintsTheBatchAndShowPrintsTheHistory) {
    const QString a = import_one();
    const QString b = import_one();
    sat_says(a, QStringLiteral("Vigente"));
    sat_says(b, QStringLiteral("Vigente"));
    const QString rfc = account.rfc.toLower();

    CliRun first = run_quillan({QStringLiteral("status"), QStringLiteral("validate"), QStringLiteral("--rfc"), rfc});
    ASSERT_EQ(first.exit_code, 0) << first.err.toStdString();
    EXPECT_EQ(first.json["checked"], 2);
    EXPECT_EQ(first.json["vigentes"], 2);
    // A first answer is not a change: there was no earlier state to compare it with.
    EXPECT_TRUE(first.json["changes"].empty());

    // Within 12 hours nothing is due unless forced.
    sat_says(b, QStringLiteral("Cancelado"));
    CliRun idle = run_quillan({QStringLiteral("status"), QStringLiteral("validate"), QStringLiteral("--rfc"), rfc});
    // The SAT already answers "Cancelado" for b, but neither document is due yet, so nothing is
    // asked and the change goes unnoticed.
    EXPECT_EQ(idle.json["checked"], 0);
    // --force passes over the waiting time. The limit of 2 equals the number of documents, so both
    // are still checked.
    CliRun forced = run_quillan({QStringLiteral("status"), QStringLiteral("validate"), QStringLiteral("--rfc"), rfc,
                                 QStringLiteral("--force"), QStringLiteral("--limit"), QStringLiteral("2")});
    ASSERT_EQ(forced.exit_code, 0) << forced.err.toStdString();
    EXPECT_EQ(forced.json["checked"], 2);
    EXPECT_EQ(forced.json["cancelados"], 1);
    // Both were checked but only b moved; a is still "Vigente" and must not be listed.
    ASSERT_EQ(forced.json["changes"].size(), 1u);
    EXPECT_EQ(forced.json["changes"][0]["uuid"], b.toStdString());
    EXPECT_EQ(forced.json["changes"][0]["from"], "Vigente");
    EXPECT_EQ(forced.json["changes"][0]["to"], "Cancelado");

    // The UUID is given in lower case, so the lookup must not depend on its case.
    CliRun shown = run_quillan({QStringLiteral("status"), QStringLiteral("show"), QStringLiteral("--rfc"), rfc,
                                QStringLiteral("--uuid"), b.toLower()});
    ASSERT_EQ(shown.exit_code, 0) << shown.err.toStdString();
    // The two fields differ in spelling: the outer estado is in capitals, while the one under
    // status keeps the SAT's own wording.
    EXPECT_EQ(shown.json["estado"], "CANCELADO");
    EXPECT_EQ(shown.json["status"]["estado"], "Cancelado");
    EXPECT_EQ(shown.json["status"]["previous_estado"], "Vigente");
    // Two validations leave one entry, because the history records the move from "Vigente" to
    // "Cancelado" and not the first answer.
    ASSERT_EQ(shown.json["history"].size(), 1u);
    EXPECT_EQ(shown.json["history"][0]["new_estado"], "Cancelado");
}

TEST_F(StatusCommandsTest, BadInputIsRefusedInSpanish) {
    // args follow the word "status". An exit code of 2 means the command line itself was wrong, 1
    // that a well-formed command could not be carried out. message is a fragment to look for, not
    // the whole error text.
    struct Case {
        QStringList args;
        int exit_code;
        const char* message;
    };
    const QString rfc = account.rfc;
    // The limit of 0 is just below the accepted range of 1 to 100, and "purge" is not a
    // subcommand, so it brings up the usage text.
    const Case cases[] = {
        {{QStringLiteral("validate"), QStringLiteral("--rfc"), rfc, QStringLiteral("--limit"), QStringLiteral("0")},
         2,
         "--limit acepta un número de 1 a 100"},
        {{QStringLiteral("validate"), QStringLiteral("--rfc"), QStringLiteral("XAXX010101000")},
         1,
         "El RFC XAXX010101000 no está registrado."},
        {{QStringLiteral("show"), QStringLiteral("--rfc"), rfc, QStringLiteral("--uuid"),
          QStringLiteral("00000000-0000-0000-0000-000000000000")},
         1,
         "no se encuentra en la base local."},
        {{QStringLiteral("purge")}, 2, "uso: quillan status"},
    };
    for (const Case& c : cases) {
        // Adds the arguments to any failure message, since all the cases share the same two
        // checks.
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const CliRun run = run_quillan(QStringList{QStringLiteral("status")} + c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.message))) << run.err.toStdString();
    }
    // All four refusals have to happen locally: the SAT must not have received a single request.
    EXPECT_TRUE((*sim)->received().empty());
}

}  // namespace
}  // namespace quillan
