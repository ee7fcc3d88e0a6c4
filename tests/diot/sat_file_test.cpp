/*
 * Checks the rules and byte layout of the DIOT text file. Tests start from a record that passes,
 * change some of its fields, and compare either the problems from validate_record or the message
 * thrown by make_sat_txt. The successful path is checked down to separators, line ends and
 * encoding. The schema catalog is compared with the same 54-field layout, where positions count
 * from 1 while the indexes used in the tests count from 0.
 */
#include "diot/diot_sat_file.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "diot/diot_aggregate.h"

namespace quillan::diot {
namespace {

// Sets just the RFC and two amounts; the rest comes from empty_record, including type 04,
// operation 85 and tax effects 01, as the expected line further down shows. The 160 is 16% of
// 1000.
DiotRecord valid(const QString& rfc = QStringLiteral("AAA010101AAA")) {
    ProviderConfig c;
    c.rfc = rfc;
    DiotRecord r = empty_record(c);
    r[QStringLiteral("actos_16")] = QStringLiteral("1000");
    r[QStringLiteral("iva_acred_grav_16")] = QStringLiteral("160");
    return r;
}

// Turns the exception into its text so a test can compare it in one line. If nothing is thrown,
// the marker text makes that comparison fail with a readable reason.
QString refusal(const std::vector<DiotRecord>& records) {
    try {
        (void)make_sat_txt(records);
    } catch (const ValidationError& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

TEST(DiotSatFile, RecordRules) {
    // Each case lists the fields to change and the complete list of problems expected, in order.
    // An unknown type also makes operation 85 invalid, so it reports two. A return of 1001 against
    // 1000 fails while 1000 passes, and a return of 1 against an empty value fails because empty
    // counts as zero. The non-ASCII digits are there because a Unicode digit test would accept
    // them.
    const struct {
        const char* name;
        std::map<std::string, std::string> changes;
        QStringList problems;
    } cases[] = {
        {"valid", {}, {}},
        {"bad type",
         {{"tipo_tercero", "01"}},
         {QString::fromUtf8("Campo 01 tipo de tercero inválido"),
          QString::fromUtf8("Campo 02 tipo de operación inválido")}},
        {"operation not allowed",
         {{"tipo_operacion", "87"}},
         {QString::fromUtf8("Campo 02 tipo de operación inválido")}},
        {"domestic without RFC", {{"rfc", ""}}, {QStringLiteral("Campo 03 RFC obligatorio")}},
        {"global with another RFC",
         {{"tipo_tercero", "15"}, {"tipo_operacion", "87"}},
         {QStringLiteral("Campo 03 global debe ser XAXX010101000")}},
        {"foreign without country",
         {{"tipo_tercero", "05"},
          {"tipo_operacion", "07"},
          {"id_fiscal_extranjero", "X1"},
          {"nombre_extranjero", "ACME"}},
         {QStringLiteral("Campo 06 obligatorio para extranjero")}},
        {"foreign ZZZ without jurisdiction",
         {{"tipo_tercero", "05"}, {"tipo_operacion", "07"}, {"pais_residencia", "ZZZ"}},
         {QStringLiteral("Campo 04 obligatorio para extranjero"),
          QStringLiteral("Campo 05 obligatorio para extranjero"),
          QString::fromUtf8("Campo 07 requerido cuando país=ZZZ")}},
        {"tax effects", {{"efectos_fiscales", ""}}, {QStringLiteral("Campo 54 debe ser 01 o 02")}},
        {"pipe in a text",
         {{"nombre_extranjero", "A|B"}},
         {QString::fromUtf8("Campo 05 contiene \"|\", saltos de línea u otros caracteres de control")}},
        {"line break in the RFC",
         {{"rfc", "AAA010101AAA\r\n"}},
         {QString::fromUtf8("Campo 03 contiene \"|\", saltos de línea u otros caracteres de control")}},
        {"decimal point", {{"actos_16", "1000.5"}}, {QStringLiteral("Campo 12 debe ser entero no negativo")}},
        {"non-ASCII digits", {{"tasa_0", "١٢"}}, {QStringLiteral("Campo 51 debe ser entero no negativo")}},
        {"fifteen digits", {{"iva_retenido", "123456789012345"}}, {QStringLiteral("Campo 48 excede 14 posiciones")}},
        {"returns over value", {{"devol_16", "1001"}}, {QString::fromUtf8("Campo 13 devolución excede campo 12")}},
        {"returns over empty value", {{"devol_rfn", "1"}}, {QString::fromUtf8("Campo 09 devolución excede campo 08")}},
        {"returns equal to value", {{"devol_16", "1000"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case keeps the changes of one case from leaking into the next.
        DiotRecord r = valid();
        for (const auto& [k, v] : c.changes) r[QString::fromStdString(k)] = QString::fromStdString(v);
        EXPECT_EQ(validate_record(r), c.problems);
    }
}

TEST(DiotSatFile, TwoRecordsAreTwoLinesOfFiftyFourFieldsInUtf8WithoutBom) {
    // A foreign provider needs its tax id, name and country filled in. The accented name is there
    // to exercise the encoding.
    DiotRecord second = valid(QStringLiteral("BBB010101BB1"));
    second[QStringLiteral("tipo_tercero")] = QStringLiteral("05");
    second[QStringLiteral("tipo_operacion")] = QStringLiteral("07");
    second[QStringLiteral("id_fiscal_extranjero")] = QStringLiteral("DE123");
    second[QStringLiteral("nombre_extranjero")] = QString::fromUtf8("Müller Óptica");
    second[QStringLiteral("pais_residencia")] = QStringLiteral("DEU");
    const QByteArray bytes = make_sat_txt({valid(), second});
    // Empty fields still take their separator: 1000 is field 12, 160 is field 22 and 01 is field
    // 54.
    const QByteArray first_line = "04|85|AAA010101AAA|||||||||1000||||||||||160||||||||||||||||||||||||||||||||01\r\n";
    ASSERT_TRUE(bytes.startsWith(first_line)) << bytes.toStdString();
    // Splitting on the line feed leaves the carriage return at the end of each line and one empty
    // element after the final break, hence three parts for two records.
    const QList<QByteArray> lines = bytes.split('\n');
    ASSERT_EQ(lines.size(), 3);  // two lines and nothing after the last CR LF
    EXPECT_TRUE(lines[2].isEmpty());
    for (int i = 0; i < 2; ++i) {
        // 54 fields need 53 separators, with none after the last field.
        EXPECT_EQ(lines[i].count('|'), 53);
        EXPECT_TRUE(lines[i].endsWith('\r'));
    }
    EXPECT_EQ(bytes.count("\r\n"), 2);
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_TRUE(bytes.contains("M\xC3\xBCller \xC3\x93ptica"));
    // The index is zero-based, so 11 is field 12 and 21 is field 22.
    EXPECT_EQ(lines[0].split('|').at(11), QByteArray("1000"));
    EXPECT_EQ(lines[0].split('|').at(21), QByteArray("160"));
}

TEST(DiotSatFile, EveryFailingRecordIsListedAndNothingIsWritten) {
    DiotRecord bad1 = valid();
    bad1[QStringLiteral("tipo_tercero")] = QStringLiteral("05");
    bad1[QStringLiteral("tipo_operacion")] = QStringLiteral("07");
    bad1[QStringLiteral("id_fiscal_extranjero")] = QStringLiteral("X");
    bad1[QStringLiteral("nombre_extranjero")] = QStringLiteral("Y");
    DiotRecord bad3 = valid();
    bad3[QStringLiteral("devol_16")] = QStringLiteral("120");
    // A null amount counts as zero, so the return of 120 exceeds it.
    bad3[QStringLiteral("actos_16")] = QString();
    // Records are numbered from 1 by their place in the input. The valid one in the middle keeps
    // its number, so the second failure is reported as 3, not 2.
    EXPECT_EQ(refusal({bad1, valid(), bad3}), QString::fromUtf8("Registro 1: Campo 06 obligatorio para extranjero\n"
                                                                "Registro 3: Campo 13 devolución excede campo 12"));
    // An empty list is refused as well, instead of producing an empty file.
    EXPECT_EQ(refusal({}), QString::fromUtf8("No hay registros DIOT en el periodo; no se generó el archivo."));
}

TEST(DiotSatFile, SchemaCatalogDescribesTheLayout) {
    const ordered_json s = schema_catalog();
    EXPECT_EQ(s["version"], "DIOT 2025+");
    EXPECT_EQ(s["separator"], "|");
    EXPECT_EQ(s["header"], false);
    EXPECT_EQ(s["field_count"], 54);
    ASSERT_EQ(s["fields"].size(), 54u);
    EXPECT_EQ(s["fields"][53]["position"], 54);
    EXPECT_EQ(s["fields"][53]["name"], "efectos_fiscales");
    ASSERT_EQ(s["sections"].size(), 5u);
    EXPECT_EQ(s["sections"][3]["name"], "IVA no acreditable");
    // Both ends of a section are included and use the same positions, counted from 1, as the
    // fields.
    EXPECT_EQ(s["sections"][3]["from"], 28);
    EXPECT_EQ(s["sections"][3]["to"], 47);
}

}  // namespace
}  // namespace quillan::diot
