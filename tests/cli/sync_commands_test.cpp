// `quillan sat sync` and `quillan sat cycle`, run as a scheduled task would run them, against the loopback
// SAT.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/config.h"
#include "sat/requests.h"
#include "sat/sync.h"
#include "support/cli_run.h"
#include "support/download_fixture.h"

namespace quillan {
namespace {

// Runs the daily synchronisation and the follow-up cycle in the real program, and checks both the
// JSON they print and the number of calls that reach the simulated SAT. Settings are the channel
// between test and program: the test writes the switch and the last date, the program reads them
// and writes its progress back. The cycle has work to do only because a sync sent requests before
// it.
nlohmann::ordered_json run_quillan(const QStringList& args) {
    const test::CliRun run = test::run_quillan(args);
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    return nlohmann::ordered_json::parse(run.out.toStdString());
}

class SyncCommandsTest : public test::SatDownloadTest {
protected:
    nlohmann::ordered_json sat(const QString& sub) {
        return run_quillan({QStringLiteral("sat"), sub, QStringLiteral("--rfc"), account.rfc.toLower()});
    }
    // sync() writes the value out at once; the program runs as another process and could not see
    // one still held in memory.
    void set(const QString& name, const QVariant& value) {
        auto s = config::settings();
        s->setValue(sat::_sync_key(account.rfc, name), value);
        s->sync();
    }
    QString get(const QString& name) { return config::settings()->value(sat::_sync_key(account.rfc, name)).toString(); }
};

TEST_F(SyncCommandsTest, SyncSendsTheDaysSinceTheLastOneOnceADayAndCycleFollowsThem) {
    (*sim)->set_life({{1}, 0, {}});
    // Nothing has enabled synchronisation yet. Being disabled is a normal outcome and exits with
    // 0, which run_quillan checks.
    EXPECT_EQ(sat(QStringLiteral("sync"))["outcome"], "disabled");

    const QDate today = Clock::today();
    // The range starts on the last synchronised day itself and not the day after: with today the
    // 10th, the stored date is the 7th and the requests cover the 7th to the 10th.
    const QString start = today.addDays(-3).toString(Qt::ISODate);
    set(sat::SYNC_ENABLED, true);
    set(sat::SYNC_LAST_DATE, start);
    const auto sent = sat(QStringLiteral("sync"));
    EXPECT_EQ(sent["outcome"], "sent");
    EXPECT_EQ(sent["date_from"], start.toStdString());
    EXPECT_EQ(sent["date_to"], today.toString(Qt::ISODate).toStdString());
    ASSERT_EQ(sent["requests"].size(), 2u);
    for (const auto& r : sent["requests"]) {
        EXPECT_TRUE(r["created"].get<bool>());
        EXPECT_EQ(r["status"], "SOLICITADA");
    }
    EXPECT_EQ(get(sat::SYNC_LAST_RUN), today.toString(Qt::ISODate));
    // The last date has moved from three days ago to today, so the next range will start where
    // this one ended.
    EXPECT_EQ(get(sat::SYNC_LAST_DATE), today.toString(Qt::ISODate));
    EXPECT_EQ(sat(QStringLiteral("sync"))["outcome"], "already_ran");
    // Still the two from the first run, so the second sync reported "already_ran" without sending
    // anything.
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), 2);

    const auto cycle = sat(QStringLiteral("cycle"));
    EXPECT_EQ(cycle["reviewed"], 2);
    EXPECT_EQ(cycle["ok"], 2);
    EXPECT_EQ(cycle["errors"], 0);
    // One verification call for each of the two requests.
    EXPECT_EQ(received_count(QStringLiteral("VerificaSolicitudDescarga")), 2);
}

}  // namespace
}  // namespace quillan
