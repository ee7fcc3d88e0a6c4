/*
 * Drives custom reports from end to end. XML texts are written to a temporary environment, their
 * fields are detected, tables are built from chosen fields and a repeat element, and one table is
 * exported as CSV and XLSX. The template tests work in the same environment through the configured
 * data folder, which has to be prepared before anything is loaded or saved. The invoice's amounts
 * all differ, so a value taken from the wrong element shows up in the compared rows.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <atomic>

#include "core/config.h"
#include "core/errors.h"
#include "golden.h"
#include "report_fixtures.h"
#include "reports/custom_reports.h"
#include "reports/writers.h"
#include "support/temp_env.h"
#include "xlsx_reader.h"

namespace quillan::reports {
namespace {

// An invoice with two concepts, each with its own transfer, then the document-wide transfer; the first
// concept's NoIdentificacion is present but empty, and only the first has a Unidad.
const char* INVOICE = R"X(<?xml version="1.0" encoding="UTF-8"?>
<cfdi:Comprobante xmlns:cfdi="http://www.sat.gob.mx/cfd/4" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
 xsi:schemaLocation="http://www.sat.gob.mx/cfd/4 cfdv40.xsd" Version="4.0" Folio="A1" Total="174.00">
 <cfdi:Emisor Rfc="AAA010101AAA" Nombre="Emisora"/>
 <cfdi:Receptor Rfc="BBB010101BBB" Nombre="=HIPERVINCULO(&quot;x&quot;)"/>
 <cfdi:Conceptos>
  <cfdi:Concepto NoIdentificacion="" Importe="100.00" Descripcion="Uno, dos" Unidad="Pieza">
   <cfdi:Impuestos><cfdi:Traslados><cfdi:Traslado Importe="16.00"/></cfdi:Traslados></cfdi:Impuestos>
  </cfdi:Concepto>
  <cfdi:Concepto NoIdentificacion="X2" Importe="50.00" Descripcion="Tres">
   <cfdi:Impuestos><cfdi:Traslados><cfdi:Traslado Importe="8.00"/></cfdi:Traslados></cfdi:Impuestos>
  </cfdi:Concepto>
 </cfdi:Conceptos>
 <cfdi:Impuestos><cfdi:Traslados><cfdi:Traslado Importe="24.00"/></cfdi:Traslados></cfdi:Impuestos>
 <cfdi:Complemento>
  <tfd:TimbreFiscalDigital xmlns:tfd="http://www.sat.gob.mx/TimbreFiscalDigital"
   xsi:schemaLocation="http://www.sat.gob.mx/TimbreFiscalDigital t.xsd" UUID="11111111-1111-1111-1111-111111111111"/>
 </cfdi:Complemento>
</cfdi:Comprobante>
)X";

// A payment receipt with one payment for two related documents.
const char* PAYMENT = R"X(<?xml version="1.0" encoding="UTF-8"?>
<cfdi:Comprobante xmlns:cfdi="http://www.sat.gob.mx/cfd/4" Version="4.0" Folio="P1" Total="0">
 <cfdi:Emisor Rfc="AAA010101AAA" Nombre="Emisora"/>
 <cfdi:Complemento>
  <pago20:Pagos xmlns:pago20="http://www.sat.gob.mx/Pagos20">
   <pago20:Pago Monto="300.00">
    <pago20:DoctoRelacionado IdDocumento="D1" ImpPagado="100.00"/>
    <pago20:DoctoRelacionado IdDocumento="D2" ImpPagado="200.00"/>
   </pago20:Pago>
  </pago20:Pagos>
 </cfdi:Complemento>
</cfdi:Comprobante>
)X";

// Folio gets its value only through an entity declared in the DOCTYPE. The tests expect the whole
// file to be refused as unreadable, so neither "boom" nor an empty Folio may reach a report.
const char* WITH_ENTITY = R"X(<?xml version="1.0"?>
<!DOCTYPE c [<!ENTITY x "boom">]>
<Comprobante Folio="&x;"/>
)X";

// GoogleTest builds a new fixture object for each test, so env_ is not carried over from one test
// to the next. SetUp prepares the data folder before the test body runs.
class CustomReportTest : public ::testing::Test {
protected:
    void SetUp() override { env_.prepare_data_folder(); }
    // Returns the result of env_.write, which the tests hand on as the path to read. Repeated
    // calls with one name within a test write to the same place, so invoice() can be called again
    // without adding a second document.
    QString file(const QString& name, const char* text) {
        return env_.write(QStringLiteral("xml/") + name, QByteArray(text));
    }
    QString invoice() { return file(QStringLiteral("invoice.xml"), INVOICE); }
    QString payment() { return file(QStringLiteral("payment.xml"), PAYMENT); }

    // Keeps both the order and any duplicates, because the detection test checks positions as well
    // as counts.
    static QStringList keys(const CustomFields& fields) {
        QStringList out;
        for (const CustomField& f : fields) out << f.key;
        return out;
    }
    // Reduces a table to the text of its cells. A comparison through this says nothing about the
    // type a cell holds, only about what cell_text makes of it.
    static std::vector<QStringList> texts(const ReportTable& table) {
        std::vector<QStringList> out;
        for (const ReportRow& row : table.data) {
            QStringList r;
            for (const Cell& c : row) r << cell_text(c);
            out.push_back(r);
        }
        return out;
    }

    test::TempEnv env_;
};

TEST_F(CustomReportTest, DetectionListsEachKeyOnceKnownFirstAndLeavesPrefixedAttributesOut) {
    const DetectedFields detected = detect_fields({invoice(), payment()});
    EXPECT_EQ(detected.files, 2);
    EXPECT_TRUE(detected.unreadable.empty());
    const QStringList k = keys(detected.fields);
    // The invoice has two concepts, both with an Importe, so a listing by occurrence would count 2
    // here.
    EXPECT_EQ(k.count(QStringLiteral("Concepto.Importe")), 1);
    // The known keys first, in the table's order, with their labels.
    EXPECT_EQ(k.mid(0, 7), test::strings({"Comprobante.Version", "Comprobante.Folio", "Comprobante.Total", "Emisor.Rfc",
                                          "Emisor.Nombre", "Receptor.Rfc", "Receptor.Nombre"}));
    EXPECT_EQ(detected.fields.at(0).label, QString::fromUtf8("Versión CFDI"));
    // Then the rest in the order first met, labelled "{element} · {attribute}".
    const auto at = k.indexOf(QStringLiteral("Concepto.NoIdentificacion"));
    // indexOf gives -1 for a key that is not there. The test has to stop in that case, since the
    // position is used as an index just below.
    ASSERT_GE(at, 0);
    EXPECT_EQ(detected.fields.at(at).label, QString::fromUtf8("Concepto · NoIdentificacion"));
    // The invoice is passed first, so its keys come before those found only in the payment
    // receipt. A missing IdDocumento would give -1 and fail this check too.
    EXPECT_LT(at, k.indexOf(QStringLiteral("DoctoRelacionado.IdDocumento")));
    EXPECT_TRUE(k.contains(QStringLiteral("TimbreFiscalDigital.UUID")));
    // Both documents declare namespaces, and the invoice has xsi:schemaLocation on its root and
    // again on the stamp element, so the input does offer what must be left out. The colon check
    // extends this to any other attribute that keeps its prefix.
    for (const QString& key : k) {
        EXPECT_FALSE(key.contains(QStringLiteral("schemaLocation"))) << key.toStdString();
        EXPECT_FALSE(key.contains(QStringLiteral("xmlns"))) << key.toStdString();
        EXPECT_FALSE(key.contains(QLatin1Char(':'))) << key.toStdString();
    }
    // The first number is the count of distinct keys, the second the count of files analysed.
    EXPECT_EQ(detected_message(detected),
              QStringLiteral("Campos XML detectados: %1 en 2 XML analizados.").arg(k.size()));
    // Only the first `limit` files are read.
    EXPECT_FALSE(
        keys(detect_fields({invoice(), payment()}, 1).fields).contains(QStringLiteral("DoctoRelacionado.IdDocumento")));
}

// Each case builds one report and compares all of its rows. An empty repeat gives one row per
// file. A named element gives one row for each time it occurs, and a file without it still gives
// one row, so no CFDI drops out of the report.
TEST_F(CustomReportTest, RowModesTable) {
    const QString inv = invoice();
    const QString pay = payment();
    // The name is shown when a case fails, and repeat is the element whose occurrences become
    // rows.
    struct Case {
        const char* name;
        QStringList paths;
        CustomFields fields;
        QString repeat;
        std::vector<QStringList> rows;
    };
    // Uses each key as its own label, which is enough here because only the cells are compared,
    // not the headers.
    auto fl = [](std::initializer_list<const char*> ks) {
        CustomFields out;
        for (const char* k : ks) out.push_back({QString::fromUtf8(k), QString::fromUtf8(k)});
        return out;
    };
    // Fields of the repeated element come from that occurrence, and other fields take one value
    // for the whole document. With Concepto repeated, Traslado.Importe is therefore 16.00 on both
    // rows, and the second concept's own 8.00 does not appear. With DoctoRelacionado repeated, the
    // payment's 300.00 stands on the rows of D1 and D2 alike. With Pago repeated, the two related
    // documents give the first ImpPagado, 100.00, and not their sum.
    const std::vector<Case> cases = {
        {"one row per concept: same folio, each concept's own amount",
         {inv},
         fl({"Comprobante.Folio", "Concepto.Importe"}),
         QStringLiteral("Concepto"),
         {test::strings({"A1", "100.00"}), test::strings({"A1", "50.00"})}},
        {"a concept's child keeps the first transfer of the whole document",
         {inv},
         fl({"Concepto.Importe", "Traslado.Importe"}),
         QStringLiteral("Concepto"),
         {test::strings({"100.00", "16.00"}), test::strings({"50.00", "16.00"})}},
        {"an empty first occurrence gives way to a later value in single values",
         {inv},
         fl({"Comprobante.Folio", "Concepto.NoIdentificacion"}),
         QString(),
         {test::strings({"A1", "X2"})}},
        {"in concept mode an attribute present but empty stays empty on its row",
         {inv},
         fl({"Concepto.NoIdentificacion"}),
         QStringLiteral("Concepto"),
         {test::strings({""}), test::strings({"X2"})}},
        {"in concept mode an attribute the concept lacks is empty, not another concept's value",
         {inv},
         fl({"Concepto.Unidad", "Concepto.Importe"}),
         QStringLiteral("Concepto"),
         {test::strings({"Pieza", "100.00"}), test::strings({"", "50.00"})}},
        {"one row per related document; an invoice without them gives its single row",
         {pay, inv},
         fl({"Comprobante.Folio", "DoctoRelacionado.IdDocumento", "Pago.Monto"}),
         QStringLiteral("DoctoRelacionado"),
         {test::strings({"P1", "D1", "300.00"}), test::strings({"P1", "D2", "300.00"}), test::strings({"A1", "", ""})}},
        {"one row per payment",
         {pay},
         fl({"Pago.Monto", "DoctoRelacionado.ImpPagado"}),
         QStringLiteral("Pago"),
         {test::strings({"300.00", "100.00"})}},
        {"one row per related CFDI with none present",
         {inv},
         fl({"CfdiRelacionado.UUID", "TimbreFiscalDigital.UUID"}),
         QStringLiteral("CfdiRelacionado"),
         {test::strings({"", "11111111-1111-1111-1111-111111111111"})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CustomReportData data = build_custom_report(c.paths, c.fields, c.repeat);
        EXPECT_EQ(texts(data.table), c.rows);
        // Counts files and not rows: the case with the receipt and the invoice reads 2 files and
        // gives 3 rows.
        EXPECT_EQ(data.files_read, c.paths.size());
    }
}

TEST_F(CustomReportTest, ColumnNamesPreviewLimitAndNoField) {
    const QString inv = invoice();
    // A cleared label falls back to the key's friendly label (known or not).
    const CustomReportData data = build_custom_report({inv},
                                                      {{QStringLiteral("Comprobante.Folio"), QStringLiteral("  ")},
                                                       {QStringLiteral("Concepto.Importe"), QString()},
                                                       {QStringLiteral("Emisor.Rfc"), QStringLiteral(" Emisor ")}},
                                                      QString());
    // A label of blanks counts as cleared, just like an empty one. Comprobante.Folio is a known
    // key with a label of its own, while Concepto.Importe gets the general form built from element
    // and attribute. A label that is kept loses its outer blanks, so " Emisor " becomes "Emisor".
    EXPECT_EQ(data.table.headers, test::strings({"Folio", "Concepto · Importe", "Emisor"}));
    // A limit stops the rows as soon as it is reached, even inside one file.
    const CustomReportData limited = build_custom_report(
        {inv, inv, inv}, {{QStringLiteral("Concepto.Importe"), QString()}}, QStringLiteral("Concepto"), 3);
    // Each invoice gives two rows, so the limit of 3 is reached on the first row of the second
    // file: 2 + 1. That file counts as read although its second concept is left out, and the third
    // file is not counted.
    EXPECT_EQ(limited.table.data.size(), 3U);
    EXPECT_EQ(limited.files_read, 2);
    // A try block is used instead of EXPECT_THROW because the message is compared too. FAIL is
    // reached only if the call returns normally.
    try {
        (void)build_custom_report({inv}, {}, QString());
        FAIL() << "no field accepted";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Seleccione al menos un campo."));
    }
}

TEST_F(CustomReportTest, UnreadableFilesAreSkippedCountedAndNamed) {
    const QString bad = file(QStringLiteral("entity.xml"), WITH_ENTITY);
    const QString missing = env_.path(QStringLiteral("xml/missing.xml"));
    const QString inv = invoice();
    const DetectedFields detected = detect_fields({bad, inv});
    // Must stop the test on failure, since front() on an empty list is undefined.
    ASSERT_EQ(detected.unreadable.size(), 1U);
    EXPECT_EQ(detected.unreadable.front().path, bad);
    EXPECT_TRUE(keys(detected.fields).contains(QStringLiteral("Comprobante.Folio")));

    // The readable file stands between the two failing ones, so the row for A1 shows that a
    // failure does not end the run. The failures also differ in kind: one file has refused
    // content, the other does not exist.
    const CustomReportData data =
        build_custom_report({bad, inv, missing}, {{QStringLiteral("Comprobante.Folio"), QString()}}, QString());
    EXPECT_EQ(texts(data.table), std::vector<QStringList>{test::strings({"A1"})});
    // Failures are listed in the order the paths were given, which the indexed checks below rely
    // on.
    ASSERT_EQ(data.unreadable.size(), 2U);
    EXPECT_EQ(data.unreadable[0].path, bad);
    EXPECT_FALSE(data.unreadable[0].reason.isEmpty());
    EXPECT_EQ(data.unreadable[1].path, missing);
    const QStringList log = unreadable_log_lines(data.unreadable);
    // One line for each unreadable file and a closing total: 2 + 1 = 3.
    ASSERT_EQ(log.size(), 3);
    EXPECT_TRUE(log[0].contains(bad));
    EXPECT_TRUE(log[1].contains(missing));
    EXPECT_EQ(log[2], QStringLiteral("2 XML no se pudieron leer y no se incluyeron."));
    // Reading a single file has no list in which to record a failure, so the error reaches the
    // caller as an exception instead of being skipped.
    EXPECT_THROW((void)extract_single_value_fields(bad, {QStringLiteral("Comprobante.Folio")}), XmlError);
}

TEST_F(CustomReportTest, ProgressIsReportedAndCancelStopsBetweenFiles) {
    const QString inv = invoice();
    // BuildControl takes only the address of this flag, so the flag has to outlive the build call.
    std::atomic_bool cancel = false;
    std::vector<std::pair<int, int>> seen;
    BuildControl control;
    control.cancel = &cancel;
    // The flag is raised while the second of four files is being reported. The build has to look
    // at it again before going on to the third.
    control.progress = [&](int done, int total) {
        seen.emplace_back(done, total);
        if (done == 2) cancel = true;
    };
    const CustomReportData data = build_custom_report(
        {inv, inv, inv, inv}, {{QStringLiteral("Comprobante.Folio"), QString()}}, QString(), std::nullopt, control);
    // Cancelling is not an error: the rows of the two finished files stay in the result, which is
    // marked as cancelled. No progress call for a third file may follow.
    EXPECT_TRUE(data.cancelled);
    EXPECT_EQ(data.table.data.size(), 2U);
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 4}, {2, 4}}));
}

TEST_F(CustomReportTest, CsvOfSmallFixtureMatchesHandWrittenFile) {
    const CustomReportData data =
        build_custom_report({invoice()},
                            {{QStringLiteral("Comprobante.Folio"), QString()},
                             {QStringLiteral("Receptor.Nombre"), QStringLiteral("Cliente")},
                             {QStringLiteral("Concepto.Descripcion"), QString::fromUtf8("Descripción")},
                             {QStringLiteral("Concepto.Importe"), QStringLiteral("Importe")}},
                            QStringLiteral("Concepto"));
    // The time stamp is passed in by the caller, which makes the suggested name predictable here.
    const GeneratedFile csv =
        custom_report_output(data.table, QStringLiteral("csv"), QStringLiteral("20250102_030405"));
    EXPECT_EQ(csv.suggested_name, QStringLiteral("Reporte_Personalizado_20250102_030405.csv"));
    EXPECT_EQ(csv.file_filter, QStringLiteral("CSV (*.csv)"));
    EXPECT_EQ(csv.title, QStringLiteral("Reporte personalizado"));
    // The receiver's name begins with "=" and contains quotes, and the first description contains
    // a comma. The reference file thus fixes how these characters are written in the CSV.
    test::expect_golden(QStringLiteral("personalizado_conceptos.csv"), csv.content);

    const GeneratedFile book = custom_report_output(data.table, QStringLiteral("xlsx"), QStringLiteral("s"));
    EXPECT_EQ(book.suggested_name, QStringLiteral("Reporte_Personalizado_s.xlsx"));
    const test::XlsxSheet sheet = test::read_xlsx(book.content);
    EXPECT_EQ(sheet.name, QStringLiteral("Personalizado"));
    // Column D is the fourth field, Importe. Row 1 holds the headers and row 2 the first concept
    // with 100.00, so D3 belongs to the second concept.
    EXPECT_EQ(sheet.cells.at(QStringLiteral("D3")).value, QStringLiteral("50.00"));
}

TEST_F(CustomReportTest, TemplatesRoundTripAndReplaceByName) {
    // With no template saved yet, loading has to give an empty set.
    EXPECT_TRUE(load_templates().templates.empty());
    const CustomFields fields = {{QStringLiteral("Comprobante.Folio"), QString::fromUtf8("Folio ñ")},
                                 {QStringLiteral("Concepto.Importe"), QStringLiteral("Importe")}};
    // The returned text is a warning, empty when there is nothing to report. The name is trimmed
    // before it is stored, so "  Mensual " is found below as "Mensual".
    EXPECT_TRUE(save_template(QStringLiteral("  Mensual "), fields, QStringLiteral("Concepto")).isEmpty());
    save_template(QStringLiteral("Otra"), {fields.front()}, QString());
    TemplatesLoad loaded = load_templates();
    ASSERT_EQ(loaded.templates.size(), 2U);
    EXPECT_EQ(loaded.templates.at(QStringLiteral("Mensual")).fields, fields);
    EXPECT_EQ(loaded.templates.at(QStringLiteral("Mensual")).repeat_element, QStringLiteral("Concepto"));
    // The file is indented by two spaces and keeps non-ASCII text as it is.
    QFile file(templates_path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    EXPECT_TRUE(bytes.contains("\n  \"Mensual\": {")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains(QString::fromUtf8("Folio ñ").toUtf8()));

    // The same name replaces; deleting removes only that one and rewrites the file.
    save_template(QStringLiteral("Mensual"), {fields.back()}, QStringLiteral("Pago"));
    loaded = load_templates();
    EXPECT_EQ(loaded.templates.at(QStringLiteral("Mensual")).fields, CustomFields{fields.back()});
    EXPECT_EQ(loaded.templates.at(QStringLiteral("Mensual")).repeat_element, QStringLiteral("Pago"));
    EXPECT_TRUE(delete_template(QStringLiteral("Mensual")));
    // The result tells whether the name was there, so deleting it a second time gives false.
    EXPECT_FALSE(delete_template(QStringLiteral("Mensual")));
    loaded = load_templates();
    ASSERT_EQ(loaded.templates.size(), 1U);
    EXPECT_TRUE(loaded.templates.contains(QStringLiteral("Otra")));
    EXPECT_TRUE(delete_template(QStringLiteral("Otra")));
    // Deleting the last template leaves a state that loads as an empty set, as at the start.
    EXPECT_TRUE(load_templates().templates.empty());
    // A repeat element without a known row mode falls back to the choice of one row per CFDI.
    EXPECT_EQ(row_mode_choice(QStringLiteral("Desconocido")), QStringLiteral("Una fila por CFDI"));
}

TEST_F(CustomReportTest, CorruptTemplatesFileIsKeptAsideAndReported) {
    // The three contents fail at different depths: JSON that breaks off, valid JSON whose top
    // level is a list instead of an object, and an object whose "fields" is a string instead of a
    // list. Each has to be treated as a damaged file.
    for (const QByteArray& corrupt : {QByteArray("{\"Mensual\": {\"fields\": [[\"a\""), QByteArray("[1, 2]"),
                                      QByteArray("{\"x\": {\"fields\": \"no\"}}")}) {
        SCOPED_TRACE(corrupt.toStdString());
        QDir data(config::data_dir());
        // The trailing * matches the template file and also the copy set aside in the round
        // before. Without this removal, the check for exactly one copy would fail from the second
        // round on.
        for (const QString& old : data.entryList({QStringLiteral("custom_report_templates.json*")})) data.remove(old);
        QFile out(templates_path());
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(corrupt);
        out.close();

        // Saving over a damaged file still succeeds. The old content is moved aside first, and the
        // returned warning is how the caller learns of it.
        const QString warning =
            save_template(QStringLiteral("Nueva"), {{QStringLiteral("Emisor.Rfc"), QString()}}, QString());
        EXPECT_TRUE(warning.contains(QStringLiteral("se conservó aparte"))) << warning.toStdString();
        const QStringList aside = data.entryList({QStringLiteral("custom_report_templates.json.danado_*")});
        ASSERT_EQ(aside.size(), 1);
        // The warning has to name the copy, so that its content can be found again.
        EXPECT_TRUE(warning.contains(aside.front()));
        QFile kept(data.filePath(aside.front()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        // The copy holds the damaged content byte for byte, so nothing from the old file is lost.
        EXPECT_EQ(kept.readAll(), corrupt);
        // The new file holds the new template and reads back cleanly.
        const TemplatesLoad loaded = load_templates();
        EXPECT_TRUE(loaded.warning.isEmpty());
        EXPECT_EQ(loaded.templates.size(), 1U);
    }
}

}  // namespace
}  // namespace quillan::reports
