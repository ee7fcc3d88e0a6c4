/*
 * Checks the built-in tables made from stored CFDI. Rows are inserted into the fixture's database,
 * read back with filtered_cfdi and passed to general, concepts, payments or standard_report. Where
 * a table needs detail rows, it gets the database too and looks up the details of the CFDI it was
 * given. Many expected texts come from the defaults that the insert helpers supply for columns a
 * test leaves out, so a change to those defaults shows up here.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "report_fixtures.h"
#include "reports/local_reports.h"

namespace quillan::reports {
namespace {

using test::insert_cfdi;
using test::insert_concept;
using test::insert_payment;

// Compares what cell_text gives, so tests that care about the type held in a cell check it
// separately with std::get or std::holds_alternative.
QStringList texts(const ReportRow& row) {
    QStringList out;
    for (const Cell& c : row) out << cell_text(c);
    return out;
}

class LocalReportsTest : public test::ReportDbTest {};

TEST_F(LocalReportsTest, GeneralKeepsStoredValuesAndScales) {
    insert_cfdi(db(), {{"uuid", QStringLiteral("U1")},
                       {"serie", QStringLiteral("A")},
                       {"folio", QString()},
                       {"subtotal", QStringLiteral("1000")},
                       {"total", QStringLiteral("1160.5")},
                       {"iva_16", QStringLiteral("160.5")},
                       {"tipo_cambio", QStringLiteral("17.25")}});
    ReportTable t = general(filtered_cfdi(db()));
    // The checks by position below need the full width, so a wrong number of columns stops the
    // test.
    ASSERT_EQ(t.headers.size(), 25);
    EXPECT_EQ(t.headers.front(), QStringLiteral("UUID"));
    EXPECT_EQ(t.headers.at(14), QStringLiteral("Método Pago"));
    EXPECT_EQ(t.headers.back(), QStringLiteral("Estado"));
    ASSERT_EQ(t.data.size(), 1u);
    const ReportRow& r = t.data[0];
    // Columns not set above show the helper's defaults. Amounts are written with two decimals and
    // the exchange rate with six, whatever was stored: 1160.5 becomes 1160.50 and 17.25 becomes
    // 17.250000.
    EXPECT_EQ(texts(r), (test::strings({"U1",      "A",
                                        "",        "2025-01-15T12:00:00",
                                        "I",       "AAA010101AAA",
                                        "EMISORA", "XAXX010101000",
                                        "PUBLICO", "1000.00",
                                        "0.00",    "1160.50",
                                        "MXN",     "17.250000",
                                        "PUE",     "03",
                                        "G03",     "160.50",
                                        "0.00",    "0.00",
                                        "0.00",    "0.00",
                                        "0.00",    "0.00",
                                        "LOCAL"})));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r[2]));  // empty folio: empty cell
    // std::get throws if the cell holds another type, so this also checks that the exchange rate
    // is a StoredAmount and not plain text.
    EXPECT_EQ(std::get<StoredAmount>(r[13]).scale, 6);
    EXPECT_TRUE(general({}).data.empty());
}

TEST_F(LocalReportsTest, ConceptsComeInStorageOrderWithTheirCfdi) {
    auto a = insert_cfdi(db(), {{"uuid", QStringLiteral("A")}, {"fecha", QStringLiteral("2025-01-10T00:00:00")}});
    auto b = insert_cfdi(db(), {{"uuid", QStringLiteral("B")}, {"fecha", QStringLiteral("2025-01-20T00:00:00")}});
    // This CFDI has no concepts and must add no row. Its date is the helper's default, 2025-01-15,
    // which lies between those of A and B.
    insert_cfdi(db(), {{"uuid", QStringLiteral("NONE")}});
    insert_concept(db(), a,
                   {{"descripcion", QStringLiteral("a1")},
                    {"cantidad", QStringLiteral("2.5")},
                    {"valor_unitario", QStringLiteral("10.123456")},
                    {"importe", QStringLiteral("25.31")}});
    insert_concept(db(), a, {{"descripcion", QStringLiteral("a2")}, {"cantidad", QString()}});
    insert_concept(db(), b, {{"descripcion", QStringLiteral("b1")}});
    // No CFDI with id 999 is inserted, so this concept belongs to none of the rows passed in and
    // must not appear.
    insert_concept(db(), 999, {{"descripcion", QStringLiteral("orphan")}});

    auto rows = filtered_cfdi(db());  // newest first: B, A, NONE
    // The order of the CFDI rows does not carry over. B is newer than A, yet A's concepts come
    // first because they were stored first.
    ReportTable t = concepts(db(), rows);
    ASSERT_EQ(t.headers.size(), 11);
    EXPECT_EQ(t.headers.at(7), QStringLiteral("Descripción"));
    // Two concepts of A and one of B. The CFDI without concepts and the orphan add nothing.
    ASSERT_EQ(t.data.size(), 3u);
    // Quantities and amounts are floating-point cells here, so they show no padding to a fixed
    // scale: 2.5 stays 2.5, and the unit price keeps its six decimals.
    EXPECT_EQ(texts(t.data[0]), (test::strings({"A", "2025-01-10T00:00:00", "AAA010101AAA", "XAXX010101000", "01010101",
                                                "2.5", "E48", "a1", "10.123456", "25.31", "0.0"})));
    EXPECT_EQ(std::get<double>(t.data[1][5]), 0.0);  // empty quantity counts as 0
    EXPECT_EQ(cell_text(t.data[2][0]), QStringLiteral("B"));
    EXPECT_TRUE(concepts(db(), {}).data.empty());
}

TEST_F(LocalReportsTest, OnePaymentOverThreeInvoicesGivesThreeRowsWithTheSameMonto) {
    auto p = insert_cfdi(db(), {{"uuid", QStringLiteral("PAGO")}, {"tipo", QStringLiteral("P")}});
    const char* related[] = {"F1", "F2", "F3"};
    for (const char* uuid : related) {
        // The payment is stored once for each related invoice, with the full monto each time.
        // Adding up the Monto column of the report would therefore give 9000 for a payment of
        // 3000.
        insert_payment(db(), p,
                       {{"monto", QStringLiteral("3000")},
                        {"uuid_relacionado", QString::fromLatin1(uuid)},
                        {"num_parcialidad", QStringLiteral("1")},
                        {"imp_saldo_ant", QStringLiteral("1500")},
                        {"imp_pagado", QStringLiteral("1000")},
                        {"imp_saldo_insoluto", QStringLiteral("500")}});
    }
    ReportTable t = payments(db(), filtered_cfdi(db()));
    ASSERT_EQ(t.headers.size(), 13);
    ASSERT_EQ(t.data.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        QStringList expected =
            test::strings({"PAGO", "2025-01-15T12:00:00", "2025-01-20T10:00:00", "AAA010101AAA", "XAXX010101000", "03",
                           "MXN", "3000.0", "", "1", "1500.0", "1000.0", "500.0"});
        // Only the related UUID, at position 8, differs between the rows. The index also checks
        // that the rows come in the order of insertion.
        expected[8] = QString::fromLatin1(related[i]);
        EXPECT_EQ(texts(t.data[i]), expected);
    }
}

TEST_F(LocalReportsTest, DetailsOfMoreCfdiThanSqliteTakesAsParameters) {
    // Far beyond SQLite's limit on bound variables: the ids must travel as one value.
    constexpr int COUNT = 33000;
    test::insert_cfdi(db(), {{"uuid", QStringLiteral("SEED")}});
    // Copies the SEED row in one statement instead of calling the helper for each row. The counter
    // runs from 1 to COUNT - 1, which gives 32999 copies named U1 to U32999, and 33000 rows with
    // SEED itself. SEED must be inserted first, since the SELECT takes its column values from it.
    db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
        "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
        "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
        "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
        "SELECT c.rfc_owner, 'U' || n.i, c.serie, c.folio, c.fecha, c.tipo, c.version, c.rfc_emisor, "
        "c.nombre_emisor, c.rfc_receptor, c.nombre_receptor, c.subtotal, c.descuento, c.total, c.moneda, "
        "c.tipo_cambio, c.metodo_pago, c.forma_pago, c.uso_cfdi, c.iva_16, c.iva_8, c.iva_0, "
        "c.iva_exento_base, c.iva_retenido, c.isr_retenido, c.ieps, c.tiene_pago, c.tiene_nomina, "
        "c.tiene_carta_porte, c.estado, c.xml_path, c.sha256, c.imported_at FROM n, cfdi c "
        "WHERE c.uuid = 'SEED'",
        {COUNT - 1});
    // Gives a concept to each id divisible by 1000. Among 33000 consecutive ids that is 33, the
    // COUNT / 1000 expected below.
    db().exec(
        "INSERT INTO cfdi_concepts (cfdi_id, clave_prod_serv, cantidad, clave_unidad, descripcion, "
        "valor_unitario, importe, descuento) SELECT id, '01010101', 1, 'E48', uuid, 0, 0, 0 FROM cfdi "
        "WHERE id % 1000 = 0");
    db().commit();
    auto rows = filtered_cfdi(db());
    // Makes sure the details are really requested for all 33000 CFDI before the result is judged.
    ASSERT_EQ(rows.size(), static_cast<size_t>(COUNT));
    EXPECT_EQ(concepts(db(), rows).data.size(), static_cast<size_t>(COUNT / 1000));
}

TEST_F(LocalReportsTest, CatalogueKeysPickTheirRows) {
    insert_cfdi(db(), {{"uuid", QStringLiteral("PPD")}, {"metodo_pago", QStringLiteral("PPD")}});
    // Differs from the row above only in case and must not be picked by the "ppd" report, whose
    // match on the payment method is exact.
    insert_cfdi(db(), {{"uuid", QStringLiteral("ppd")}, {"metodo_pago", QStringLiteral("ppd")}});
    insert_cfdi(
        db(), {{"uuid", QStringLiteral("NOM")}, {"tipo", QStringLiteral("N")}, {"tiene_nomina", QStringLiteral("1")}});
    insert_cfdi(
        db(),
        {{"uuid", QStringLiteral("CP")}, {"tipo", QStringLiteral("T")}, {"tiene_carta_porte", QStringLiteral("1")}});
    insert_cfdi(db(), {{"uuid", QStringLiteral("NC")}, {"tipo", QStringLiteral("E")}});
    const auto rows = filtered_cfdi(db());
    struct Case {
        QString key;
        QStringList uuids;
    };
    // The keys are the catalogue's own lower-case names, not the stored values. Each must pick one
    // of the five rows inserted above, so a filter that lets in too much fails as well.
    const Case cases[] = {
        {QStringLiteral("ppd"), {QStringLiteral("PPD")}},
        {QStringLiteral("nomina"), {QStringLiteral("NOM")}},
        {QStringLiteral("cartaporte"), {QStringLiteral("CP")}},
        {QStringLiteral("notas"), {QStringLiteral("NC")}},
    };
    for (const Case& c : cases) {
        ReportTable t = standard_report(db(), c.key, rows);
        // These reports select among the CFDI rows but keep the 25 columns of the general table.
        EXPECT_EQ(t.headers.size(), 25) << c.key.toStdString();
        QStringList found;
        for (const ReportRow& r : t.data) found << cell_text(r[0]);
        EXPECT_EQ(found, c.uuids) << c.key.toStdString();
    }
    EXPECT_TRUE(is_standard_report(QStringLiteral("conceptos")));
    EXPECT_FALSE(is_standard_report(QStringLiteral("diot")));
    // An unknown key is refused with an exception, so a mistyped one cannot pass for a report
    // without rows.
    EXPECT_THROW((void)standard_report(db(), QStringLiteral("otro"), rows), ValidationError);
}

}  // namespace
}  // namespace quillan::reports
