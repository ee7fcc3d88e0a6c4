// What the verification does with each answer of the SAT's download and verification services, the order in
// which a package is kept, the token of repeated calls, and the lock shared with the command line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <thread>

#include "core/config.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "platform/files.h"
#include "sat/client/sat_client.h"
#include "sat/sync.h"
#include "sat/verification.h"
#include "support/cfdi_generator.h"
#include "support/download_fixture.h"
#include "support/printers.h"

namespace quillan::sat {
namespace {

using namespace std::chrono_literals;

// Parses the SAT journal, one JSON document per line, in file order. A journal that cannot be
// opened gives an empty list, so callers must check the count; a line that is not JSON makes parse
// throw and fails the test.
std::vector<ordered_json> journal_lines() {
    std::vector<ordered_json> lines;
    QFile f(config::sat_journal_file());
    if (!f.open(QIODevice::ReadOnly)) return lines;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        if (!line.isEmpty()) lines.push_back(ordered_json::parse(line.toStdString()));
    }
    return lines;
}

// Scenarios use 2024 and one month per request: add_issued places the CFDI, submitted asks for a
// month, and the test then verifies, often with scripted faults. The two months must be equal, or
// the request finds none of the CFDI added.
class DownloadAnswersTest : public test::SatDownloadTest {
protected:
    // Dates fall on consecutive days from the 1st: with `count` 3 and `month` 5 they are the 1st,
    // 2nd and 3rd of May 2024. The day comes from the number kept so far, so `count` must not
    // exceed the days in the month.
    void add_issued(int count, int month = 5) {
        std::vector<QByteArray> xmls;
        while (static_cast<int>(xmls.size()) < count) {
            test::GeneratedCfdi g = generator.make('I');
            // A received CFDI is dropped without advancing the size, so the loop draws again and
            // the days stay consecutive.
            if (g.rfc_emisor != account.rfc) continue;
            const QString fecha = QStringLiteral("2024-%1-%2T10:00:00")
                                      .arg(month, 2, 10, QLatin1Char('0'))
                                      .arg(int(xmls.size()) + 1, 2, 10, QLatin1Char('0'));
            xmls.push_back(redated(g.xml, g.fecha, fecha));
        }
        add_documents(xmls);
    }
    // Creates a request for the issued CFDI of a whole month and sends it, leaving it accepted but
    // not verified. The last day is found by going one month on and one day back, so February 2024
    // ends on the 29th. submit_request updates `row` in place, and the returned copy carries its
    // new status.
    DownloadRequest submitted(int month) {
        DownloadRequest row = create_request_row(*db, account.id, DIRECTION_EMITIDOS, QDate(2024, month, 1),
                                                 QDate(2024, month, 1).addMonths(1).addDays(-1), user_id);
        (void)submit_request(*db, row);
        EXPECT_EQ(row.status, STATUS_SOLICITADA);
        return row;
    }
    // sync writes the value out at once, so that code opening its own settings object can find it.
    void set(const QString& key, const QVariant& value) {
        auto s = config::settings();
        s->setValue(key, value);
        s->sync();
    }
    // The arguments do not follow the order of the Fault fields: `times` comes before `code` here
    // and after it there. The fault applies to the download service only; the table below gives a
    // code for "code" and milliseconds for "stall" and "delay".
    satsim::Fault descarga_fault(const char* kind, int times, const QString& code = {}, int ms = 0) {
        return {QStringLiteral("descarga"), QString::fromLatin1(kind), ms, code, times, {}};
    }

    test::CfdiGenerator generator{47, test::TEST_RFC};
};

// One package per request; each case scripts the download answers and verifies until the request leaves
// the pending set (three verifications at most).
TEST_F(DownloadAnswersTest, EveryDownloadAnswerEndsThePackageAsItShould) {
    set(config::key_sat_read_timeout(), 1);
    // The read timeout was just set to 1 second, which the 2500 ms stall and the 1400 ms delay
    // both exceed. `statuses` has one entry per verification, so its length is the number of
    // verifications made. A `downloads` of -1 leaves the exact count uncompared and has the pauses
    // checked instead.
    const struct {
        const char* name;
        std::vector<satsim::Fault> faults;
        std::vector<QString> statuses;  // after each verification
        int downloads;                  // counted by the simulator in the end
        QString says;                   // in the final message
        int imported;
    } cases[] = {
        {"5000 con contenido", {}, {STATUS_DESCARGADA}, 1, QStringLiteral("XML nuevos: 2"), 2},
        {"5008",
         {descarga_fault("code", 1, QStringLiteral("5008"))},
         {STATUS_ERROR},
         0,
         QStringLiteral("las dos veces que permite"),
         0},
        {"5007",
         {descarga_fault("code", 1, QStringLiteral("5007"))},
         {STATUS_VENCIDA},
         0,
         QStringLiteral("72 horas"),
         0},
        {"5004",
         {descarga_fault("code", 1, QStringLiteral("5004"))},
         {STATUS_ERROR},
         0,
         QStringLiteral("no encontró la información del paquete"),
         0},
        {"corte tras contenido parcial",
         {descarga_fault("cut", 1)},
         {STATUS_REINTENTANDO, STATUS_DESCARGADA},
         2,
         QStringLiteral("XML nuevos: 2"),
         2},
        {"dos cortes",
         {descarga_fault("cut", 2)},
         {STATUS_REINTENTANDO, STATUS_REINTENTANDO, STATUS_ERROR},
         2,
         QStringLiteral("las dos veces que permite"),
         0},
        {"silencio tras contenido parcial",
         {descarga_fault("stall", 1, {}, 2500)},
         {STATUS_REINTENTANDO, STATUS_DESCARGADA},
         2,
         QStringLiteral("XML nuevos: 2"),
         2},
        {"tiempo agotado antes de un byte",
         {descarga_fault("delay", 1, {}, 1400)},
         {STATUS_DESCARGADA},
         -1,
         QStringLiteral("XML nuevos: 2"),
         2},
    };
    // One month per case, January to August for the eight cases, so no request shares its period
    // with an earlier case and its CFDI are new to the archive.
    int month = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (*sim)->clear_faults();
        add_issued(2, month);
        (*sim)->push_life({{3}, 1, {}});
        DownloadRequest row = submitted(month++);
        // Faults are added once the request is submitted and cleared at the top of the loop, so
        // one left unused cannot reach the next case.
        for (const satsim::Fault& f : c.faults) (*sim)->add_fault(f);
        const int before = archived_count();
        QString package;
        // For "dos cortes" this runs three times: two cuts leave the request in
        // STATUS_REINTENTANDO with one download call each, and the third verification ends it in
        // STATUS_ERROR with the simulator's count still at 2. Pauses and calls are measured afresh
        // each time round.
        for (std::size_t i = 0; i < c.statuses.size(); ++i) {
            sleeps.clear();
            const int calls = received_count(QStringLiteral("PeticionDescargaMasivaTercerosEntrada"));
            const ordered_json result = verify_request(*db, row);
            // Kept from the first verification that names a package, for use after the loop.
            // value(0) gives an empty string when the list is empty, and the assertion after the
            // loop catches that.
            if (package.isEmpty()) package = result_packages(result).value(0);
            EXPECT_EQ(load_request(*db, row.id).status, c.statuses[i]) << row.sat_message.toStdString();
            const int made = received_count(QStringLiteral("PeticionDescargaMasivaTercerosEntrada")) - calls;
            if (row.status == STATUS_REINTENTANDO) {
                // A download whose answer had started is never repeated by the same verification.
                EXPECT_EQ(made, 1);
                // No pause means no repeat was prepared inside this verification; the second
                // attempt belongs to the next one.
                EXPECT_TRUE(sleeps.empty());
                EXPECT_TRUE(row.sat_message.contains(QStringLiteral("se interrumpió después de empezar")))
                    << row.sat_message.toStdString();
            }
        }
        ASSERT_FALSE(package.isEmpty());
        if (c.downloads >= 0) {
            EXPECT_EQ((*sim)->download_count(package), c.downloads);
        } else {
            EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{5s});  // no byte had come: repeated once
        }
        // Two is the SAT's allowance per package. This also bounds the case whose exact count was
        // not compared.
        EXPECT_LE((*sim)->download_count(package), 2);
        EXPECT_TRUE(row.sat_message.contains(c.says)) << row.sat_message.toStdString();
        EXPECT_EQ(archived_count() - before, c.imported);
        // The request has left the pending set, whether it ended well or badly, so a later cycle
        // would not take it up again.
        for (const DownloadRequest& p : pending(*db)) EXPECT_NE(p.id, row.id);
    }
}

// The journal must identify a package without holding it. Size and digest are computed here from
// the file kept on disk and compared with those in the journal, so the two records are checked
// against each other.
TEST_F(DownloadAnswersTest, JournalRecordsThePackageByIdSizeAndDigest) {
    add_issued(3);
    (*sim)->set_life({{3}, 1, {}});
    DownloadRequest row = submitted(5);
    const QString package = result_packages(verify_request(*db, row)).value(0);
    ASSERT_EQ(load_request(*db, row.id).status, STATUS_DESCARGADA);
    const QByteArray kept = platform::read_file(package_path(account.rfc, package));

    std::vector<ordered_json> lines;
    for (const ordered_json& line : journal_lines()) {
        // The stage carries the package id, which picks this download out from the other calls
        // written to the journal.
        if (line["stage"] == "DESCARGA_PAQUETE:" + package.toStdString()) lines.push_back(line);
    }
    // Fatal, because front() below needs the line; a second one would mean the download was
    // recorded twice.
    ASSERT_EQ(lines.size(), 1u);
    const ordered_json& payload = lines.front()["payload"];
    EXPECT_EQ(payload["cod_estatus"], "5000");
    EXPECT_EQ(payload["paquete_id"], package.toStdString());
    EXPECT_EQ(payload["paquete_bytes"], kept.size());
    EXPECT_EQ(payload["paquete_sha256"], crypto::sha256(kept).toHex().toStdString());
    EXPECT_FALSE(payload.contains("paquete_b64"));
    EXPECT_FALSE(payload.contains("Paquete"));
    QFile journal(config::sat_journal_file());
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    // The whole journal is measured, with the lines of the other calls too. Base64 turns 3 bytes
    // into 4 characters, so a journal holding the package that way would be at least a third
    // larger than the file and could not pass.
    EXPECT_LT(journal.size(), kept.size());  // no copy of the content
}

// The journal cannot be written while the package arrives: the package is already on disk, and the next
// verification imports it from there without asking the SAT for it again.
TEST_F(DownloadAnswersTest, PackageKeptWhenTheJournalFailsIsImportedLaterWithoutDownloading) {
    add_issued(3);
    (*sim)->set_life({{3}, 1, {}});
    DownloadRequest row = submitted(5);
    (*sim)->add_fault(descarga_fault("delay", 1, {}, 800));
    // The 800 ms delay added above holds back the download answer, and that is the time this
    // thread has to take the journal away.
    const QString journal = config::sat_journal_file();

    // The verification runs in a second thread with its own UnitOfWork and its own copy of the
    // request, while this thread changes the files. `row` is captured by reference, so it must
    // stay untouched until the join.
    std::thread verifier([&] {
        UnitOfWork own;
        DownloadRequest copy = row;
        EXPECT_THROW((void)verify_request(own, copy), FileError);
    });
    // Waits until the download call has reached the simulator. The verification journals its
    // earlier calls too, so taking the file away sooner could make it fail before there is a
    // package to keep.
    while (received_count(QStringLiteral("PeticionDescargaMasivaTercerosEntrada")) == 0)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(QFile::remove(journal));
    ASSERT_TRUE(QDir().mkdir(journal));  // the journal's name taken by a folder: every append fails
    verifier.join();
    // The failure is stored as a local one, apart from the SAT's own errors. Nothing has been
    // imported yet, although the package is already kept.
    ASSERT_EQ(load_request(*db, row.id).status, STATUS_ERROR_LOCAL);
    EXPECT_EQ(archived_count(), 0);
    // Frees the name so that the journal can be a file again; the second verification could not
    // write to a folder either.
    ASSERT_TRUE(QDir(journal).removeRecursively());

    // Reloaded because the other thread changed only its own copy and the database.
    row = load_request(*db, row.id);
    const QString package = result_packages(verify_request(*db, row)).value(0);
    EXPECT_EQ(load_request(*db, row.id).status, STATUS_DESCARGADA);
    EXPECT_EQ(archived_count(), 3);
    // Counted by package and by service call: both stay at 1 over two verifications, so the three
    // CFDI came from the file on disk.
    EXPECT_EQ((*sim)->download_count(package), 1);
    EXPECT_EQ(received_count(QStringLiteral("PeticionDescargaMasivaTercerosEntrada")), 1);
}

// A month without CFDI: the SAT ends each request with state 5 / 5004. Asking for it again reuses those
// requests, so the same-criteria limit (5002) is never reached and nothing is shown as an error.
TEST_F(DownloadAnswersTest, EmptyMonthAskedThreeTimesIsOneFinishedRequestPerDirection) {
    // Only round 0 verifies. The later rounds must find the two requests already finished, so
    // whatever they show comes from reuse.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::vector<QuickDownloadItem> items =
            quick_download(*db, account.id, {2024, 3, 1}, {2024, 3, 31}, user_id);
        ASSERT_EQ(items.size(), 2u);
        // Statuses as they stand before the verification; in round 0 finished_since compares them
        // with the later ones to tell which requests ended in between.
        StatusSnapshot snapshot;
        for (const DownloadRequest& r : account_requests(*db, account.id)) snapshot[r.id] = r.status;
        for (const QuickDownloadItem& item : items) {
            EXPECT_EQ(item.created, round == 0);
            EXPECT_NE(status_class(item.snapshot.status), StatusClass::Failure)
                << item.snapshot.sat_message.toStdString();
            DownloadRequest row = load_request(*db, item.snapshot.id);
            if (round == 0) (void)verify_request(*db, row);
            row = load_request(*db, item.snapshot.id);
            EXPECT_EQ(row.status, STATUS_TERMINADA_SIN_PAQUETES);
            EXPECT_TRUE(row.sat_message.contains(QStringLiteral("no había CFDI"))) << row.sat_message.toStdString();
        }
        if (round == 0) {
            const auto finished = finished_since(snapshot, account_requests(*db, account.id));
            // Both directions ended, yet the text speaks of one request and reports the empty
            // month as a normal result.
            EXPECT_EQ(finished_downloads_text(finished).value_or(QString()),
                      QStringLiteral("El SAT terminó su solicitud; no había CFDI nuevos en el periodo."));
        }
    }
    // Three rounds of two directions would make six submissions; only the two of the first round
    // were sent.
    EXPECT_EQ(received_count(QStringLiteral("SolicitaDescarga")), 2);
    for (const satsim::Received& r : (*sim)->received()) EXPECT_NE(r.outcome, QStringLiteral("5002"));
    EXPECT_TRUE(pending(*db).empty());
}

// 404, 5006 and an answer without a state are the SAT's "not now": the request keeps its status and is
// verified again after growing pauses.
TEST_F(DownloadAnswersTest, TransientVerificationAnswersKeepTheRequestPendingWithPauses) {
    // The program and the simulator read the same fixed clock, so pauses of 1, 5 and 15 minutes
    // pass through Clock::advance and the test does not have to wait for them.
    Clock::set_fixed(QDateTime(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC));
    (*sim)->set_clock([] { return Clock::now_utc(); });
    add_issued(1);
    (*sim)->set_life({{3}, 1, {}});
    DownloadRequest row = submitted(5);
    // The third entry shows that a 5000 alone does not move the request on: without a state in the
    // answer, the verification has learned nothing about it.
    const QString codes[] = {QStringLiteral("404"), QStringLiteral("5006"), QStringLiteral("5000")};
    const std::chrono::minutes pauses[] = {1min, 5min, 15min};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(codes[i].toStdString());
        (*sim)->add_fault({QStringLiteral("verificacion"), QStringLiteral("code"), 0, codes[i], 1, {}});
        (void)verify_request(*db, row);
        const DownloadRequest stored = load_request(*db, row.id);
        EXPECT_EQ(stored.status, STATUS_SOLICITADA);
        EXPECT_TRUE(stored.sat_message.startsWith(
            QStringLiteral("El SAT no informó el estado de la solicitud (intento %1); se volverá a verificar")
                .arg(i + 1)))
            << stored.sat_message.toStdString();
        EXPECT_TRUE(pending(*db).empty());  // resting
        // Tries both sides of the pause: after the first answer the request still rests at 59 s
        // and is pending again at 61 s.
        Clock::advance(pauses[i] - 1s);
        EXPECT_TRUE(pending(*db).empty());
        Clock::advance(2s);
        ASSERT_EQ(pending(*db).size(), 1u);
    }
    (void)verify_request(*db, row);
    // The three faults are used up, so the same request now gets its state and its package. The
    // failed verifications have not cost it the download.
    EXPECT_EQ(load_request(*db, row.id).status, STATUS_DESCARGADA);
    EXPECT_EQ(archived_count(), 1);
    // Clock is static, so the fixed instant is replaced by a null QDateTime at the end; December
    // 2026 would otherwise stay in force for tests run later in the same process.
    Clock::set_fixed(QDateTime());
}

// Repeated calls after long timeouts: every attempt takes a token with at least 30 s left, so the fourth
// attempt, five minutes after the first token, authenticates again instead of failing.
TEST_F(DownloadAnswersTest, RepeatedCallTakesATokenThatHasNotExpired) {
    Clock::set_fixed(QDateTime(QDate(2026, 12, 1), QTime(12, 0), Qt::UTC));
    (*sim)->set_clock([] { return Clock::now_utc(); });
    // No CFDI were added for May, so the attempt that gets through ends the request in
    // STATUS_TERMINADA_SIN_PAQUETES.
    DownloadRequest row = submitted(5);
    // Time moves only here. Attempts start at 0 s, then at 5 + 90 = 95 s, 95 + 15 + 90 = 200 s and
    // 200 + 30 + 90 = 320 s. At 200 s a five-minute token has 100 s left and still serves; at 320
    // s it is 20 s past its end and has to be replaced.
    set_sleeper([this](std::chrono::milliseconds d) {
        sleeps.push_back(d);
        Clock::advance(d + 90s);  // each failed attempt had waited out a 90 s read timeout
    });
    (*sim)->add_fault({QStringLiteral("verificacion"), QStringLiteral("reset"), 0, {}, 3, {}});
    // Read after the submission, so only the tokens taken by the verification enter the
    // difference.
    const int auths = received_count(QStringLiteral("Autentica"));
    (void)verify_request(*db, row);
    EXPECT_EQ(load_request(*db, row.id).status, STATUS_TERMINADA_SIN_PAQUETES) << row.sat_message.toStdString();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{5s, 15s, 30s}));
    // One token serves the first three attempts and another the fourth. A count of 1 would mean
    // the last attempt reused the expired token; 4 would mean a new one for each attempt.
    EXPECT_EQ(received_count(QStringLiteral("Autentica")) - auths, 2);
    for (const satsim::Received& r : (*sim)->received()) EXPECT_FALSE(r.outcome.startsWith(QStringLiteral("fault:")));
    Clock::set_fixed(QDateTime());
}

// The scheduled command line's cycle starts while the window verifies the same request: it leaves the
// request alone, and the window's verification is the only one that downloads.
TEST_F(DownloadAnswersTest, CommandLineCycleDuringAWindowVerificationDownloadsNothing) {
    add_issued(3);
    (*sim)->set_life({{3}, 2, {}});
    // The 2 given to set_life makes the simulator split the three CFDI into two packages, whose
    // ids are the request's id followed by _01 and _02.
    DownloadRequest row = submitted(5);
    // Keeps the state from before any verification, to act further down as a caller whose copy is
    // out of date.
    const DownloadRequest stale = row;
    (*sim)->add_fault(descarga_fault("delay", 1, {}, 2500));

    // Plays the window, with a UnitOfWork of its own. The 2500 ms delay on the first download
    // keeps this verification busy while the command line starts.
    std::thread window([&] {
        UnitOfWork own;
        DownloadRequest copy = row;
        (void)verify_request(own, copy);
    });
    // The command line starts only once a download call has arrived, so the window's verification
    // is already under way.
    while (received_count(QStringLiteral("PeticionDescargaMasivaTercerosEntrada")) == 0)
        std::this_thread::sleep_for(5ms);
    // A real process and not another thread: the lock has to hold between programs that share no
    // memory.
    QProcess cli;
    cli.start(test::built_program(QStringLiteral("quillan")),
              {QStringLiteral("sat"), QStringLiteral("cycle"), QStringLiteral("--rfc"), account.rfc});
    ASSERT_TRUE(cli.waitForFinished(60000));
    // Finding the request taken is not an error: the cycle exits with 0 and reports that it
    // reviewed nothing.
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    const ordered_json counts = ordered_json::parse(cli.readAllStandardOutput().toStdString());
    EXPECT_EQ(counts["reviewed"], 0);
    window.join();

    ASSERT_EQ(load_request(*db, row.id).status, STATUS_DESCARGADA);
    // One verification call in total, the window's; a second would mean that the command line had
    // asked about the request too.
    EXPECT_EQ(received_count(QStringLiteral("VerificaSolicitudDescarga")), 1);
    const int calls = received_count(QString());
    // A verification started from a copy taken before the other run finished does not ask the SAT again.
    DownloadRequest copy = stale;
    // The stored status wins over the stale copy: the call reports itself skipped under "omitida"
    // and brings `copy` up to date.
    const ordered_json skipped = verify_request(*db, copy);
    EXPECT_EQ(skipped.value("omitida", false), true);
    EXPECT_EQ(copy.status, STATUS_DESCARGADA);
    EXPECT_EQ(received_count(QString()), calls);
    for (const QString& id :
         QStringList{row.sat_request_id + QStringLiteral("_01"), row.sat_request_id + QStringLiteral("_02")}) {
        EXPECT_EQ((*sim)->download_count(id), 1) << id.toStdString();
    }
    EXPECT_EQ(archived_count(), 3);
}

TEST_F(DownloadAnswersTest, RequestBeforeTheSatsLowerBoundIsRefusedBeforeSending) {
    // The bound is six years back to the day: on 1 December 2026 it is 1 December 2020.
    const QDate first = earliest_request_day();
    EXPECT_EQ(first, Clock::today().addYears(-6));
    const std::size_t rows = account_requests(*db, account.id).size();
    // The catch gives access to the message, which EXPECT_THROW would not compare. Reaching
    // ADD_FAILURE means the date was accepted.
    try {
        (void)quick_download(*db, account.id, first.addDays(-1), first.addDays(20), user_id);
        ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("El SAT solo entrega CFDI a partir del %1 (el ejercicio actual y los "
                                              "cinco anteriores). Elija una fecha inicial desde ese día.")
                                   .arg(first.toString(QStringLiteral("dd/MM/yyyy"))));
    }
    // The refusal comes before a row is created for either direction, so no request is left behind
    // for a later cycle to send.
    EXPECT_EQ(account_requests(*db, account.id).size(), rows);
    EXPECT_EQ(received_count(QString()), 0);
    // The bound itself is allowed. The row is created but not submitted, so it stays in
    // STATUS_NUEVA.
    const DownloadRequest row =
        create_request_row(*db, account.id, DIRECTION_EMITIDOS, first, first.addDays(20), user_id);
    EXPECT_EQ(row.status, STATUS_NUEVA);
}

}  // namespace
}  // namespace quillan::sat
