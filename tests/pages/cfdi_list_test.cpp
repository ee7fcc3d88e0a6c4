// The invoice listing over a real database: the peso total by the database and from the rows, the period
// and direction conditions, truncation with its separate count, the statuses of the rows shown, the summary.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/db.h"
#include "pages/cfdi_list.h"
#include "support/temp_env.h"

namespace quillan::pages {
namespace {

const QString OWNER = QStringLiteral("EKU9003173C9");
const QString OTHER = QStringLiteral("XAXX010101000");

// One row to store, described by the fields the listing filters, sorts or totals by. The defaults
// give a peso invoice of 100.00 issued by OWNER, so a test states only what makes its row special.
// Designated initializers must keep this field order.
struct Row {
    QString uuid;
    QString fecha = QStringLiteral("2025-05-01T10:00:00");
    SqlValue total = QStringLiteral("100.00");
    QString moneda = QStringLiteral("MXN");
    SqlValue tipo_cambio = QStringLiteral("1.000000");
    QString estado = QStringLiteral("LOCAL");
    QString rfc_emisor = OWNER;
    QString rfc_receptor = OTHER;
    QString rfc_owner = OWNER;
};

// Gives each test a fresh environment and its own UnitOfWork. Rows go in through add() without a
// commit, so the tests commit once after their last insert and then list.
class CfdiListTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.prepare_data_folder();
        db_ = std::make_unique<UnitOfWork>();
    }
    // tipo and nombre_emisor are arguments rather than Row fields because few tests vary them. The
    // eleven bound values must stay in the order of the placeholders, which skip the columns
    // written as literals.
    void add(const Row& r, const QString& tipo = QStringLiteral("I"), const QString& nombre_emisor = QString()) {
        db_->exec(
            "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, "
            "nombre_emisor, "
            "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
            "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
            "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
            "VALUES (?, ?, '', '', ?, ?, '4.0', ?, ?, ?, '', 0, 0, ?, ?, ?, '', '', '', 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, ?, '', '', '2025-01-01 00:00:00.000000')",
            {r.rfc_owner, r.uuid, r.fecha, tipo, r.rfc_emisor, nombre_emisor, r.rfc_receptor, r.total, r.moneda,
             r.tipo_cambio, r.estado});
    }
    // Keeps the order in which the listing returned its rows, so comparing the result checks the
    // sorting as well as the selection.
    QStringList uuids(const CfdiFilter& f) {
        QStringList out;
        for (const auto& row : list_cfdi(*db_, f).rows) out << row.uuid;
        return out;
    }
    // Starts from the filter's own defaults and sets just the RFC, so each test adds one condition
    // at a time to a known base.
    static CfdiFilter owner_filter() {
        CfdiFilter f;
        f.rfc_owner = OWNER;
        return f;
    }

    test::TempEnv env_;
    std::unique_ptr<UnitOfWork> db_;
};

// Computes one total in three ways: inside list_cfdi, by a query, and by adding up the rows in
// memory. The rows cover the conversion rules: USD at 17.5 turns 100.00 into 1,750.00, while a
// zero, negative or absent rate counts the amount one to one. XXX, an empty currency and " mxn "
// ignore their rates of 20, 5 and 3, so the currency is compared without regard to case or
// surrounding spaces.
TEST_F(CfdiListTest, PesoTotalByTheDatabaseAndFromTheRowsAgree) {
    const Row rows[] = {
        {.uuid = QStringLiteral("MXN")},
        {.uuid = QStringLiteral("USD"), .moneda = QStringLiteral("usd"), .tipo_cambio = QStringLiteral("17.500000")},
        {.uuid = QStringLiteral("ZERO-RATE"),
         .total = QStringLiteral("10.00"),
         .moneda = QStringLiteral("USD"),
         .tipo_cambio = QStringLiteral("0")},
        {.uuid = QStringLiteral("NEG-RATE"),
         .total = QStringLiteral("10.00"),
         .moneda = QStringLiteral("EUR"),
         .tipo_cambio = QStringLiteral("-1")},
        {.uuid = QStringLiteral("NO-RATE"),
         .total = QStringLiteral("2.00"),
         .moneda = QStringLiteral("USD"),
         .tipo_cambio = QString()},
        {.uuid = QStringLiteral("XXX"),
         .total = QStringLiteral("10.00"),
         .moneda = QStringLiteral("XXX"),
         .tipo_cambio = QStringLiteral("20.000000")},
        {.uuid = QStringLiteral("EMPTY"),
         .total = QStringLiteral("1.25"),
         .moneda = QString(),
         .tipo_cambio = QStringLiteral("5.000000")},
        {.uuid = QStringLiteral("SPACED"),
         .total = QStringLiteral("0.10"),
         .moneda = QStringLiteral(" mxn "),
         .tipo_cambio = QStringLiteral("3")},
        {.uuid = QStringLiteral("CANCELLED"),
         .total = QStringLiteral("5000.00"),
         .estado = QStringLiteral("CANCELADO")},
        {.uuid = QStringLiteral("FOREIGN-OWNER"),
         .total = QStringLiteral("999.00"),
         .rfc_emisor = OTHER,
         .rfc_receptor = OWNER,
         .rfc_owner = OTHER},
    };
    for (const Row& r : rows) add(r);
    db_->commit();

    const CfdiFilter f = owner_filter();
    const CfdiListing listing = list_cfdi(*db_, f);
    // Ten rows are stored and nine belong to OWNER. FOREIGN-OWNER names OWNER as receiver yet
    // stays out, because the archive is chosen by rfc_owner and not by the parties on the invoice.
    EXPECT_EQ(listing.count, 9);  // the cancelled one is listed and counted
    EXPECT_FALSE(listing.truncated);
    // 100 + 1,750 + 10 + 10 + 2 + 10 + 1.25 + 0.10
    EXPECT_EQ(listing.total_mxn.to_text(2), QStringLiteral("1883.35"));
    // The query has to apply the same currency and cancellation rules as the in-memory sum below;
    // changing one of them alone makes these two lines disagree.
    EXPECT_EQ(total_mxn(*db_, cfdi_list_query(*db_, f)).to_text(2), QStringLiteral("1883.35"));
    EXPECT_EQ(total_mxn(listing.rows).to_text(2), QStringLiteral("1883.35"));
}

// DEC24 and JAN25 lie one second apart on either side of a new year, so a period limit that is off
// by the smallest step moves a row into the wrong year. JAN26 has OWNER on neither side: it
// belongs to the archive and shows under Ambos, but must appear in neither Emitidos nor Recibidos.
TEST_F(CfdiListTest, PeriodAndDirectionConditionsOnTheFechaText) {
    const Row rows[] = {
        {.uuid = QStringLiteral("DEC24"), .fecha = QStringLiteral("2024-12-31T23:59:59")},
        {.uuid = QStringLiteral("JAN25"),
         .fecha = QStringLiteral("2025-01-01T00:00:00"),
         .rfc_emisor = OTHER,
         .rfc_receptor = OWNER},
        {.uuid = QStringLiteral("DEC25"), .fecha = QStringLiteral("2025-12-01T10:00:00")},
        {.uuid = QStringLiteral("JAN26"),
         .fecha = QStringLiteral("2026-01-01T00:00:00"),
         .rfc_emisor = OTHER,
         .rfc_receptor = OTHER},
    };
    for (const Row& r : rows) add(r);
    db_->commit();

    struct Case {
        Direction direction;
        // Zero means no condition: month 12 with year 0 selects December of every year, and 0 with
        // 0 leaves the period open.
        int year, month;
        QStringList expected;
    };
    // Expected lists run from newest to oldest, whatever the insertion order. The 2027 case checks
    // that a year without rows gives an empty list.
    const Case cases[] = {
        {Direction::Ambos, 2025, 0, {QStringLiteral("DEC25"), QStringLiteral("JAN25")}},
        {Direction::Ambos, 2025, 12, {QStringLiteral("DEC25")}},
        {Direction::Ambos, 0, 12, {QStringLiteral("DEC25"), QStringLiteral("DEC24")}},
        {Direction::Ambos, 0, 1, {QStringLiteral("JAN26"), QStringLiteral("JAN25")}},
        {Direction::Ambos, 2027, 0, {}},
        {Direction::Emitidos, 0, 0, {QStringLiteral("DEC25"), QStringLiteral("DEC24")}},
        {Direction::Recibidos, 0, 0, {QStringLiteral("JAN25")}},
    };
    for (const Case& c : cases) {
        CfdiFilter f = owner_filter();
        f.direction = c.direction;
        f.year = c.year;
        f.month = c.month;
        // The year and month are printed on failure, as the loop would not otherwise tell which
        // case broke.
        EXPECT_EQ(uuids(f), c.expected) << c.year << "-" << c.month;
    }
}

// Stores one row more than the listing shows, each a second later than the one before, so U0000 is
// the oldest and the one cut off. U1000 falls at 00:16:40 and must come first.
TEST_F(CfdiListTest, MoreMatchesThanShownAreCountedAndTotalledByTheDatabase) {
    for (int i = 0; i < MAX_SHOWN + 1; ++i) {
        Row r{.uuid = QStringLiteral("U%1").arg(i, 4, 10, QLatin1Char('0')),
              .fecha = QStringLiteral("2025-01-01T00:%1:%2")
                           .arg(i / 60, 2, 10, QLatin1Char('0'))
                           .arg(i % 60, 2, 10, QLatin1Char('0'))};
        // The row that is cut off is also the only one in dollars. Its 1,750.00 can reach the
        // total only if the total covers all matches and not just the rows shown.
        if (i == 0) {
            r.moneda = QStringLiteral("USD");
            r.tipo_cambio = QStringLiteral("17.500000");
        }
        // This row is among those shown, so it checks that a cancelled invoice still takes a place
        // in the list and in the count while adding nothing to the total.
        if (i == 1) r.estado = QStringLiteral("CANCELADO");
        add(r);
    }
    // One status for a shown row (the newest) and one for the row left out (the oldest).
    for (const char* uuid : {"U1000", "U0000"}) {
        // INSERT ... SELECT takes the id and owner from the stored invoice, so the status row
        // points at the right CFDI without the test having kept its id.
        db_->exec(
            "INSERT INTO cfdi_sat_status (cfdi_id, rfc_owner, uuid, codigo_estatus, estado, previous_estado, "
            "es_cancelable, estatus_cancelacion, validacion_efos, checked_at, last_error, "
            "consecutive_failures) "
            "SELECT id, rfc_owner, uuid, '', 'Vigente', '', 'Cancelable sin aceptación', '', '', "
            "'2025-02-01 10:00:00.000000', '', 0 FROM cfdi WHERE uuid = ?",
            {QString::fromLatin1(uuid)});
    }
    db_->commit();

    const CfdiFilter f = owner_filter();
    const CfdiListing listing = list_cfdi(*db_, f);
    EXPECT_TRUE(listing.truncated);
    EXPECT_EQ(listing.rows.size(), static_cast<std::size_t>(MAX_SHOWN));
    EXPECT_EQ(listing.rows.front().uuid, QStringLiteral("U1000"));
    EXPECT_EQ(listing.count, MAX_SHOWN + 1);
    // 999 rows of 100.00, one of 1,750.00; the cancelled one left out.
    EXPECT_EQ(listing.total_mxn.to_text(2), QStringLiteral("101650.00"));
    // Two statuses are stored but one comes back, because statuses are loaded for the rows shown
    // only. The size is asserted first since the next line dereferences begin().
    ASSERT_EQ(listing.statuses.size(), 1u);
    EXPECT_EQ(listing.statuses.begin()->second.es_cancelable, QStringLiteral("Cancelable sin aceptación"));
    // With truncation the summary gives both figures, the shown and the full count, and says that
    // the export is not cut.
    EXPECT_EQ(cfdi_summary(f, listing),
              QStringLiteral("Todos los periodos   ·   1,001 CFDI (se muestran los primeros 1,000 de 1,001; "
                             "Exportar incluye todos)   ·   Total vigente en MXN: $101,650.00"));
}

// However the listing finds its rows (the archive's kept totals without a text; with one, the trigram
// index, the newest rows of the other filters, the whole table in one or several parts, or the RFC's own
// index), it shows, counts and totals exactly what the plain query over every row gives.
TEST_F(CfdiListTest, EveryWayOfListingGivesWhatTheQueryOverEveryRowGives) {
    const QString currencies[] = {QStringLiteral("MXN"), QStringLiteral("USD"), QString(), QStringLiteral("XXX")};
    const QString types[] = {QStringLiteral("I"), QStringLiteral("E"), QStringLiteral("P")};
    // The 1,500 rows exceed MAX_SHOWN, so the wide filters are truncated and the narrow ones are
    // not. Properties follow different remainders of i, which mixes them: every fifth row is
    // received, every 23rd cancelled. The date parts repeat together after 420 rows, so U0000 and
    // U0420 share one fecha and the order among equal dates is compared too.
    for (int i = 0; i < 1500; ++i) {
        Row r{.uuid = QStringLiteral("U%1").arg(i, 4, 10, QLatin1Char('0')),
              .fecha = QStringLiteral("%1-%2-%3T10:%4:00")
                           .arg(2023 + i % 3)
                           .arg(1 + i % 12, 2, 10, QLatin1Char('0'))
                           .arg(1 + i % 28, 2, 10, QLatin1Char('0'))
                           .arg(i % 60, 2, 10, QLatin1Char('0')),
              .total = QStringLiteral("%1.%2").arg(10 + i % 97).arg(i % 100, 2, 10, QLatin1Char('0')),
              .moneda = currencies[i % 4],
              .tipo_cambio = i % 4 == 1 ? QStringLiteral("17.25") : QStringLiteral("1"),
              .estado = i % 23 == 0 ? QStringLiteral("CANCELADO") : QStringLiteral("LOCAL"),
              .rfc_emisor = i % 5 == 0 ? OTHER : OWNER,
              .rfc_receptor = i % 5 == 0 ? OWNER : OTHER};
        // The seventh rule wins over the eleventh, so row 77 is an "E" and not a "P". The rare
        // name falls on rows 7, 307, 607, 907 and 1207, five matches for the case with few
        // candidates.
        add(r, types[i % 7 == 0 ? 1 : (i % 11 == 0 ? 2 : 0)],
            i % 300 == 7 ? QStringLiteral("Rara Distribuidora") : QStringLiteral("Comercial Sur"));
    }
    // Another RFC's few rows (the RFC's own index serves them).
    for (int i = 0; i < 20; ++i) {
        // These share words and dates with each other but not the owner; if a search forgot the
        // RFC, they would turn up in OWNER's results.
        add({.uuid = QStringLiteral("O%1").arg(i), .rfc_owner = OTHER}, QStringLiteral("I"),
            QStringLiteral("Comercial"));
    }
    db_->commit();

    using Set = std::function<void(CfdiFilter&, SearchLimits&)>;
    // Lowers the candidate cap to 10, far below the number of rows carrying these words, so the
    // search has to give up on the candidate list and use another way. The text pointer is
    // captured by value, which is fine for string literals.
    const auto common = [](const char* text) {
        return [text](CfdiFilter& f, SearchLimits& l) {
            f.text = QString::fromUtf8(text);
            l.candidates_cap = 10;
        };
    };
    // The name is printed when a check fails. "u1" has two characters, and a trigram index needs
    // three. "U_2" occurs literally in no stored text, so its rows, such as U0200, are found only
    // if the underscore matches any one character, as in SQL LIKE.
    const std::pair<const char*, Set> cases[] = {
        {"every row", [](CfdiFilter&, SearchLimits&) {}},
        {"one year", [](CfdiFilter& f, SearchLimits&) { f.year = 2024; }},
        {"year and month",
         [](CfdiFilter& f, SearchLimits&) {
             f.year = 2025;
             f.month = 3;
         }},
        {"a month of every year", [](CfdiFilter& f, SearchLimits&) { f.month = 3; }},
        {"received credit notes",
         [](CfdiFilter& f, SearchLimits&) {
             // Received rows are multiples of 5 and "E" rows multiples of 7, so the two conditions
             // together leave the multiples of 35: 43 rows.
             f.direction = Direction::Recibidos;
             f.tipo = QStringLiteral("E");
         }},
        {"issued", [](CfdiFilter& f, SearchLimits&) { f.direction = Direction::Emitidos; }},
        {"few candidates", [](CfdiFilter& f, SearchLimits&) { f.text = QStringLiteral("rara dist"); }},
        {"common, in the window", common("comercial")},
        {"common, past the window",
         [&](CfdiFilter& f, SearchLimits& l) {
             common("Comercial")(f, l);
             // Fifty rows cannot fill a list of 1,000, so the search has to go on beyond the
             // window.
             l.window = 50;
         }},
        {"common, one year",
         [&](CfdiFilter& f, SearchLimits& l) {
             common("Sur")(f, l);
             f.year = 2024;
         }},
        {"common, in parts",
         [&](CfdiFilter& f, SearchLimits& l) {
             common("Comercial")(f, l);
             // Lowered to 1 so that this small table already counts as large enough to be read in
             // parts.
             l.split_rows = 1;
         }},
        {"too short for the index", [](CfdiFilter& f, SearchLimits&) { f.text = QStringLiteral("u1"); }},
        {"wildcard", [](CfdiFilter& f, SearchLimits&) { f.text = QStringLiteral("U_2"); }},
        {"the other RFC's own rows",
         [&](CfdiFilter& f, SearchLimits& l) {
             common("Comercial")(f, l);
             f.rfc_owner = OTHER;
         }},
    };
    for (const auto& [name, set] : cases) {
        // Filter and limits are built anew for each case, so a lowered limit does not carry over
        // to the next one.
        CfdiFilter f = owner_filter();
        SearchLimits limits;
        set(f, limits);
        const std::vector<reports::CfdiRow> every = cfdi_list_query(*db_, f).all();
        const CfdiListing listing = list_cfdi(*db_, f, limits);
        QStringList expected;
        // The reference query returns all matches, so it is cut here at the number the listing
        // shows; count and total below use the uncut result.
        for (std::size_t i = 0; i < every.size() && i < static_cast<std::size_t>(MAX_SHOWN); ++i) {
            expected << every[i].uuid;
        }
        QStringList shown;
        for (const auto& row : listing.rows) shown << row.uuid;
        // A case that matched nothing would pass all the comparisons below without testing
        // anything, so it fails here.
        EXPECT_FALSE(every.empty()) << name;
        EXPECT_EQ(shown, expected) << name;
        EXPECT_EQ(listing.count, static_cast<std::int64_t>(every.size())) << name;
        EXPECT_EQ(listing.truncated, every.size() > static_cast<std::size_t>(MAX_SHOWN)) << name;
        EXPECT_EQ(listing.total_mxn.to_text(2), total_mxn(every).to_text(2)) << name;
    }
}

// Covers the four combinations of year and month, where 0 leaves that part out of the label, and
// the separators: none up to 999, then one before each group of three digits.
TEST(CfdiListTexts, PeriodLabelsAndCounts) {
    EXPECT_EQ(period_label(2025, 3), QStringLiteral("Marzo 2025"));
    EXPECT_EQ(period_label(0, 12), QStringLiteral("Diciembre"));
    EXPECT_EQ(period_label(2018, 0), QStringLiteral("2018"));
    EXPECT_EQ(period_label(0, 0), QStringLiteral("Todos los periodos"));
    EXPECT_EQ(grouped_count(0), QStringLiteral("0"));
    EXPECT_EQ(grouped_count(999), QStringLiteral("999"));
    EXPECT_EQ(grouped_count(1234567), QStringLiteral("1,234,567"));
}

}  // namespace
}  // namespace quillan::pages
