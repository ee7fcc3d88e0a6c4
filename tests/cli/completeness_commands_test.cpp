// `quillan sat metadata`, `sat ledger` and `sat fill-gaps`, run as a user would run them, against the loopback
// SAT.
#include <gtest/gtest.h>

#include <set>

#include "support/cfdi_generator.h"
#include "support/cli_run.h"
#include "support/download_fixture.h"

namespace quillan {
namespace {

// Adds a way to run "sat" commands to the download fixture, whose account and simulated SAT the
// test uses.
class CompletenessCommandsTest : public test::SatDownloadTest {
protected:
    // Checks the exit code and returns the parsed output. It needs a command that prints JSON,
    // because empty output makes the parser throw; the misuse case at the end therefore calls the
    // program directly.
    nlohmann::ordered_json run(const QStringList& args, int code = 0) {
        const test::CliRun r = test::run_quillan(QStringList{QStringLiteral("sat")} + args);
        EXPECT_EQ(r.code, code) << r.err.toStdString() << r.out.toStdString();
        return nlohmann::ordered_json::parse(r.out.toStdString());
    }
};

TEST_F(CompletenessCommandsTest, MetadataShowsTheGapAndFillGapsClosesIt) {
    test::CfdiGenerator generator{5, test::TEST_RFC};
    std::vector<QByteArray> xmls;
    std::set<std::string> received;
    // Generates invoices until three have the account as receiver and drops the others. The number
    // kept so far also picks the date, giving 10, 11 and 12 April 2025. All three fall in one
    // month, which is why the ledger below has a single month.
    while (xmls.size() < 3) {
        test::GeneratedCfdi g = generator.make('I');
        if (g.rfc_receptor != account.rfc) continue;
        xmls.push_back(redated(g.xml, g.fecha, QStringLiteral("2025-04-1%1T09:30:00").arg(xmls.size())));
        received.insert(g.uuid.toStdString());
    }
    add_documents(xmls);
    (*sim)->set_life({{3}, 0, {}});

    const auto metadata =
        run({QStringLiteral("metadata"), QStringLiteral("--rfc"), account.rfc, QStringLiteral("--from"),
             QStringLiteral("2025-04-01"), QStringLiteral("--to"), QStringLiteral("2025-04-30"),
             QStringLiteral("--direction"), QStringLiteral("recibidos")});
    ASSERT_EQ(metadata["requests"].size(), 1u);
    EXPECT_EQ(metadata["requests"][0]["outcome"], "sent");
    EXPECT_EQ(metadata["requests"][0]["direction"], "METADATOS_RECIBIDOS");
    EXPECT_EQ(metadata["rows"][0]["status"], "DESCARGADA");

    const auto ledger = run({QStringLiteral("ledger"), QStringLiteral("--rfc"), account.rfc, QStringLiteral("--year"),
                             QStringLiteral("2025")});
    // The metadata run told the program which invoices exist but archived none of them, so April
    // shows 3 at the SAT, 0 archived and 3 missing.
    EXPECT_EQ(ledger["complete"], false);
    ASSERT_EQ(ledger["months"].size(), 1u);
    const auto& april = ledger["months"][0];
    EXPECT_EQ(april["month"], "2025-04");
    EXPECT_EQ(april["direction"], "RECIBIDOS");
    EXPECT_EQ(april["sat"], 3);
    EXPECT_EQ(april["archived"], 0);
    EXPECT_EQ(april["missing"], 3);
    // Sets make the comparison independent of the order in which the ledger lists the missing
    // invoices.
    std::set<std::string> listed;
    for (const auto& m : april["missing_uuids"]) listed.insert(m["uuid"].get<std::string>());
    EXPECT_EQ(listed, received);

    const auto filled = run({QStringLiteral("fill-gaps"), QStringLiteral("--rfc"), account.rfc,
                             QStringLiteral("--year"), QStringLiteral("2025")});
    ASSERT_EQ(filled["requests"].size(), 1u);
    // The gap is requested as the whole month, not just the three days that have invoices.
    EXPECT_EQ(filled["requests"][0]["date_from"], "2025-04-01");
    EXPECT_EQ(filled["requests"][0]["date_to"], "2025-04-30");
    EXPECT_EQ(filled["ledger"]["complete"], true);
    // Counts the archive itself, so the result doesn't rest on the ledger's word alone.
    EXPECT_EQ(archived_count(), 3);

    const test::CliRun bad =
        test::run_quillan({QStringLiteral("sat"), QStringLiteral("ledger"), QStringLiteral("--rfc"), account.rfc,
                           QStringLiteral("--year"), QStringLiteral("20x5")});
    // A year that isn't a number counts as misuse, hence 2.
    EXPECT_EQ(bad.code, 2);
}

}  // namespace
}  // namespace quillan
