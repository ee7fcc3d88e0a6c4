/*
 * Covers taking over a SAT request id that was created elsewhere: first the normalising of the id,
 * then its registration as a row of download_requests. An unknown id gets a new row with an event
 * in the process log, a known one returns the existing row, and a refused one leaves no row. Each
 * AdoptTest runs with an administrator, one account and a fixed clock, so stored times can be
 * compared as exact text.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include "core/clock.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/adopt.h"
#include "sat/sat_ids.h"
#include "security/accounts.h"
#include "support/accounts_fixture.h"
#include "support/temp_env.h"

namespace quillan::sat {
namespace {

struct IdCase {
    QString value;
    QString label;
    QString expected;  // the id, or the error text
    bool ok;
};

TEST(NormalizeSatId, TrimsAndRefuses) {
    const QString allowed = QStringLiteral("Az09{}_.:-");
    // Filler plus the ten permitted special characters makes exactly MAX_SAT_ID_LENGTH, so this id
    // is the longest one accepted and a single further character must be refused.
    const QString long_ok = QString(MAX_SAT_ID_LENGTH - allowed.size(), QLatin1Char('a')) + allowed;
    const IdCase cases[] = {
        {QStringLiteral("  4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9\n"), QString(),
         QStringLiteral("4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9"), true},
        {long_ok, QString(), long_ok, true},
        {QStringLiteral("{ABC}_x.y:z-1"), QString(), QStringLiteral("{ABC}_x.y:z-1"), true},
        {QString(), QString(), QStringLiteral("ID SAT es obligatorio."), false},
        {QStringLiteral(" \t "), QStringLiteral("ID de paquete SAT"),
         QStringLiteral("ID de paquete SAT es obligatorio."), false},
        {long_ok + QLatin1Char('b'), QString(), QStringLiteral("ID SAT contiene caracteres no válidos."), false},
        {QStringLiteral("abc def"), QStringLiteral("ID de solicitud SAT"),
         QStringLiteral("ID de solicitud SAT contiene caracteres no válidos."), false},
        {QStringLiteral("año"), QString(), QStringLiteral("ID SAT contiene caracteres no válidos."), false},
        {QStringLiteral("x';DROP TABLE t;--"), QString(), QStringLiteral("ID SAT contiene caracteres no válidos."),
         false},
    };
    for (const IdCase& c : cases) {
        try {
            // A null label selects the call without the second argument, which tests the default
            // label "ID SAT" in the error texts.
            const QString id = c.label.isNull() ? _normalize_sat_id(c.value) : _normalize_sat_id(c.value, c.label);
            EXPECT_TRUE(c.ok) << c.value.toStdString();
            EXPECT_EQ(id, c.expected);
        } catch (const ValidationError& e) {
            // One handler serves both kinds of case: ok tells whether the exception was due, and
            // expected then holds the message instead of the id.
            EXPECT_FALSE(c.ok) << c.value.toStdString();
            EXPECT_EQ(e.message(), c.expected);
        }
    }
}

class AdoptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the folder must exist before the database opens, and the
        // administrator and the account supply the ids that the requests refer to.
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
        user_id = ensure_admin(*db).id;
        rfc_id = add_account(QStringLiteral("EKU9003173C9"));
        Clock::set_fixed(QDateTime(QDate(2026, 3, 2), QTime(15, 4, 5, 250), Qt::UTC));
    }
    // The fixed time is static state shared by the process, so it is replaced here and does not
    // carry over to later tests.
    void TearDown() override { Clock::set_fixed(QDateTime()); }

    std::int64_t add_account(const QString& rfc) {
        const std::int64_t id = test::insert_account(*db, rfc, QStringLiteral("Cuenta"));
        db->commit();
        return id;
    }
    std::int64_t rows() { return db->scalar_int("SELECT COUNT(*) FROM download_requests").value_or(-1); }

    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    std::int64_t user_id = 0;
    std::int64_t rfc_id = 0;
};

TEST_F(AdoptTest, NewIdIsRegisteredForRecovery) {
    const auto [row, created] =
        adopt_external_request(*db, rfc_id, QStringLiteral(" 4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9 "), user_id);
    EXPECT_TRUE(created);
    // The adoption commits its own work; the caller is not left with an open transaction.
    EXPECT_FALSE(db->in_transaction());
    const std::optional<DownloadRequest> stored = find_request(*db, row.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->rfc_id, rfc_id);
    EXPECT_EQ(stored->requested_by, user_id);
    EXPECT_EQ(stored->direction, QStringLiteral("RECUPERADA"));
    // A foreign id says nothing about its period, so both dates are stored empty, and the
    // direction is RECUPERADA when the caller gives none.
    EXPECT_EQ(stored->date_from, QString());
    EXPECT_EQ(stored->date_to, QString());
    EXPECT_EQ(stored->sat_request_id, QStringLiteral("4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9"));
    EXPECT_EQ(stored->status, QStringLiteral("RECUPERANDO"));
    EXPECT_EQ(stored->sat_message,
              QStringLiteral("Solicitud externa registrada. Se verificará automáticamente cada 180 segundos."));
    // The 250 milliseconds of the fixed clock are written with six decimals, as .250000.
    EXPECT_EQ(stored->created_at, QStringLiteral("2026-03-02 15:04:05.250000"));
    EXPECT_EQ(stored->updated_at, stored->created_at);

    const std::vector<ordered_json> events = recent(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], "SAT_RECUPERACION");
    EXPECT_EQ(events[0]["level"], "OK");
    EXPECT_EQ(events[0]["message"],
              "Solicitud externa 4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9 registrada para recuperación");
    EXPECT_EQ(events[0]["request_id"], row.id);
}

TEST_F(AdoptTest, KnownIdReturnsTheNewestRowAndWritesNothing) {
    const QString id = QStringLiteral("4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9");
    const auto [first, first_created] = adopt_external_request(*db, rfc_id, id, user_id, QStringLiteral("EMITIDOS"));
    ASSERT_TRUE(first_created);
    EXPECT_EQ(first.direction, QStringLiteral("EMITIDOS"));
    // An older copy of the same id, as a database brought from elsewhere may hold.
    db->exec(
        "INSERT INTO download_requests (rfc_id, requested_by, direction, date_from, date_to, sat_request_id, "
        "status, sat_message, created_at, updated_at) VALUES (?, ?, 'RECIBIDOS', '2024-01-01', '2024-01-31', ?, "
        "'DESCARGADA', '', '2024-02-01 00:00:00.000000', '2024-02-01 00:00:00.000000')",
        {rfc_id, user_id, id});
    // This row has the higher id but dates from 2024, while the first was created under the 2026
    // clock. The lookup below must return it, so the newest is decided by the row id and not by
    // created_at.
    const std::int64_t newest = db->last_insert_id();
    db->commit();
    const std::int64_t events_before = static_cast<std::int64_t>(recent(100).size());

    // The folder scan hands ids over upper-cased; the SAT wrote this one in lower case.
    const auto [again, again_created] = adopt_external_request(*db, rfc_id, id.toUpper(), user_id);
    // Finding the row proves that ids are compared without regard to case. Neither the row count
    // nor the number of events may change.
    EXPECT_FALSE(again_created);
    EXPECT_EQ(again.id, newest);
    EXPECT_EQ(again.status, QStringLiteral("DESCARGADA"));
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(static_cast<std::int64_t>(recent(100).size()), events_before);

    // Another account's request with the same id is not this account's.
    const std::int64_t other = add_account(QStringLiteral("XAXX010101000"));
    EXPECT_TRUE(adopt_external_request(*db, other, id, user_id).second);
    EXPECT_EQ(rows(), 3);
}

TEST_F(AdoptTest, RefusedIdWritesNothing) {
    // The last value consists of permitted characters, so its length alone is the reason to refuse
    // it.
    for (const QString& bad : {QString(), QStringLiteral("id con espacios"), QString(181, QLatin1Char('a'))}) {
        EXPECT_THROW((void)adopt_external_request(*db, rfc_id, bad, user_id), ValidationError) << bad.toStdString();
    }
    try {
        (void)adopt_external_request(*db, rfc_id, QStringLiteral("a'b"), user_id);
        FAIL();
    } catch (const ValidationError& e) {
        // The adoption passes its own label to the id check, hence the longer name instead of the
        // default "ID SAT".
        EXPECT_EQ(e.message(), QStringLiteral("ID de solicitud SAT contiene caracteres no válidos."));
    }
    EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace quillan::sat
