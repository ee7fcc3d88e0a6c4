/*
 * Runs the verification of pending download requests against a simulated SAT service, and checks
 * the daily synchronisation's period and the notice for finished downloads. The monitor tests
 * submit requests, let a worker on its own thread or a direct call run one cycle, then compare the
 * counts with the stored statuses, the calls the simulator received and the logged events. The
 * synchronisation tests work on settings and a fixed clock, and the notice test on rows built in
 * memory.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <mutex>

#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/monitor.h"
#include "sat/sync.h"
#include "sat/verification.h"
#include "support/download_fixture.h"

namespace quillan::sat {
namespace {

class MonitorTest : public test::SatDownloadTest {
protected:
    // `count` requests sent to the simulator, oldest first, each for a different week of 2024.
    std::vector<DownloadRequest> submitted(int count) {
        std::vector<DownloadRequest> rows;
        for (int i = 0; i < count; ++i) {
            // Request i covers days 7i to 7i + 6 after the first date: i = 1 gives days 7 to 13,
            // so no two periods overlap.
            const QDate from = QDate(2024, 1, 1).addDays(7 * i);
            DownloadRequest row =
                create_request_row(*db, account.id, DIRECTION_RECIBIDOS, from, from.addDays(6), user_id);
            (void)submit_request(*db, row);
            // submit_request updates the row it is given, so the copy stored below already carries
            // its new status.
            EXPECT_EQ(row.status, STATUS_SOLICITADA);
            rows.push_back(row);
        }
        return rows;
    }

    // What one run reported. A run that ends in fatal_error leaves `finished` false and the counts
    // unset, so tests check `finished` before they use the counts.
    struct Run {
        std::vector<qint64> progress;
        QString fatal;
        CycleCounts counts;
        bool finished = false;
    };
    // The worker on a thread of its own, as the window runs it; `on_progress` runs on that thread.
    Run run_worker(const std::vector<std::int64_t>& rfc_ids, std::function<void(QThread*)> on_progress = {}) {
        Run run;
        QThread thread;
        auto* worker = new SatMonitorWorker(rfc_ids);
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &SatMonitorWorker::run);
        // Direct delivery runs the handler inside the worker's emit, so on_progress takes effect
        // before the worker goes on. Queued, it would wait until run() had returned.
        QObject::connect(
            worker, &SatMonitorWorker::progress, worker,
            [&](qint64 id, const QString& text) {
                EXPECT_EQ(text, QStringLiteral("Verificando solicitud SAT %1...").arg(id));
                run.progress.push_back(id);
                if (on_progress) on_progress(&thread);
            },
            Qt::DirectConnection);
        // This handler and the fatal_error one are what stop the thread's event loop. Without the
        // quit() the thread would idle after run() and the wait below would use up its two
        // minutes.
        QObject::connect(
            worker, &SatMonitorWorker::finished, worker,
            [&](int reviewed, int ok, int errors) {
                run.counts = {reviewed, ok, errors};
                run.finished = true;
                thread.quit();
            },
            Qt::DirectConnection);
        QObject::connect(
            worker, &SatMonitorWorker::fatal_error, worker,
            [&](const QString& text) {
                run.fatal = text;
                thread.quit();
            },
            Qt::DirectConnection);
        // The worker has no parent and belongs to the other thread, so it is deleted through that
        // thread's own end and not from here.
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
        EXPECT_TRUE(thread.wait(QDeadlineTimer(120000)));
        return run;
    }

    // Counts the calls that reached the simulator, which shows what was really sent, independently
    // of the worker's own counts.
    int verifications() const { return received_count(QStringLiteral("VerificaSolicitudDescarga")); }
};

TEST_F(MonitorTest, VerifiesTheTenNewestAndLeavesTheOldestForLater) {
    (*sim)->set_life({{2}, 0, {}});  // every verification: still being prepared
    const std::vector<DownloadRequest> rows = submitted(12);

    const Run run = run_worker({account.id});
    ASSERT_TRUE(run.finished) << run.fatal.toStdString();
    EXPECT_EQ(run.counts.reviewed, 10);
    EXPECT_EQ(run.counts.ok, 10);
    EXPECT_EQ(run.counts.errors, 0);
    std::vector<qint64> newest;
    // Walks the rows from the back, since they were created oldest first. The progress signals
    // must follow this order exactly.
    for (auto it = rows.rbegin(); it != rows.rbegin() + 10; ++it) newest.push_back(it->id);
    EXPECT_EQ(run.progress, newest);
    EXPECT_EQ(verifications(), 10);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Indexes 0 and 1 are the two oldest of the twelve; they are beyond the ten of this cycle
        // and keep the status they were submitted with.
        EXPECT_EQ(load_request(*db, rows[i].id).status, i < 2 ? STATUS_SOLICITADA : STATUS_EN_PROCESO) << i;
    }

    // The two oldest wait until newer ones leave the pending set.
    db->exec("UPDATE download_requests SET status = 'DESCARGADA' WHERE id >= ?", {rows[4].id});
    db->commit();
    const CycleCounts next = run_monitor_cycle(*db, {account.id});
    EXPECT_EQ(next.reviewed, 4);
    EXPECT_EQ(load_request(*db, rows[0].id).status, STATUS_EN_PROCESO);
}

TEST_F(MonitorTest, OnlyTheGivenAccountsAreVerified) {
    (void)submitted(2);
    // No request belongs to this id, while two of the real account are pending; a cycle that
    // ignored its filter would review them.
    const CycleCounts counts = run_monitor_cycle(*db, {account.id + 1});
    EXPECT_EQ(counts.reviewed, 0);
    EXPECT_EQ(verifications(), 0);
}

TEST_F(MonitorTest, RequestBeingVerifiedElsewhereIsNeitherReviewedNorAnError) {
    (*sim)->set_life({{1}, 0, {}});
    const std::vector<DownloadRequest> rows = submitted(3);
    Run run;
    {
        // A verification by hand holds the newest request's lock.
        const std::lock_guard<std::mutex> busy(_request_lock(rows[2].id));
        run = run_worker({account.id});
    }
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.counts.reviewed, 2);
    EXPECT_EQ(run.counts.ok, 2);
    EXPECT_EQ(run.counts.errors, 0);
    EXPECT_EQ(verifications(), 2);
    EXPECT_EQ(load_request(*db, rows[2].id).status, STATUS_SOLICITADA);
    // A skipped request must leave no trace in the log either, since nothing failed.
    for (const ordered_json& event : recent()) EXPECT_NE(event["kind"], "SAT_MONITOR");
}

TEST_F(MonitorTest, StopsBetweenRequestsOnceAskedTo) {
    (*sim)->set_life({{1}, 0, {}});
    (void)submitted(4);
    // The interruption is requested from the first progress signal, when one verification has been
    // announced and three more are waiting.
    const Run run = run_worker({account.id}, [](QThread* thread) { thread->requestInterruption(); });
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.counts.reviewed, 1);  // the verification under way still ends
    EXPECT_EQ(run.counts.ok, 1);
    EXPECT_EQ(verifications(), 1);
}

TEST_F(MonitorTest, FailedVerificationIsCountedLoggedAndTheCycleGoesOn) {
    (*sim)->set_life({{1}, 0, {}});
    const std::vector<DownloadRequest> rows = submitted(3);
    (*sim)->add_fault({QStringLiteral("verificacion"), QStringLiteral("http500"), 0, {}, 1, {}});

    const Run run = run_worker({account.id});
    // The run still counts as finished: one failed request goes into the error count and does not
    // become a fatal error. The three reviewed are the 2 that passed plus the 1 that failed.
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.counts.reviewed, 3);
    EXPECT_EQ(run.counts.ok, 2);
    EXPECT_EQ(run.counts.errors, 1);
    // The cycle starts with the newest request, so the single fault hits rows[2], and rows[1]
    // after it is verified normally.
    EXPECT_EQ(load_request(*db, rows[2].id).status, STATUS_ERROR_LOCAL);
    EXPECT_EQ(load_request(*db, rows[1].id).status, STATUS_ACEPTADA);

    std::vector<ordered_json> monitor;
    for (const ordered_json& event : recent()) {
        if (event["kind"] == "SAT_MONITOR") monitor.push_back(event);
    }
    // An assertion that stops the test, because the lines below index the first element.
    ASSERT_EQ(monitor.size(), 1u);
    EXPECT_EQ(monitor[0]["level"], "ERROR");
    EXPECT_EQ(monitor[0]["request_id"], rows[2].id);
    EXPECT_TRUE(QString::fromStdString(monitor[0]["message"].get<std::string>())
                    .startsWith(QStringLiteral("Error verificando solicitud %1: HttpError: ").arg(rows[2].id)));
}

TEST_F(MonitorTest, FailureOutsideTheVerificationsEndsTheRunWithItsText) {
    // The requests table is gone: the cycle cannot even list what to verify.
    db->exec("ALTER TABLE download_requests RENAME TO download_requests_old");
    // The worker is given account ids and not this connection, so the rename is committed before
    // it starts.
    db->commit();
    const Run run = run_worker({account.id});
    EXPECT_FALSE(run.finished);
    EXPECT_TRUE(run.fatal.startsWith(QStringLiteral("DatabaseError: "))) << run.fatal.toStdString();
}

// ---- the daily synchronisation's decision ----

class DailySyncTest : public ::testing::Test {
protected:
    void TearDown() override { Clock::set_fixed(QDateTime()); }
    test::TempEnv env;
};

// A run already made today gives no plan. Otherwise the period starts on the last synchronised
// date itself, not the day after, and ends today. With a missing or unreadable date it starts on
// the first of the current month, and a date after today is cut back to today. An old date is
// kept, even one from the year before.
TEST_F(DailySyncTest, PeriodFollowsTheLastSynchronisedDate) {
    const QDate today(2026, 3, 18);
    Clock::set_fixed(QDateTime(today, QTime(17, 0), Qt::UTC));
    const struct {
        const char* name;
        QString last_run;
        QString last_date;
        std::optional<QDate> start;
    } cases[] = {
        {"ran today already", QStringLiteral("2026-03-18"), QStringLiteral("2026-03-15"), std::nullopt},
        {"three days closed", QStringLiteral("2026-03-15"), QStringLiteral("2026-03-15"), QDate(2026, 3, 15)},
        {"never synchronised", QString(), QString(), QDate(2026, 3, 1)},
        {"unreadable date", QStringLiteral("2026-03-17"), QStringLiteral("15/03/2026"), QDate(2026, 3, 1)},
        {"date after today", QStringLiteral("2026-03-17"), QStringLiteral("2026-04-02"), today},
        {"last year", QStringLiteral("2025-12-30"), QStringLiteral("2025-12-30"), QDate(2025, 12, 30)},
    };
    auto settings = config::settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a key from the case before would remain, because an empty value in the
        // table means the key is not written at all.
        settings->clear();
        if (!c.last_run.isEmpty()) settings->setValue(QStringLiteral("sync/AAA010101AAA/last_run"), c.last_run);
        if (!c.last_date.isEmpty()) settings->setValue(QStringLiteral("sync/AAA010101AAA/last_date"), c.last_date);
        const auto plan = plan_daily_sync(*settings, QStringLiteral("AAA010101AAA"), Clock::today());
        ASSERT_EQ(plan.has_value(), c.start.has_value());
        // The assertion above has shown that both sides agree, so past this point c.start holds a
        // value too.
        if (!plan) continue;
        EXPECT_EQ(plan->start, *c.start);
        EXPECT_EQ(plan->end, today);
    }
}

TEST_F(DailySyncTest, StartingStampsTheDayBeforeAnythingIsSent) {
    env.prepare_data_folder();
    auto settings = config::settings();
    begin_daily_sync(*settings, QStringLiteral("AAA010101AAA"), {QDate(2026, 3, 15), QDate(2026, 3, 18)});
    // The stamp is the end of the period, the 18th, and not its start. That is why planning again
    // for the same day gives nothing.
    EXPECT_EQ(settings->value(QStringLiteral("sync/AAA010101AAA/last_run")).toString(), QStringLiteral("2026-03-18"));
    EXPECT_FALSE(plan_daily_sync(*settings, QStringLiteral("AAA010101AAA"), QDate(2026, 3, 18)));
    const ordered_json event = recent(1).front();
    EXPECT_EQ(event["kind"], "SAT_SYNC");
    EXPECT_EQ(event["message"], "Sincronización automática 2026-03-15 a 2026-03-18");
    // An empty RFC is replaced by NONE, so the key never has an empty middle part.
    EXPECT_EQ(_sync_key(QString(), SYNC_ENABLED), QStringLiteral("sync/NONE/enabled"));
}

// ---- notices ----

TEST(FinishedDownloads, OneNoticeSumsTheNewXmlOfEveryRequestThatFinished) {
    auto row = [](std::int64_t id, const QString& status, const QString& message) {
        DownloadRequest r;
        r.id = id;
        r.status = status;
        r.sat_message = message;
        return r;
    };
    const StatusSnapshot before = {{1, STATUS_EN_PROCESO},
                                   {2, STATUS_ACEPTADA},
                                   {3, STATUS_DESCARGADA},
                                   {4, STATUS_SOLICITADA},
                                   {5, STATUS_EN_PROCESO}};
    const std::vector<DownloadRequest> now = {
        row(1, STATUS_DESCARGADA, QStringLiteral("Terminada. Paquetes: 3 | XML nuevos: 1200 | Duplicados: 4")),
        row(2, STATUS_DESCARGADA, QStringLiteral("Terminada. Paquetes: 1 | XML nuevos:345 | Duplicados: 0")),
        row(3, STATUS_DESCARGADA,
            QStringLiteral("Terminada. Paquetes: 1 | XML nuevos: 99")),  // finished before
        row(4, STATUS_EN_PROCESO, QString()),                            // not finished
        row(5, STATUS_TERMINADA_SIN_PAQUETES, QStringLiteral("Sin paquetes")),
        row(6, STATUS_DESCARGADA, QStringLiteral("XML nuevos: 7")),  // not in the snapshot
    };
    // Requests 1, 2 and 5 qualify: they were unfinished in the snapshot and have ended since.
    // Number 5 ended without packages and still counts as finished.
    const auto finished = finished_since(before, now);
    ASSERT_EQ(finished.size(), 3u);
    // The total is taken from the message texts: 1200 + 345 = 1,545. The second message has no
    // space after the colon and must be read all the same; request 5 names no number and adds
    // nothing.
    EXPECT_EQ(finished_downloads_text(finished), QStringLiteral("Descarga terminada: 1,545 XML nuevos guardados."));
    EXPECT_EQ(finished_downloads_text({now[4]}),
              QStringLiteral("El SAT terminó su solicitud; no había CFDI nuevos en el periodo."));
    // With no finished requests the result tests false, which is different from the text for a
    // request that brought nothing new.
    EXPECT_FALSE(finished_downloads_text({}));

    // Values on both sides of the first comma, then one that needs two.
    const std::pair<qint64, const char*> grouped[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}};
    for (const auto& [value, text] : grouped) EXPECT_EQ(group_thousands(value), QString::fromLatin1(text));
}

}  // namespace
}  // namespace quillan::sat
