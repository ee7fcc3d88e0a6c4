// The SAT response journal, read back from the file: member order and the "at" form, payloads as JSON,
// ERROR_LOCAL with exactly "tipo" and "mensaje", whole lines under concurrent writers.
#include <gtest/gtest.h>

#include <QFile>
#include <thread>

#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "sat/journal.h"
#include "support/temp_env.h"

namespace quillan::sat {
namespace {

// Returns the journal as the raw bytes of its lines, without the newlines. Splitting text that
// ends in a newline leaves one empty piece at the end, which is dropped, so three finished lines
// count as 3. A file that cannot be opened gives an empty list, which the size checks then report.
QList<QByteArray> journal_lines() {
    QFile f(config::sat_journal_file());
    if (!f.open(QIODevice::ReadOnly)) return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

class JournalTest : public ::testing::Test {
protected:
    // The fixed clock is static state that would outlast the test, so it is reset here, also after
    // a failed assertion.
    ~JournalTest() override { Clock::set_fixed(QDateTime()); }
    test::TempEnv env_;
};

TEST_F(JournalTest, WritesOneLinePerAnswerInTheFixedForm) {
    // The 123 milliseconds must come out as six digits, .123000, while the whole second set
    // further down must come out with no fraction at all.
    Clock::set_fixed(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 123), Qt::UTC));
    ordered_json payload = {
        {"cod_estatus", "5000"}, {"mensaje", "Solicitud Aceptada — señal"}, {"paquetes", {"A_01", "A_02"}}};
    journal_sat_response(17, STAGE_VERIFICACION, payload);
    Clock::set_fixed(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 8), Qt::UTC));
    // The payload ends in a quote and a newline. Written unescaped, that newline would cut the
    // record in two and the count of 3 below would fail.
    journal_sat_response(17, stage_descarga_paquete(QStringLiteral("A_01")),
                         ordered_json{{"cod_estatus", "5000"}, {"paquete_b64", std::string(200000, 'Q') + "\"\n"}});
    journal_sat_response(18, STAGE_SOLICITUD, QVariantMap{{QStringLiteral("fecha"), QDate(2026, 1, 2)}});

    const QList<QByteArray> lines = journal_lines();
    ASSERT_EQ(lines.size(), 3);
    // Compares bytes, not parsed JSON, so member order, the space after each colon and comma, and
    // unescaped UTF-8 are all part of the format.
    EXPECT_EQ(lines[0],
              QByteArray("{\"at\": \"2026-03-04T05:06:07.123000Z\", \"request_id\": 17, \"stage\": \"VERIFICACION\", "
                         "\"payload\": {\"cod_estatus\": \"5000\", \"mensaje\": \"Solicitud Aceptada — señal\", "
                         "\"paquetes\": [\"A_01\", \"A_02\"]}}"));
    const ordered_json second = ordered_json::parse(lines[1].toStdString());
    EXPECT_EQ(second["at"], "2026-03-04T05:06:08Z");
    EXPECT_EQ(second["stage"], "DESCARGA_PAQUETE:A_01");
    EXPECT_EQ(second["payload"]["paquete_b64"], std::string(200000, 'Q') + "\"\n");
    EXPECT_EQ(lines[2], QByteArray("{\"at\": \"2026-03-04T05:06:08Z\", \"request_id\": 18, \"stage\": \"SOLICITUD\", "
                                   "\"payload\": {\"fecha\": \"2026-01-02\"}}"));
}

TEST_F(JournalTest, LocalErrorCarriesExactlyTypeAndMessage) {
    journal_sat_response(5, STAGE_ERROR_LOCAL,
                         local_error_payload(ReadTimeout(QStringLiteral("127.0.0.1 no respondió en 90 s."))));
    const ordered_json line = ordered_json::parse(journal_lines().value(0).toStdString());
    EXPECT_EQ(line["stage"], "ERROR_LOCAL");
    // Comparing the whole dumped text makes an extra member fail as well as a missing or reordered
    // one.
    EXPECT_EQ(dumps(line["payload"]), "{\"tipo\": \"ReadTimeout\", \"mensaje\": \"127.0.0.1 no respondió en 90 s.\"}");
}

TEST_F(JournalTest, ConcurrentWritersKeepEveryLineWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) {
                // Each thread repeats its own letter under its own number: thread 2 writes 5000
                // times 'c' with request_id 2. Text from another writer inside a line therefore
                // shows up as a wrong letter or a parse error.
                journal_sat_response(t, STAGE_VERIFICACION, ordered_json{{"texto", std::string(5000, char('a' + t))}});
            }
        });
    }
    for (auto& th : threads) th.join();
    const QList<QByteArray> lines = journal_lines();
    ASSERT_EQ(lines.size(), 200);
    for (const QByteArray& l : lines) {
        const ordered_json j = ordered_json::parse(l.toStdString());
        EXPECT_EQ(j["payload"]["texto"], std::string(5000, char('a' + j["request_id"].get<int>())));
    }
}

TEST_F(JournalTest, AFolderThatCannotBeWrittenFailsTheCaller) {
    // The data folder's place is taken by a file: the journal cannot be created.
    QDir().mkpath(config::base_dir());
    QFile blocker(config::data_dir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The failure has to reach the caller as FileError; an answer that was not journaled must not
    // pass silently.
    EXPECT_THROW(journal_sat_response(1, STAGE_SOLICITUD, ordered_json::object()), FileError);
}

}  // namespace
}  // namespace quillan::sat
