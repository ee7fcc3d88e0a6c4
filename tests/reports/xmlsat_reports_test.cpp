/*
 * Checks the summary and per-CFDI reports on rows built in memory, with no database involved. A
 * helper makes a row with fixed parties and a total, each test changes the fields it cares about,
 * and the resulting tables are checked for headers, order and values. Amounts enter as decimals
 * and the summaries give them back as doubles, so expected sums are compared exactly.
 */
#include <gtest/gtest.h>

#include "report_fixtures.h"
#include "reports/xmlsat_reports.h"

namespace quillan::reports {
namespace {

// Summaries work on rows alone; they are built here the way the query returns them.
CfdiRow row(const char* uuid, const char* tipo, const char* total) {
    CfdiRow r;
    r.uuid = QString::fromLatin1(uuid);
    r.tipo = QString::fromLatin1(tipo);
    r.total = Decimal::parse_or_zero(QString::fromLatin1(total));
    r.rfc_emisor = QStringLiteral("PRO010101AAA");
    r.nombre_emisor = QStringLiteral("Proveedor SA");
    r.rfc_receptor = QStringLiteral("CLI010101AAA");
    r.nombre_receptor = QStringLiteral("Cliente SA");
    return r;
}

// The map sorts by name and so loses the order of the report, which is why the test below checks
// the order separately. A cell of another type makes std::get throw, which fails the test.
std::map<QString, double> by_concept(const ReportTable& t) {
    std::map<QString, double> out;
    for (const ReportRow& r : t.data) out[std::get<QString>(r[0])] = std::get<double>(r[1]);
    return out;
}

TEST(AcumuladoTest, TenRowsOfExactSumsWithoutSubtraction) {
    CfdiRow invoice = row("I1", "I", "1160.00");
    invoice.subtotal = Decimal(1000);
    invoice.iva_16 = Decimal(160);
    // A credit note of type E is added like an invoice: the total expected is 1160 + 116 = 1276,
    // not 1044, and the 16 % VAT is 160 + 16 = 176.
    CfdiRow note = row("E1", "E", "116.00");
    note.subtotal = Decimal(100);
    note.iva_16 = Decimal(16);
    // Converted at 17.5 this row would add 1750, and left out as cancelled it would add nothing.
    // The expected 1260 shows that it adds its plain 100.
    CfdiRow usd = row("USD", "I", "100.00");
    usd.moneda = QStringLiteral("USD");
    usd.tipo_cambio = Decimal::parse_or_zero(QStringLiteral("17.5"));
    usd.estado = QStringLiteral("CANCELADO");
    std::vector<CfdiRow> cents;
    for (int i = 0; i < 10; ++i) {
        CfdiRow r = row("C", "I", "0");
        r.ieps = Decimal::parse_or_zero(QStringLiteral("0.10"));
        cents.push_back(r);
    }

    ReportTable t = acumulado_impuestos({invoice, note});
    EXPECT_EQ(t.headers, test::strings({"Concepto", "Importe"}));
    // Ends the test here on a wrong count, before the rows are compared by position.
    ASSERT_EQ(t.data.size(), 10u);
    QStringList order;
    for (const ReportRow& r : t.data) order << std::get<QString>(r[0]);
    EXPECT_EQ(order, test::strings({"Subtotal", "Descuento", "IVA 16", "IVA 8", "IVA 0", "Base exenta", "IVA retenido",
                                    "ISR retenido", "IEPS", "Total"}));
    EXPECT_EQ(by_concept(t)[QStringLiteral("Total")], 1276.0);
    EXPECT_EQ(by_concept(t)[QStringLiteral("IVA 16")], 176.0);
    // Foreign currency and cancelled CFDI count at face value.
    EXPECT_EQ(by_concept(acumulado_impuestos({invoice, usd}))[QStringLiteral("Total")], 1260.0);
    // Ten times 0.10 is exactly 1 (a floating-point sum would give 0.9999999999999999).
    EXPECT_EQ(by_concept(acumulado_impuestos(cents))[QStringLiteral("IEPS")], 1.0);
    for (const auto& [name, value] : by_concept(acumulado_impuestos({}))) {
        EXPECT_EQ(value, 0.0) << name.toStdString();
    }
    // The loop above would pass without checking anything if the table were empty, so the ten rows
    // are required here as well.
    EXPECT_EQ(acumulado_impuestos({}).data.size(), 10u);
}

TEST(ResumenTercerosTest, GroupsByExactPairAndOrdersByTotal) {
    CfdiRow a1 = row("A1", "I", "100.00");
    a1.rfc_emisor = QStringLiteral("AAA010101AAA");
    a1.nombre_emisor = QStringLiteral("Alfa, S.A.");
    // Copies keep the uuid of the first row. The group of a1 and a3 is still expected to count 2,
    // so the count is of rows and not of distinct uuids.
    CfdiRow a2 = a1;
    a2.nombre_emisor = QStringLiteral("Alfa SA");  // same RFC, other punctuation: its own line
    CfdiRow a3 = a1;
    a3.total = Decimal(250);
    a3.subtotal = Decimal(200);
    // VAT is the sum of the two charged rates, 32 + 8 = 40. The 999 values below are large enough
    // to show at once if they were added in.
    a3.iva_16 = Decimal(32);
    a3.iva_8 = Decimal(8);
    a3.iva_0 = Decimal(999);            // not VAT charged
    a3.iva_exento_base = Decimal(999);  // nor the exempt base
    a3.isr_retenido = Decimal(10);
    // Both withholdings go into one column: 10 + 10.67 = 20.67.
    a3.iva_retenido = Decimal::parse_or_zero(QStringLiteral("10.67"));
    CfdiRow b = row("B", "I", "100.00");
    b.rfc_emisor = QStringLiteral("BBB010101BBB");
    b.nombre_emisor = QStringLiteral("Beta");

    // The smaller Alfa group is passed first on purpose. Its 100 must still come after the 350 of
    // a1 and a3, yet ahead of Beta, which has the same total but appears later.
    ReportTable t = resumen_terceros({a2, a1, a3, b}, QStringLiteral("proveedores"));
    EXPECT_EQ(t.headers, test::strings({"RFC", "Nombre", "CFDI", "Subtotal", "IVA", "Retenciones", "Total"}));
    ASSERT_EQ(t.data.size(), 3u);
    QStringList lines;
    for (const ReportRow& r : t.data) lines << cell_text(r[1]) + QLatin1Char('|') + cell_text(r[2]);
    // 350 first; the two groups of 100 keep the order in which they first appeared.
    EXPECT_EQ(lines, test::strings({"Alfa, S.A.|2", "Alfa SA|1", "Beta|1"}));
    EXPECT_EQ(std::get<double>(t.data[0][3]), 200.0);
    EXPECT_EQ(std::get<double>(t.data[0][4]), 40.0);
    EXPECT_EQ(std::get<double>(t.data[0][5]), 20.67);
    EXPECT_EQ(std::get<double>(t.data[0][6]), 350.0);

    // The second argument selects the side to group by. Here it is the receiver, which a1 and b
    // share although their issuers differ, so they become one line with a count of 2.
    ReportTable clients = resumen_terceros({a1, b}, QStringLiteral("clientes"));
    ASSERT_EQ(clients.data.size(), 1u);
    EXPECT_EQ(cell_text(clients.data[0][0]), QStringLiteral("CLI010101AAA"));
    EXPECT_EQ(std::get<std::int64_t>(clients.data[0][2]), 2);
    EXPECT_TRUE(resumen_terceros({}, QStringLiteral("clientes")).data.empty());
}

TEST(PerCfdiListsTest, ColumnsInTheirOrderWithStoredValues) {
    CfdiRow r = row("U", "E", "116.00");
    r.fecha = QStringLiteral("2025-01-05T10:00:00");
    r.tipo_cambio = Decimal(1);
    // The same row twice must give two lines, since this list does not merge or drop repeats.
    ReportTable general = ingresos_egresos({r, r});
    ASSERT_EQ(general.headers.size(), 25);
    EXPECT_EQ(general.headers.mid(0, 3), test::strings({"Fecha", "UUID", "Tipo"}));
    EXPECT_EQ(general.headers.at(18), QStringLiteral("Total"));
    EXPECT_EQ(general.data.size(), 2u);
    EXPECT_EQ(cell_text(general.data[0][0]), QStringLiteral("2025-01-05T10:00:00"));
    EXPECT_EQ(cell_text(general.data[0][18]), QStringLiteral("116.00"));
    // The exchange rate shows six decimals where the total shows two, so the scale belongs to the
    // column and not to the value, which is a plain 1 here.
    EXPECT_EQ(cell_text(general.data[0][20]), QStringLiteral("1.000000"));

    ReportTable taxes = impuestos_por_tasa({r});
    EXPECT_EQ(taxes.headers,
              test::strings({"Fecha", "UUID", "Tipo", "RFC Emisor", "RFC Receptor", "Subtotal", "IVA 16", "IVA 8",
                             "IVA 0", "Base Exenta", "IVA Retenido", "ISR Retenido", "IEPS", "Total"}));
    // Index 13 is the last of the fourteen headers above, which ties the total to its column.
    EXPECT_EQ(cell_text(taxes.data[0][13]), QStringLiteral("116.00"));
    EXPECT_TRUE(ingresos_egresos({}).data.empty());
}

}  // namespace
}  // namespace quillan::reports
