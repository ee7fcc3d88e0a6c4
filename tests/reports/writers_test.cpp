/*
 * Checks the report writers from single values up to whole files. Small tables of cases pin the
 * text of floats and CSV fields, workbooks are written to bytes and read back through the test
 * reader, and a database-backed test compares five CSV reports with golden files. The CSV checks
 * compare exact bytes, including the mark at the start and the CRLF line ends, while the workbook
 * checks look at parsed cells, widths and header settings.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "golden.h"
#include "report_fixtures.h"
#include "reports/local_reports.h"
#include "reports/report_catalog.h"
#include "reports/writers.h"
#include "xlsx_reader.h"

namespace quillan::reports {
namespace {

const QByteArray BOM("\xEF\xBB\xBF");

// Rounds to the scale and also keeps the scale beside the number, which is what lets "16" print as
// 16.00 and, with scale 6, "1" as 1.000000.
StoredAmount amount(const char* text, int scale = 2) {
    return {Decimal::parse_or_zero(QString::fromLatin1(text)).rounded(scale), scale};
}

// The width an .xlsx stores for a column of `chars` characters (Calibri 11: 7-pixel digits, 5 of padding).
double stored_width(double chars) {
    // For 12 characters this is 84 + 5 = 89 pixels, and 89 / 7 cut down to a whole 1/256 gives
    // 12.7109375. Both floors matter, since the test compares widths as doubles.
    const double pixels = std::floor(chars * 7 + 0.5) + 5;
    return std::floor(pixels / 7 * 256) / 256;
}

TEST(FloatTextTest, ShortestRoundTripWithPointZeroForWholeNumbers) {
    struct Case {
        double value;
        const char* text;
    };
    // The pairs around the limits fix where the notation changes: 1e15 is still written out but
    // 1e16 takes an exponent, and 0.0001 is written out but 0.00001 becomes 1e-05. The sum 0.1 +
    // 0.2 needs all its 17 digits to read back as the same double, and negative zero keeps its
    // sign.
    const Case cases[] = {
        {16.0, "16.0"},
        {1234.5, "1234.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-3.25, "-3.25"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {123456.789, "123456.789"},
    };
    for (const Case& c : cases) EXPECT_EQ(float_text(c.value), QString::fromLatin1(c.text)) << c.text;
}

TEST(CsvTest, FieldsAreQuotedOnlyWhenNeeded) {
    struct Case {
        Cell cell;
        const char* field;
    };
    // A comma, a quote, a line feed or a carriage return forces quoting, while accents do not. The
    // apostrophe goes in before quoting, so a formula text with quotes in it gets both treatments.
    // Only text cells get the apostrophe: the amount -0.5 stays -0.50, whereas the text "-5
    // descuento" is prefixed.
    const Case cases[] = {
        {QStringLiteral("plain"), "plain"},
        {QStringLiteral("a,b"), "\"a,b\""},
        {QStringLiteral("say \"hi\""), "\"say \"\"hi\"\"\""},
        {QStringLiteral("line\nbreak"), "\"line\nbreak\""},
        {QStringLiteral("cr\rhere"), "\"cr\rhere\""},
        {QStringLiteral("Ñandú ción"), "Ñandú ción"},
        {std::monostate{}, ""},
        {Cell(amount("16")), "16.00"},
        {Cell(amount("1", 6)), "1.000000"},
        {Cell(amount("-0.5")), "-0.50"},
        {Cell(16.0), "16.0"},
        {Cell(1234.5), "1234.5"},
        {Cell(std::int64_t{3}), "3"},
        // Texts a spreadsheet would run as a formula stay texts.
        {QStringLiteral("=HYPERLINK(\"x\")"), "\"'=HYPERLINK(\"\"x\"\")\""},
        {QStringLiteral("+1"), "'+1"},
        {QStringLiteral("-5 descuento"), "'-5 descuento"},
        {QStringLiteral("@SUM(A1)"), "'@SUM(A1)"},
    };
    for (const Case& c : cases) {
        // A table of one column and one row leaves the field as the only part that varies between
        // cases.
        QByteArray bytes = csv_bytes({QStringLiteral("H")}, {{c.cell}});
        EXPECT_EQ(bytes, BOM + "H\r\n" + QByteArray(c.field) + "\r\n") << c.field;
    }
}

// With no rows the file still carries its header, and that line still ends in CRLF.
TEST(CsvTest, EmptyReportIsTheBomAndTheHeaderLine) {
    EXPECT_EQ(csv_bytes({QStringLiteral("UUID"), QStringLiteral("Descripción")}, {}),
              BOM + QByteArray("UUID,Descripción\r\n"));
}

TEST(XlsxTest, WorkbookReadBackHasTypedCellsBoldFrozenFilteredHeader) {
    const QString long_text(80, QLatin1Char('x'));
    // The two rows mix the cell kinds on purpose: text, stored amount, double, integer and empty.
    // The zeros appear once as a double and once as an amount, and the 80-character text is there
    // to reach the width limit.
    QByteArray bytes =
        xlsx({QStringLiteral("Fecha"), QStringLiteral("Importe"), QStringLiteral("Ceros"),
              QStringLiteral("Descripción larga"), QStringLiteral("N")},
             {{QStringLiteral("2025-01-31"), Cell(amount("1160.5")), Cell(0.0), long_text, Cell(std::int64_t{7})},
              {QStringLiteral("2025-02-01"), Cell(12345.25), Cell(amount("0")), std::monostate{}, std::monostate{}}},
             QStringLiteral("Un título de hoja bastante largo para Excel"));
    test::XlsxSheet sheet = test::read_xlsx(bytes);
    EXPECT_EQ(sheet.sheet_count, 1);
    EXPECT_EQ(sheet.name, QStringLiteral("Un título de hoja bastante larg"));  // 31 characters
    EXPECT_EQ(sheet.pane_state, QStringLiteral("frozen"));
    EXPECT_EQ(sheet.pane_top_left, QStringLiteral("A2"));
    // The filter range spans the header and both data rows, five columns wide.
    EXPECT_EQ(sheet.auto_filter, QStringLiteral("A1:E3"));

    // Longest text form + 2, at most 45; zeros count as nothing.
    const double chars[] = {12, 10, 7, 45, 3};
    // Stops the test on a wrong count, because the loop below indexes five widths. The expected 12
    // is the ten-character date plus 2, the 10 is "12345.25" plus 2, the 7 is the header "Ceros"
    // plus 2, the 45 is the capped long text and the 3 is the header "N" plus 2.
    ASSERT_EQ(sheet.widths.size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(sheet.widths[i], stored_width(chars[i])) << i;

    for (const char* ref : {"A1", "B1", "C1", "D1", "E1"}) {
        EXPECT_TRUE(sheet.is_bold(sheet.cells[QString::fromLatin1(ref)])) << ref;
    }
    EXPECT_EQ(sheet.cells[QStringLiteral("D1")].value, QStringLiteral("Descripción larga"));
    const auto& date = sheet.cells[QStringLiteral("A2")];
    EXPECT_EQ(date.type, QStringLiteral("inlineStr"));  // dates stay texts
    EXPECT_EQ(date.value, QStringLiteral("2025-01-31"));
    EXPECT_FALSE(sheet.is_bold(date));
    // Amounts, doubles and integers all have to end up as number cells, which carry no type
    // attribute. C2 and C3 are the zeros: they add nothing to the column width but are still
    // expected as numbers.
    for (const char* ref : {"B2", "C2", "E2", "B3", "C3"}) {
        EXPECT_TRUE(sheet.cells[QString::fromLatin1(ref)].type.isEmpty()) << ref << " is a number";
    }
    // Compared as a number, so the check does not depend on whether the file says 1160.5 or
    // 1160.50.
    EXPECT_EQ(sheet.cells[QStringLiteral("B2")].value.toDouble(), 1160.5);
    EXPECT_EQ(sheet.cells[QStringLiteral("B3")].value.toDouble(), 12345.25);
    EXPECT_EQ(sheet.cells[QStringLiteral("E2")].value, QStringLiteral("7"));
    // Uses count because operator[] on the map would create the very cell whose absence is being
    // checked.
    EXPECT_EQ(sheet.cells.count(QStringLiteral("D3")), 0u);  // empty values write no cell
}

TEST(XlsxTest, EmptyReportKeepsItsBoldFrozenFilteredHeader) {
    test::XlsxSheet sheet =
        test::read_xlsx(xlsx({QStringLiteral("UUID"), QStringLiteral("Total")}, {}, QStringLiteral("conceptos")));
    EXPECT_EQ(sheet.name, QStringLiteral("conceptos"));
    EXPECT_EQ(sheet.auto_filter, QStringLiteral("A1:B1"));
    EXPECT_EQ(sheet.pane_top_left, QStringLiteral("A2"));
    // The size is checked before the lookup below, since operator[] adds an entry for a reference
    // that is not there.
    EXPECT_EQ(sheet.cells.size(), 2u);
    EXPECT_TRUE(sheet.is_bold(sheet.cells[QStringLiteral("A1")]));
    // Six is the four letters of "UUID" plus 2.
    EXPECT_DOUBLE_EQ(sheet.widths[0], stored_width(6));
}

TEST(XlsxTest, SheetNameTheWorkbookCannotHoldIsAClearError) {
    // Excel forbids a slash in a sheet name. A long name is shortened, as the workbook test above
    // shows, but this one must throw.
    EXPECT_THROW((void)xlsx({QStringLiteral("A")}, {}, QStringLiteral("a/b")), FileError);
}

// Adds nothing to the fixture except a suite name of its own; the data folder and the unit of work
// are set up afresh for each test.
class GoldenTest : public test::ReportDbTest {};

TEST_F(GoldenTest, GeneralAndPaymentsCsv) {
    // The uuids are given explicitly because the generated ones depend on earlier inserts in the
    // same process, which would change the golden bytes. The accents, the comma in the issuer and
    // the quotes in the receiver carry the CSV quoting rules into a full report.
    auto invoice = test::insert_cfdi(db(), {{"uuid", QStringLiteral("6F1A2B3C-0000-4000-8000-000000000001")},
                                            {"serie", QStringLiteral("A")},
                                            {"folio", QStringLiteral("101")},
                                            {"fecha", QStringLiteral("2025-01-31T23:59:59")},
                                            {"nombre_emisor", QStringLiteral("Comercializadora Ñandú, S.A. de C.V.")},
                                            {"nombre_receptor", QStringLiteral("José \"Pepe\" Pérez")},
                                            {"subtotal", QStringLiteral("1000")},
                                            {"total", QStringLiteral("1160")},
                                            {"iva_16", QStringLiteral("160")},
                                            {"metodo_pago", QStringLiteral("PPD")}});
    auto payment = test::insert_cfdi(db(), {{"uuid", QStringLiteral("6F1A2B3C-0000-4000-8000-000000000002")},
                                            {"fecha", QStringLiteral("2025-01-15T09:00:00")},
                                            {"tipo", QStringLiteral("P")},
                                            {"moneda", QStringLiteral("XXX")},
                                            {"tipo_cambio", QStringLiteral("1")},
                                            {"tiene_pago", QStringLiteral("1")}});
    // The description holds both a comma and a line break, so one field of the concepts report
    // spans two lines of the file.
    test::insert_concept(db(), invoice,
                         {{"descripcion", QStringLiteral("Renta de local, enero\nplanta baja")},
                          {"cantidad", QStringLiteral("1")},
                          {"valor_unitario", QStringLiteral("1000")},
                          {"importe", QStringLiteral("1000")}});
    // The row belongs to the payment CFDI through its id and names the invoice only by uuid, so
    // that text must match the invoice inserted above. The balance adds up: 1160 before, 580 paid,
    // 580 left.
    test::insert_payment(db(), payment,
                         {{"monto", QStringLiteral("580")},
                          {"num_parcialidad", QStringLiteral("1")},
                          {"uuid_relacionado", QStringLiteral("6F1A2B3C-0000-4000-8000-000000000001")},
                          {"imp_saldo_ant", QStringLiteral("1160")},
                          {"imp_pagado", QStringLiteral("580")},
                          {"imp_saldo_insoluto", QStringLiteral("580")}});
    // One set of rows feeds all five reports. The first is built from the rows alone, while
    // build_report also receives the database.
    auto rows = filtered_cfdi(db());
    test::expect_golden(QStringLiteral("general.csv"), csv_bytes(general(rows)));
    test::expect_golden(QStringLiteral("conceptos.csv"),
                        csv_bytes(build_report(db(), QStringLiteral("conceptos"), rows)));
    test::expect_golden(QStringLiteral("pagos.csv"), csv_bytes(build_report(db(), QStringLiteral("pagos"), rows)));
    test::expect_golden(QStringLiteral("xmlsat_acumulado.csv"),
                        csv_bytes(build_report(db(), QStringLiteral("xmlsat_acumulado"), rows)));
    test::expect_golden(QStringLiteral("xmlsat_proveedores.csv"),
                        csv_bytes(build_report(db(), QStringLiteral("xmlsat_proveedores"), rows)));
}

}  // namespace
}  // namespace quillan::reports
