// The home dashboard's figures over a real database: which CFDI count as income, expense and in the month,
// the twelve chart months, the chart's scale, the pie, the newest CFDI and the attention items.
#include "pages/home.h"

#include "archive_fixture.h"
#include "core/display.h"

namespace quillan::pages {
namespace {

using namespace test_archive;

// Adds to the archive fixture what the download-request test needs: a user, an account for OWNER
// and requests that belong to both. Tests that deal with CFDI alone do not call it, so no account
// row is added for them here.
class HomeTest : public ArchiveTest {
protected:
    // Inserts one request with the given status and returns its row id. A hidden request keeps its
    // row and status unchanged; it is marked by a second row in sat_hidden_requests, so a count
    // leaves it out only if it consults that table.
    std::int64_t add_request(const QString& status, bool hidden) {
        // Zero means the parent rows do not exist yet. The first call creates them and later calls
        // reuse them, so the requests of one test all hang from the same account.
        if (account_ == 0) {
            db_->exec(
                "INSERT INTO users (username, password_hash, full_name, role, active, created_at) "
                "VALUES ('admin', 'x', 'Admin', 'admin', 1, '2025-01-01 00:00:00.000000')");
            // Read before the account insert below, which replaces the last id.
            user_ = db_->last_insert_id();
            db_->exec(
                "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, "
                "created_at) VALUES (?, 'Empresa', '', '', '', 1, '2025-01-01 00:00:00.000000')",
                {OWNER});
            account_ = db_->last_insert_id();
        }
        db_->exec(
            "INSERT INTO download_requests (rfc_id, requested_by, direction, date_from, date_to, "
            "sat_request_id, status, sat_message, created_at, updated_at) VALUES (?, ?, 'emitidos', "
            "'2025-01-01', '2025-01-31', 'id', ?, '', '2025-01-01 00:00:00.000000', "
            "'2025-01-01 00:00:00.000000')",
            {account_, user_, status});
        // Taken before the optional insert below, or the returned id could be that of the hidden
        // mark.
        const std::int64_t id = db_->last_insert_id();
        if (hidden) {
            db_->exec(
                "INSERT INTO sat_hidden_requests (request_id, hidden_at, reason) "
                "VALUES (?, '2025-01-02 00:00:00.000000', 'usuario')",
                {id});
        }
        return id;
    }
    std::int64_t account_ = 0;
    std::int64_t user_ = 0;
};

// Completes a bare day with a fixed time, so at("2025-03-10") is 2025-03-10T10:00:00.
QString at(const char* day) { return QString::fromLatin1(day) + QStringLiteral("T10:00:00"); }

// Every CFDI is added first and one summary for March 2025 is checked against them all, so each
// figure also shows what it leaves out.
TEST_F(HomeTest, OnlyNonCancelledInvoicesCountAsIncomeOrExpenseWhileTheMonthCountTakesEveryCfdi) {
    const QString march = at("2025-03-10");
    // Amounts are added up in pesos: 100.00 at 17 gives 1,700.00, and with the 50.25 of SELF the
    // income is 1,750.25.
    add({.uuid = QStringLiteral("USD"),
         .fecha = march,
         .total = QStringLiteral("100.00"),
         .moneda = QStringLiteral("USD"),
         .tipo_cambio = QStringLiteral("17.000000")});
    // The owner is on both sides, so 50.25 goes into income and into expense. For that to happen
    // in March, the lower-case RFC has to match OWNER and the day/month/year date has to be
    // understood.
    add({.uuid = QStringLiteral("SELF"),
         .fecha = QStringLiteral("15/03/2025 09:00"),
         .total = QStringLiteral("50.25"),
         .rfc_receptor = OWNER.toLower()});
    add({.uuid = QStringLiteral("BOUGHT"),
         .fecha = march,
         .total = QStringLiteral("200.00"),
         .rfc_emisor = OTHER,
         .rfc_receptor = OWNER});
    // These types add to the month count and get pie slices of their own, but their amounts go
    // into neither income nor expense.
    for (const char* tipo : {"E", "P", "N"})
        add({.uuid = QString::fromLatin1(tipo), .tipo = QString::fromLatin1(tipo), .fecha = march});
    add({.uuid = QStringLiteral("CANCELLED"), .fecha = march, .estado = QStringLiteral("CANCELADO")});
    // The chart ends in March 2025 and so begins in April 2024. This CFDI falls on its first day
    // and the next one on the day before, just outside.
    add({.uuid = QStringLiteral("APRIL"), .fecha = at("2024-04-01"), .total = QStringLiteral("10.00")});
    add({.uuid = QStringLiteral("TOO-OLD"), .fecha = at("2024-03-31"), .total = QStringLiteral("99.00")});
    // Neither this text nor the blank date below gives a month, yet both CFDI still count in the
    // archive total and in the pie.
    add({.uuid = QStringLiteral("UNDATED"), .fecha = QStringLiteral("sin fecha")});
    add({.uuid = QStringLiteral("EMPTY"), .tipo = QStringLiteral("X"), .fecha = QString()});
    add({.uuid = QStringLiteral("OTHER-RFC"), .fecha = march, .rfc_owner = OTHER});

    const HomeSummary s = home_summary(*db_, OWNER, 2025, 3);
    EXPECT_EQ(s.label, QStringLiteral("Marzo 2025"));
    EXPECT_EQ(money(s.income), QStringLiteral("$1,750.25"));  // USD 100 at 17.00 and the self-issued one
    EXPECT_EQ(money(s.expense), QStringLiteral("$250.25"));   // bought and the self-issued one
    EXPECT_EQ(s.month_count, 7);                              // every type and status dated in March
    // Twelve CFDI were added; the one filed under another owner is not counted.
    EXPECT_EQ(s.archive_total, 11);

    ASSERT_EQ(s.series.size(), 12u);
    EXPECT_EQ(s.series.front().year, 2024);
    EXPECT_EQ(s.series.front().month, 4);
    EXPECT_EQ(money(s.series.front().income), QStringLiteral("$10.00"));
    EXPECT_EQ(money(s.series.back().income), QStringLiteral("$1,750.25"));
    EXPECT_EQ(money(s.series.back().expense), QStringLiteral("$250.25"));
    Decimal others;
    // The ten months between both ends have to be empty, which shows that an old or undated CFDI
    // is dropped from the chart and not moved into another month.
    for (std::size_t i = 1; i + 1 < s.series.size(); ++i) others += s.series[i].income + s.series[i].expense;
    EXPECT_TRUE(others.is_zero());

    QStringList pie;
    for (const TypeSlice& slice : s.pie) pie << slice.label;
    // The pie covers the whole archive whatever the date or status: the seven are USD, SELF,
    // BOUGHT, CANCELLED, APRIL, TOO-OLD and UNDATED. Type X has no slice of its own and goes to
    // Otros.
    EXPECT_EQ(pie, (QStringList{QStringLiteral("Ingreso · 7"), QStringLiteral("Egreso · 1"), QStringLiteral("Pago · 1"),
                                QStringLiteral("Nómina · 1"), QStringLiteral("Otros · 1")}));

    ASSERT_EQ(s.recent.size(), static_cast<std::size_t>(RECENT_SHOWN));
    EXPECT_EQ(s.recent[0].fecha, QStringLiteral("sin fecha"));  // the greatest fecha text comes first
    // The order follows the stored text, not the day: SELF is dated 15 March, but its text begins
    // with 1 and sorts below those that begin with 2025.
    EXPECT_EQ(s.recent[1].fecha, QStringLiteral("2025-03-10 10:00"));
}

TEST_F(HomeTest, TheRecentTableNamesTheCounterpartyAndAnEmptyArchiveHasOneSlice) {
    // With no CFDI the pie still gets a slice, and its count is 1 and not 0, so the slices do not
    // add up to zero.
    const HomeSummary empty = home_summary(*db_, OWNER, 2025, 1);
    ASSERT_EQ(empty.pie.size(), 1u);
    EXPECT_EQ(empty.pie[0].label, QStringLiteral("Sin CFDI"));
    EXPECT_EQ(empty.pie[0].count, 1);
    EXPECT_TRUE(empty.recent.empty());
    EXPECT_EQ(home_summary(*db_, QString(), 2025, 1).archive_total, 0);

    add({.uuid = QStringLiteral("SOLD"), .fecha = at("2025-01-02"), .nombre_receptor = QStringLiteral("Cliente")});
    add({.uuid = QStringLiteral("BOUGHT"),
         .fecha = at("2025-01-03"),
         .rfc_emisor = OTHER,
         .nombre_emisor = QStringLiteral("Proveedor"),
         .rfc_receptor = OWNER});
    // BOUGHT is a day newer and comes first. Each row shows the side that is not the owner: the
    // emitter of what was bought, the receiver of what was sold.
    const HomeSummary s = home_summary(*db_, OWNER, 2025, 1);
    ASSERT_EQ(s.recent.size(), 2u);
    EXPECT_EQ(s.recent[0].rfc, OTHER);
    EXPECT_EQ(s.recent[0].nombre, QStringLiteral("Proveedor"));
    EXPECT_EQ(s.recent[1].rfc, OTHER);
    EXPECT_EQ(s.recent[1].nombre, QStringLiteral("Cliente"));
}

// January is the month where the chart lies almost wholly in the year before, so the start has to
// step back in the year as well as in the month.
TEST_F(HomeTest, JanuaryChartsFromTheFebruaryBefore) {
    const HomeSummary s = home_summary(*db_, OWNER, 2025, 1);
    EXPECT_EQ(chart_title(s.series), QStringLiteral("Ingresos vs Egresos · Feb 2024 a Ene 2025"));
    EXPECT_EQ(month_axis_label(s.series.front().year, s.series.front().month), QStringLiteral("Feb 24"));
    EXPECT_EQ(month_axis_label(s.series.back().year, s.series.back().month), QStringLiteral("Ene 25"));
}

// The axis ends 15 % above the highest amount, after scaling: 2,500,000 becomes 2.5 with unit M
// and an axis up to 2.875. 9,999 is still shown unscaled, and a peak of zero is treated as 1 so
// that the axis keeps some height.
TEST(HomeChartScale, MillionsThousandsAndNoIncome) {
    struct Case {
        const char* peak;
        QString unit;
        double axis_max;
        QString label;  // of the scaled peak
    };
    const Case cases[] = {
        {"2500000.00", QStringLiteral("M"), 2.5 * 1.15, QStringLiteral("$2.5M")},
        {"50000.00", QStringLiteral("k"), 50 * 1.15, QStringLiteral("$50k")},
        {"15000000.00", QStringLiteral("M"), 15 * 1.15, QStringLiteral("$15M")},
        {"9999.00", QString(), 9999 * 1.15, QStringLiteral("$9999")},
        {"0", QString(), 1.15, QStringLiteral("$1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peak);
        std::vector<MonthAmounts> series(12);
        // The peak is an expense and every income stays at zero, so a scale taken from income
        // alone would fail.
        series[5].expense = Decimal::parse_or_zero(QString::fromLatin1(c.peak));
        const ChartScale scale = chart_scale(series);
        EXPECT_EQ(scale.unit, c.unit);
        EXPECT_NEAR(scale.axis_max, c.axis_max, 1e-9);
        // Dividing by 1.15 takes the headroom off again and leaves the scaled peak.
        EXPECT_EQ(axis_label(scale.axis_max / 1.15, scale), c.label);
    }
}

// The first half turns on every kind of item at once to fix their order; the second gives one
// certificate status at a time and checks its single text and colour.
TEST(HomeAttention, ItemsComeInOrderAndTheCertificateGetsOneText) {
    AttentionFacts all;
    all.certificate_status = QStringLiteral("CADUCADA");
    all.valid_to = QDateTime(QDate(2025, 1, 31), QTime(12, 0), Qt::UTC);
    all.today = QDate(2025, 3, 1);
    all.cancelled = 1234;
    all.request_errors = 2;
    all.waiting = 3;
    all.recent_backup = false;
    std::vector<AttentionItem> items = attention_items(all);
    QStringList buttons;
    for (const AttentionItem& i : items) buttons << i.button;
    EXPECT_EQ(buttons, (QStringList{QStringLiteral("Renovar e.firma"), QStringLiteral("Ver alertas"),
                                    QStringLiteral("Ver descargas"), QStringLiteral("Ver descargas"),
                                    QStringLiteral("Descargar ahora"), QStringLiteral("Respaldar ahora")}));
    EXPECT_GT(items.size(), static_cast<std::size_t>(ATTENTION_SHOWN));  // the page shows the first five
    EXPECT_EQ(items[0].text,
              QStringLiteral("La e.firma venció el 31/01/2025. No se pueden descargar CFDI hasta renovarla."));
    EXPECT_EQ(items[1].text, QStringLiteral("1,234 CFDI aparecen como CANCELADOS en el SAT."));
    // Request errors and waiting requests share the button text, so the action is what tells this
    // item apart.
    EXPECT_EQ(items[2].action, AttentionAction::ShowDownloadErrors);
    EXPECT_EQ(items[3].text, QStringLiteral("3 descarga(s) en espera del SAT. Se revisan solas cada 3 minutos."));

    struct Certificate {
        QString status;
        bool dated;
        QString text;  // empty: no item
        QString color;
    };
    const Certificate certificates[] = {
        {QStringLiteral("POR_VENCER"), true, QStringLiteral("La e.firma vence en 10 día(s) (11/03/2025)."),
         QStringLiteral("#b45309")},
        {QStringLiteral("NO_VIGENTE"), true,
         QStringLiteral("La e.firma aún no está vigente: es válida a partir del 11/03/2025."),
         QStringLiteral("#b45309")},
        {QStringLiteral("INVALIDA"), false, QStringLiteral("No se pudo leer el certificado de la e.firma."),
         QStringLiteral("#b91c1c")},
        {QStringLiteral("VIGENTE"), true, QString(), QString()},
        {QString(), false, QString(), QString()},
    };
    for (const Certificate& c : certificates) {
        SCOPED_TRACE(c.status.toStdString());
        AttentionFacts f;
        // An archive with CFDI and the other facts at their defaults yields no items, so whatever
        // appears below comes from the certificate.
        f.has_cfdi = true;
        f.today = QDate(2025, 3, 1);
        f.certificate_status = c.status;
        if (c.dated) {
            // Both dates are set alike because each status reads the one it needs. From 1 to 11
            // March are 10 days, and the late hour does not make it 11.
            f.valid_from = f.valid_to = QDateTime(QDate(2025, 3, 11), QTime(23, 0), Qt::UTC);
        }
        items = attention_items(f);
        ASSERT_EQ(items.size(), c.text.isEmpty() ? 0u : 1u);
        if (!items.empty()) {
            EXPECT_EQ(items[0].text, c.text);
            EXPECT_EQ(items[0].color, c.color);
        }
    }
}

// Errors are VENCIDA and RECHAZADA, as the ERROR one is hidden; waiting are SOLICITADA and the
// hidden EN_PROCESO. DESCARGADA belongs to neither group.
TEST_F(HomeTest, HiddenRequestsInErrorAreNotCountedButHiddenWaitingOnesAre) {
    // Read before add_request has created the account, so the counts also have to work with no
    // requests to look at.
    AttentionFacts empty;
    read_attention_counts(*db_, OWNER, empty);
    EXPECT_FALSE(empty.has_requests);
    EXPECT_FALSE(empty.has_cfdi);

    add_request(QStringLiteral("VENCIDA"), false);
    add_request(QStringLiteral("ERROR"), true);
    add_request(QStringLiteral("RECHAZADA"), false);
    add_request(QStringLiteral("EN_PROCESO"), true);
    add_request(QStringLiteral("SOLICITADA"), false);
    add_request(QStringLiteral("DESCARGADA"), false);
    add({.uuid = QStringLiteral("C1"), .estado = QStringLiteral("CANCELADO")});
    add({.uuid = QStringLiteral("C2")});
    AttentionFacts f;
    read_attention_counts(*db_, OWNER, f);
    EXPECT_TRUE(f.has_requests);
    EXPECT_TRUE(f.has_cfdi);
    EXPECT_EQ(f.request_errors, 2);
    EXPECT_EQ(f.waiting, 2);
    EXPECT_EQ(f.cancelled, 1);
}

}  // namespace
}  // namespace quillan::pages
