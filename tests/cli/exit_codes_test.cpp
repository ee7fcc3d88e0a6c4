// The exit code of `quillan`: 0 only when all of the command's work succeeded, 1 when any part failed
// (the JSON still says which), 2 for a wrong use. Run as a script would run it.
#include <gtest/gtest.h>

#include <QProcess>

#include "core/config.h"
#include "support/cfdi_generator.h"
#include "support/download_fixture.h"

namespace quillan {
namespace {

// `code` starts at -1, which is none of the exit codes the tests expect.
struct CliRun {
    int code = -1;
    nlohmann::ordered_json out;
    std::string err;
};

// Waits up to two minutes. Output that is not JSON becomes a discarded value instead of an
// exception, because a wrong use is judged by its exit code alone.
CliRun run_quillan(const QStringList& args) {
    QProcess p;
    p.start(test::built_program(QStringLiteral("quillan")), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    // Kept in a variable because the parser reads through pointers into this buffer.
    const QByteArray out = p.readAllStandardOutput();
    return {p.exitCode(), nlohmann::ordered_json::parse(out.constData(), out.constData() + out.size(), nullptr, false),
            p.readAllStandardError().toStdString()};
}

class ExitCodesTest : public test::SatDownloadTest {};

TEST_F(ExitCodesTest, ImportExitsOneWhenAnyFileFailedEvenWhenAllDid) {
    test::CfdiGenerator gen(21, account.rfc);
    // These bytes serve twice: whole as the good file, and cut to 150 bytes as the broken one,
    // which can no longer be well-formed XML.
    const QByteArray xml = gen.make('I').xml;
    const QString good = env.write(QStringLiteral("in/buena.xml"), xml);
    const QString other = env.write(QStringLiteral("in/otra.xml"), gen.make('E').xml);
    const QString broken = env.write(QStringLiteral("in/rota.xml"), xml.left(150));
    // Only the path is made; nothing is written there, so the import meets a file that does not
    // exist.
    const QString missing = env.path(QStringLiteral("in/no-existe.xml"));
    struct Case {
        const char* name;
        QStringList files;
        int code;
        int errors;
    };
    // The cases share one data folder and depend on their order. The first stores `good`, so the
    // second finds nothing but duplicates, which are not errors. `other` is kept back for the
    // third, where one success beside one failure must still give 1.
    const Case cases[] = {
        {"every file imported", {good}, 0, 0},
        {"only duplicates", {good, good}, 0, 0},
        {"one of two failed", {other, broken}, 1, 1},
        {"every file failed", {broken, missing}, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliRun r =
            run_quillan(QStringList{QStringLiteral("import"), QStringLiteral("--rfc"), account.rfc} + c.files);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out["errors"], c.errors);
    }
}

TEST_F(ExitCodesTest, SatRequestExitsOneWhenItsJsonHoldsAnError) {
    const QStringList request = {QStringLiteral("sat"),         QStringLiteral("request"),
                                 QStringLiteral("--rfc"),       account.rfc,
                                 QStringLiteral("--direction"), QStringLiteral("recibidos"),
                                 QStringLiteral("--from"),      QStringLiteral("2026-01-01"),
                                 QStringLiteral("--to"),        QStringLiteral("2026-01-31")};
    // Sent while the endpoints are still those the fixture left in place, so the request is
    // accepted and exits 0.
    const CliRun sent = run_quillan(request);
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_FALSE(sent.out.contains("error"));
    EXPECT_EQ(sent.out["rows"][0]["status"], "SOLICITADA");

    {
        // Points requests at port 1 of this machine, where no service is expected to answer. The
        // block lets go of the settings before the next process starts and reads them.
        auto settings = config::settings();
        settings->setValue(config::key_sat_endpoint(QStringLiteral("solicitud")),
                           QStringLiteral("https://127.0.0.1:1/SolicitaDescargaService.svc"));
    }
    // Another period: the same one is still open at the SAT, and would be followed instead of sent again.
    QStringList other = request;
    other[other.indexOf(QStringLiteral("2026-01-31"))] = QStringLiteral("2026-01-30");
    const CliRun refused = run_quillan(other);
    EXPECT_EQ(refused.code, 1) << refused.err;
    // The failure has to show in three places: the exit code, the `error` key and the status of
    // the row.
    EXPECT_TRUE(refused.out.contains("error")) << refused.out.dump();
    EXPECT_EQ(refused.out["rows"][0]["status"], "ERROR");

    // `--rfc` without its value is a wrong use, so it gives 2 and not the 1 of failed work.
    EXPECT_EQ(run_quillan({QStringLiteral("sat"), QStringLiteral("request"), QStringLiteral("--rfc")}).code, 2);
}

}  // namespace
}  // namespace quillan
