/*
 * Runs DIOT calculation and its two outputs, the text file and the workbook, against known input.
 * The compute tests insert CFDI rows into a test database, with the matching XML written to disk,
 * commit, and then let gather_diot_cfdi and compute_diot pick the rows for a period. The resulting
 * records, warnings and errors are checked directly and through diot_txt, which refuses to write
 * when errors are present. The workbook tests skip the database: they pass hand-made records and
 * findings to diot_workbook and read the zipped sheet XML back.
 */
#include "diot/diot_reports.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QXmlStreamReader>

#include <cmath>

#include "core/config.h"
#include "core/errors.h"
#include "diot/diot_config_store.h"
#include "diot_fixtures.h"
#include "reports/report_fixtures.h"
#include "reports/xlsx_reader.h"

namespace quillan::diot {
namespace {

using test::Fields;

const QString OWNER = QStringLiteral("EKU9003173C9");
const QString A = QStringLiteral("AAA010101AAA");
const QString U1 = QStringLiteral("11111111-2222-4333-8444-555555555555");

// Builds an invoice with one taxed concept whose importe equals the VAT base, so a base of 1000
// carries exactly 160 of VAT. Currency and version stay at the InvoiceXml defaults.
QByteArray inv16(const QString& base) {
    test::InvoiceXml doc;
    doc.concepts = {{base, {}, QStringLiteral("02"), {test::iva16(base)}}};
    return test::invoice_xml(doc);
}

class DiotComputeTest : public test::ReportDbTest {
protected:
    // Inserts a CFDI that by default is a PUE document received by OWNER from A. The extra fields
    // are applied last, so a test can override a default such as rfc_emisor or metodo_pago. The
    // counter gives each XML its own path; without it a later row would overwrite the file of an
    // earlier one. The returned id is what insert_payment needs to attach a payment to its
    // receipt.
    std::int64_t add(const QString& tipo, const QString& fecha, const QByteArray& xml, Fields extra = {}) {
        Fields f = {{"rfc_owner", OWNER},
                    {"tipo", tipo},
                    {"fecha", fecha},
                    {"rfc_emisor", A},
                    {"rfc_receptor", OWNER},
                    {"metodo_pago", QStringLiteral("PUE")},
                    {"xml_path", env_.write(QStringLiteral("xml/%1.xml").arg(++files_), xml)}};
        for (auto& [k, v] : extra) f[k] = v;
        return test::insert_cfdi(db(), f);
    }
    int files_ = 0;
};

// The period is June 2025. Three rows must be gathered: a PUE invoice of June, a payment receipt
// of June, and the March invoice which that receipt pays.
TEST_F(DiotComputeTest, CandidatesComeFromSqlAndOlderPpdInvoicesPaidInThePeriodAreKept) {
    // The last second of June 30 checks that the end date covers its whole day. The receiver has a
    // leading space and lower case, so matching must ignore both.
    add(QStringLiteral("I"), QStringLiteral("2025-06-30T23:59:59"), inv16(QStringLiteral("1000")),
        {{"uuid", QStringLiteral("AAAAAAAA-0000-4000-8000-000000000001")},
         {"rfc_receptor", QStringLiteral(" eku9003173c9")}});
    // Dated before the period, this PPD invoice can qualify through the June payment alone, which
    // refers to it by U1.
    add(QStringLiteral("I"), QStringLiteral("2025-03-01T10:00:00"), inv16(QStringLiteral("1000")),
        {{"uuid", U1}, {"metodo_pago", QStringLiteral("PPD")}, {"total", QStringLiteral("1160")}});
    // The payment covers half of the 1160 total: 580, made up of a base of 500 and 80 of VAT.
    const std::vector<test::Payment> pays = {
        {QStringLiteral("2025-06-05T09:00:00"),
         {test::RelatedDoc{U1, QStringLiteral("580"), QStringLiteral("1"), {test::iva16(QStringLiteral("500"))}}}}};
    const auto p = add(QStringLiteral("P"), QStringLiteral("2025-06-05T12:00:00"), test::payment_xml(pays),
                       {{"uuid", QStringLiteral("AAAAAAAA-0000-4000-8000-000000000003")}});
    test::insert_payment(db(), p, {{"fecha_pago", QStringLiteral("2025-06-05T09:00:00")}, {"uuid_relacionado", U1}});
    // Not candidates: dated outside the period, issued, another owner's, a payment of May.
    add(QStringLiteral("I"), QStringLiteral("2025-07-01T00:00:00"), inv16(QStringLiteral("7")));
    add(QStringLiteral("I"), QStringLiteral("2025-06-12T00:00:00"), inv16(QStringLiteral("7")),
        {{"rfc_emisor", OWNER}, {"rfc_receptor", QStringLiteral("XAXX010101000")}});  // issued
    // The receiver is still OWNER here; the different rfc_owner is what must keep the row out.
    add(QStringLiteral("I"), QStringLiteral("2025-06-10T00:00:00"), inv16(QStringLiteral("7")),
        {{"rfc_owner", QStringLiteral("OTRO010101AAA")}});
    // This receipt refers to the same invoice U1, but both its own date and its payment date fall
    // in May, so the link to U1 must not bring it in.
    const auto old = add(QStringLiteral("P"), QStringLiteral("2025-05-05T12:00:00"), test::payment_xml({}));
    test::insert_payment(db(), old, {{"fecha_pago", QStringLiteral("2025-05-05T09:00:00")}, {"uuid_relacionado", U1}});
    db().commit();

    const QDate from(2025, 6, 1), to(2025, 6, 30);
    QStringList uuids;
    // The comparison depends on order. The expected uuids follow ascending dates: March 1, June 5,
    // June 30.
    for (const DiotCfdi& r : gather_diot_cfdi(db(), OWNER, from, to)) uuids << r.uuid;
    EXPECT_EQ(uuids, QStringList({U1, QStringLiteral("AAAAAAAA-0000-4000-8000-000000000003"),
                                  QStringLiteral("AAAAAAAA-0000-4000-8000-000000000001")}));

    const DiotResult r = compute_diot(db(), OWNER, from, to);
    ASSERT_EQ(r.records.size(), 1u);
    // The base is 1000 from the PUE invoice plus 500 from the payment, and the VAT is 160 + 80 =
    // 240. The March invoice must not add its full 1000. Both amounts belong to provider A, hence
    // a single record.
    EXPECT_EQ(r.records[0].at(QStringLiteral("actos_16")), QStringLiteral("1500"));
    EXPECT_EQ(r.records[0].at(QStringLiteral("iva_acred_grav_16")), QStringLiteral("240"));
    // The unclassified provider once per invoice, and the PUE invoice counted by its date.
    QStringList tipos;
    for (const Finding& f : r.warnings) tipos << f.tipo;
    EXPECT_EQ(tipos, QStringList({QStringLiteral("CONFIG_PROVEEDOR"), QStringLiteral("CONFIG_PROVEEDOR"),
                                  QStringLiteral("PUE_FECHA_CFDI")}));
    EXPECT_TRUE(r.errors.empty());
    const QByteArray txt = diot_txt(r);
    EXPECT_TRUE(txt.startsWith("04|85|AAA010101AAA|")) << txt.toStdString();
}

TEST_F(DiotComputeTest, AnUnreadableSettingsFileIsAWarningAndErrorsRefuseTheTextFile) {
    add(QStringLiteral("I"), QStringLiteral("2025-06-10T00:00:00"), inv16(QStringLiteral("10")));
    db().commit();
    // The content is not valid JSON. The calculation must go on without the settings, put this
    // warning first and still yield the provider's record.
    QFile settings(config::diot_provider_config_file());
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("{nope");
    settings.close();
    DiotResult r = compute_diot(db(), OWNER, QDate(2025, 6, 1), QDate(2025, 6, 30));
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_EQ(r.warnings[0].tipo, QStringLiteral("CONFIG_ILEGIBLE"));
    EXPECT_EQ(r.records.size(), 1u);

    // The error is added by hand, so the refusal is tested apart from whatever data would produce
    // it. The uuid is empty, and the message identifies the finding by its RFC.
    r.errors.push_back({A, {}, QStringLiteral("CONFIG_INVALIDA"), QStringLiteral("Tipo de tercero inválido")});
    try {
        (void)diot_txt(r);
        ADD_FAILURE() << "the text file was made with errors";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.message(), QString::fromUtf8("AAA010101AAA | CONFIG_INVALIDA | Tipo de tercero inválido"));
    }
}

// The cells of one worksheet: reference -> (type, value).
std::map<QString, std::pair<QString, QString>> sheet_cells(const QByteArray& xlsx, int number) {
    // A cell's value sits in a v or t element inside its c element, so ref keeps the last cell
    // reference seen until the text arrives. Text is appended because one cell may hold several t
    // runs. Values are taken as written in the sheet, with no lookup in a shared string table.
    std::map<QString, std::pair<QString, QString>> cells;
    const std::string part = "xl/worksheets/sheet" + std::to_string(number) + ".xml";
    QString ref;
    for (QXmlStreamReader xml(test::zip_entry(xlsx, part.c_str())); !xml.atEnd();) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QStringLiteral("c")) {
            ref = xml.attributes().value(QStringLiteral("r")).toString();
            cells[ref].first = xml.attributes().value(QStringLiteral("t")).toString();
        } else if (xml.name() == QStringLiteral("v") || xml.name() == QStringLiteral("t")) {
            cells[ref].second += xml.readElementText();
        }
    }
    return cells;
}

TEST(DiotWorkbook, FourSheetsWithTheFrozenFilteredFirstSheetAndAmountsAsText) {
    test::TempEnv env;
    ProviderConfig c;
    c.rfc = A;
    DiotRecord rec = empty_record(c);
    rec[QStringLiteral("actos_16")] = QStringLiteral("1000");
    const std::vector<Finding> warnings = {{{}, U1, QStringLiteral("PUE_FECHA_CFDI"), QStringLiteral("w")}};
    const std::vector<Finding> errors = {
        {A, {}, QStringLiteral("CONFIG_INVALIDA"), QString::fromUtf8("Región inválida")}};
    // Two records fill rows 2 and 3 below the header, which gives the filter range A1:BB3. Column
    // BB is number 2 * 26 + 2 = 54, one column per field.
    const QByteArray bytes = diot_workbook({rec, rec}, warnings, errors);

    const test::XlsxSheet first = test::read_xlsx(bytes);
    EXPECT_EQ(first.sheet_count, 4);
    EXPECT_EQ(first.name, QStringLiteral("DIOT 54 campos"));
    const QByteArray workbook = test::zip_entry(bytes, "xl/workbook.xml");
    EXPECT_LT(workbook.indexOf("name=\"DIOT 54 campos\""), workbook.indexOf("name=\"Advertencias\""));
    EXPECT_LT(workbook.indexOf("name=\"Advertencias\""), workbook.indexOf("name=\"Errores\""));
    EXPECT_LT(workbook.indexOf("name=\"Errores\""), workbook.indexOf("name=\"Estructura SAT\""));
    EXPECT_EQ(first.pane_state, QStringLiteral("frozen"));
    EXPECT_EQ(first.pane_top_left, QStringLiteral("A2"));
    EXPECT_EQ(first.auto_filter, QStringLiteral("A1:BB3"));
    ASSERT_EQ(first.widths.size(), 54u);
    // Converts a width of 20 characters to the value stored in the file, with 7 pixels per digit
    // and 5 of padding: 140 + 5 = 145 pixels, 145 / 7 * 256 rounds down to 5302, and 5302 / 256 =
    // 20.7109375.
    const double stored20 = std::floor((std::floor(20 * 7 + 0.5) + 5) / 7 * 256) / 256;
    for (double w : first.widths) EXPECT_DOUBLE_EQ(w, stored20);
    EXPECT_EQ(first.cells.at(QStringLiteral("A1")).value, QStringLiteral("01 tipo_tercero"));
    EXPECT_TRUE(first.is_bold(first.cells.at(QStringLiteral("A1"))));
    EXPECT_EQ(first.cells.at(QStringLiteral("BB1")).value, QStringLiteral("54 efectos_fiscales"));
    // Column L is the twelfth, the position of actos_16, and row 2 is the first record. A number
    // cell could omit the type attribute, so a type must be present.
    const test::XlsxCell& amount = first.cells.at(QStringLiteral("L2"));
    EXPECT_EQ(amount.value, QStringLiteral("1000"));
    EXPECT_FALSE(amount.type.isEmpty()) << "amounts must be text cells";
    EXPECT_EQ(first.cells.count(QStringLiteral("M2")), 0u);  // empty field, empty cell

    auto warn = sheet_cells(bytes, 2);
    EXPECT_EQ(warn[QStringLiteral("A1")].second, QStringLiteral("RFC/UUID"));
    EXPECT_EQ(warn[QStringLiteral("A2")].second, U1);  // no rfc: the uuid
    EXPECT_EQ(warn[QStringLiteral("B2")].second, QStringLiteral("PUE_FECHA_CFDI"));
    auto err = sheet_cells(bytes, 3);
    EXPECT_EQ(err[QStringLiteral("A2")].second, A);
    EXPECT_EQ(err[QStringLiteral("C2")].second, QString::fromUtf8("Región inválida"));
    auto layout = sheet_cells(bytes, 4);
    EXPECT_EQ(layout[QStringLiteral("A1")].second, QString::fromUtf8("Posición"));
    // Row 1 is the header, so field 54 lands on row 55. An empty type means the cell has no t
    // attribute, which the format reads as a number.
    EXPECT_EQ(layout[QStringLiteral("A55")], std::make_pair(QString(), QStringLiteral("54")));  // a number
    EXPECT_EQ(layout[QStringLiteral("B55")].second, QStringLiteral("efectos_fiscales"));
}

TEST(DiotWorkbook, SuggestedNamesUseTheStartMonth) {
    EXPECT_EQ(txt_file_name(OWNER, QDate(2025, 3, 10)), QStringLiteral("DIOT_2025_EKU9003173C9_202503.txt"));
    EXPECT_EQ(workbook_file_name(OWNER, QDate(2025, 3, 10)),
              QStringLiteral("Papel_Trabajo_DIOT_EKU9003173C9_202503.xlsx"));
}

}  // namespace
}  // namespace quillan::diot
