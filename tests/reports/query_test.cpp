/*
 * Checks how stored CFDI are filtered, ordered and read back. Each test inserts rows, setting only
 * the columns it cares about, and then looks at the UUIDs or values that come out. Both ways in
 * are used: filtered_cfdi returns the rows at once, while query_cfdi gives a query that can be
 * narrowed, counted and sliced before its rows are fetched. The last tests turn from selection to
 * the values themselves, above all the scale at which amounts are read.
 */
#include <gtest/gtest.h>

#include "report_fixtures.h"
#include "reports/cfdi_query.h"
#include "reports/local_reports.h"

namespace quillan::reports {
namespace {

using test::insert_cfdi;

class CfdiQueryTest : public test::ReportDbTest {
protected:
    // Keeps the order of the rows, so comparing the result with a list checks the sorting along
    // with the selection.
    QStringList uuids(const std::vector<CfdiRow>& rows) {
        QStringList out;
        for (const CfdiRow& r : rows) out << r.uuid;
        return out;
    }
};

TEST_F(CfdiQueryTest, DateRangeIncludesBothWholeDays) {
    struct Case {
        const char* fecha;
        bool inside;
    };
    // Apart from one date in the middle, the cases sit one second inside and outside both ends of
    // January.
    const Case cases[] = {
        {"2024-12-31T23:59:59", false}, {"2025-01-01T00:00:00", true},  {"2025-01-15T08:30:00", true},
        {"2025-01-31T23:59:59", true},  {"2025-02-01T00:00:00", false},
    };
    QStringList expected;
    for (const Case& c : cases) {
        QString uuid = QStringLiteral("U-") + QString::fromLatin1(c.fecha);
        insert_cfdi(db(), {{"uuid", uuid}, {"fecha", QString::fromLatin1(c.fecha)}});
        // Prepending gives the expected order only because the cases are listed from oldest to
        // newest.
        if (c.inside) expected.prepend(uuid);  // newest first
    }
    // The end is a date without a time, yet 2025-01-31T23:59:59 has to match. As text that value
    // sorts after "2025-01-31", so a plain comparison with the given end would lose the whole last
    // day.
    auto rows = filtered_cfdi(db(), QString(), QStringLiteral("2025-01-01"), QStringLiteral("2025-01-31"));
    EXPECT_EQ(uuids(rows), expected);
}

TEST_F(CfdiQueryTest, TextSearchIsABoundLikeOverSevenColumns) {
    insert_cfdi(db(), {{"uuid", QStringLiteral("A1")}, {"nombre_emisor", QStringLiteral("ABC Comercial")}});
    insert_cfdi(db(), {{"uuid", QStringLiteral("A2")}, {"nombre_receptor", QStringLiteral("AXC Servicios")}});
    insert_cfdi(db(), {{"uuid", QStringLiteral("A3")}, {"folio", QStringLiteral("F-100")}});
    insert_cfdi(db(), {{"uuid", QStringLiteral("A4")}, {"serie", QStringLiteral("ñandú")}});
    insert_cfdi(db(), {{"uuid", QStringLiteral("A5")}, {"nombre_emisor", QStringLiteral("O'Brien 50% off")}});

    struct Case {
        QString text;
        QStringList expected;  // sorted
    };
    // The search matches anywhere in a column and keeps the wildcards of LIKE. "a_c" finds both
    // "ABC" and "AXC", "f-1" finds the folio F-100, and "50%off" finds "50% off" because "%" also
    // stands for the blank. Quotes in the text are matched as characters and do not end the SQL
    // string.
    const Case cases[] = {
        {QStringLiteral("abc"), {QStringLiteral("A1")}},
        {QStringLiteral("a_c"), {QStringLiteral("A1"), QStringLiteral("A2")}},  // "_" is one character
        {QStringLiteral("f-1"), {QStringLiteral("A3")}},
        {QStringLiteral("a4"), {QStringLiteral("A4")}},  // uuid, any ASCII case
        {QStringLiteral("ÑANDÚ"), {}},                   // only ASCII letters fold
        {QStringLiteral("ñandú"), {QStringLiteral("A4")}},
        {QStringLiteral("' OR 1=1 --"), {}},  // stays a value
        {QStringLiteral("O'Brien"), {QStringLiteral("A5")}},
        {QStringLiteral("50%off"), {QStringLiteral("A5")}},  // "%" is a wildcard too
    };
    for (const Case& c : cases) {
        QStringList found = uuids(filtered_cfdi(db(), {}, {}, {}, {}, c.text));
        // The rows share the default date, so their order is not under test here. Sorting makes
        // the comparison independent of it.
        found.sort();
        EXPECT_EQ(found, c.expected) << c.text.toStdString();
    }
}

TEST_F(CfdiQueryTest, OwnerAndTipoFiltersAndNewestFirst) {
    // Stored as oldest, newest, middle, so neither the order of insertion nor its reverse gives
    // the expected result.
    insert_cfdi(db(), {{"uuid", QStringLiteral("OLD")}, {"fecha", QStringLiteral("2025-01-02T00:00:00")}});
    insert_cfdi(db(), {{"uuid", QStringLiteral("NEW")}, {"fecha", QStringLiteral("2025-03-02T00:00:00")}});
    insert_cfdi(db(), {{"uuid", QStringLiteral("MID")},
                       {"fecha", QStringLiteral("2025-02-02T00:00:00")},
                       {"tipo", QStringLiteral("E")}});
    insert_cfdi(db(), {{"uuid", QStringLiteral("OTHER")}, {"rfc_owner", QStringLiteral("BBB010101BBB")}});

    EXPECT_EQ(uuids(filtered_cfdi(db(), QStringLiteral("AAA010101AAA"))),
              (QStringList{QStringLiteral("NEW"), QStringLiteral("MID"), QStringLiteral("OLD")}));
    EXPECT_EQ(uuids(filtered_cfdi(db(), QStringLiteral("AAA010101AAA"), {}, {}, QStringLiteral("E"))),
              QStringList{QStringLiteral("MID")});
    // Without an owner the fourth row, that of BBB010101BBB, is included: 3 + 1 = 4.
    EXPECT_EQ(filtered_cfdi(db()).size(), 4u);
}

TEST_F(CfdiQueryTest, QueryCanBeNarrowedCountedAndSliced) {
    for (int day = 1; day <= 5; ++day) {
        insert_cfdi(db(), {{"uuid", QStringLiteral("D%1").arg(day)},
                           {"fecha", QStringLiteral("2025-01-0%1T00:00:00").arg(day)},
                           {"total", QString::number(day * 100)}});
    }
    CfdiQuery q = query_cfdi(db(), QStringLiteral("AAA010101AAA"));
    EXPECT_EQ(q.count(), 5);
    // The first argument is the number of rows and the second how many to skip. From D5, D4, D3,
    // D2, D1, skipping one and taking two gives D4 and D3.
    EXPECT_EQ(uuids(q.fetch(2, 1)), (QStringList{QStringLiteral("D4"), QStringLiteral("D3")}));
    // Narrows q itself, so the later calls see the condition as well. The totals run from 100 to
    // 500, and 300 and above leaves D3, D4 and D5.
    q.where("cfdi.total >= ?", {Decimal(300)});
    EXPECT_EQ(q.count(), 3);
    EXPECT_EQ(uuids(q.all()), (QStringList{QStringLiteral("D5"), QStringLiteral("D4"), QStringLiteral("D3")}));
}

TEST_F(CfdiQueryTest, RowsCarryEveryColumnAtItsScale) {
    insert_cfdi(db(), {{"uuid", QStringLiteral("X")},
                       {"subtotal", QStringLiteral("1000.5")},
                       {"tipo_cambio", QStringLiteral("17.1234567")},
                       {"tiene_nomina", QStringLiteral("1")},
                       {"nombre_emisor", QStringLiteral("Ñoño & Cía")}});
    auto rows = filtered_cfdi(db());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].subtotal.to_text(2), QStringLiteral("1000.50"));
    // The exchange rate is held at six decimals, so the seventh digit of 17.1234567 rounds it up
    // to 17.123457.
    EXPECT_EQ(rows[0].tipo_cambio.to_text(), QStringLiteral("17.123457"));
    EXPECT_EQ(rows[0].tiene_nomina, 1);
    EXPECT_EQ(rows[0].nombre_emisor, QStringLiteral("Ñoño & Cía"));
    // Not set by this test: the value is the helper's default, read back with its microseconds.
    EXPECT_EQ(rows[0].imported_at, QStringLiteral("2025-02-01 10:00:00.000000"));
}

TEST_F(CfdiQueryTest, AmountsReadBackExactlyAtTheirScale) {
    struct Case {
        const char* stored;
        const char* expected;
    };
    // Covers padding, a negative amount, exponent notation and a large value that must keep its
    // cents. The tie 0.125 goes to 0.12 and not to 0.13. Empty text and text that is not a number
    // read as zero instead of failing.
    const Case cases[] = {
        {"1000", "1000.00"},
        {"1000.5", "1000.50"},
        {"-0.25", "-0.25"},
        {"0", "0.00"},
        {"1e3", "1000.00"},
        {"0.125", "0.12"},
        {"1234567890123.45", "1234567890123.45"},
        {"", "0.00"},
        {"abc", "0.00"},
    };
    for (const Case& c : cases) {
        const QString stored = QString::fromLatin1(c.stored);
        // The stored text doubles as the UUID, which is how the rows of a case are found again
        // below. The texts must therefore differ from one another, and the empty one counts as a
        // UUID too.
        auto id = insert_cfdi(db(), {{"uuid", stored}, {"total", stored}});
        test::insert_concept(db(), id, {{"importe", stored}});
    }
    const auto rows = filtered_cfdi(db());
    const ReportTable details = concepts(db(), rows);
    for (const Case& c : cases) {
        const QString stored = QString::fromLatin1(c.stored);
        // The result of parse is dereferenced without a check, so each expected text in the table
        // has to be a valid number.
        const Decimal expected = *Decimal::parse(QString::fromLatin1(c.expected));
        for (const CfdiRow& r : rows) {
            if (r.uuid == stored) {
                EXPECT_EQ(r.total.to_text(2), QString::fromLatin1(c.expected)) << c.stored;
            }
        }
        // Floating-point report cells hold the nearest double of the same decimal.
        for (const ReportRow& row : details.data) {
            if (cell_text(row[0]) == stored) {
                // Position 9 is the concept's importe. It is compared with the double of the
                // rounded decimal, so 0.125 is expected here as 0.12 too.
                EXPECT_EQ(std::get<double>(row[9]), expected.to_double()) << c.stored;
            }
        }
    }
}

}  // namespace
}  // namespace quillan::reports
