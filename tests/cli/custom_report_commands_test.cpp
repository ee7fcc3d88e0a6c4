// `quillan custom-report`, run as a user would: the real program over a real data folder and real XML files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "reports/custom_reports.h"
#include "reports/report_fixtures.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

// The result of one run. The JSON type keeps keys in printed order, and the error text stays as
// raw bytes.
struct CliRun {
    int code = -1;
    nlohmann::ordered_json out;
    QByteArray err;
};

// Runs one custom-report command and waits for it to end. Without output the JSON stays null;
// other text than JSON makes the parser throw.
CliRun quillan_cli(const QStringList& args) {
    QProcess p;
    p.start(test::built_program(QStringLiteral("quillan")), QStringList{QStringLiteral("custom-report")} + args);
    EXPECT_TRUE(p.waitForFinished(120000));
    CliRun r{p.exitCode(), {}, p.readAllStandardError()};
    const QByteArray out = p.readAllStandardOutput();
    if (!out.isEmpty()) r.out = nlohmann::ordered_json::parse(out.toStdString());
    return r;
}

// A file that can't be opened reads as empty, so a missing report shows up as a failed comparison
// with the expected bytes.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Stored in capitals, while period() passes the same RFC in small letters, so the command has to
// match it without regard to case.
const QString OWNER = QStringLiteral("EKU9003173C9");

// Two Concepto elements under one Comprobante make the row modes tell apart: two rows per concept,
// one per invoice. The namespace and schemaLocation attributes are there to be left out of the
// field list.
const char* INVOICE = R"X(<?xml version="1.0" encoding="UTF-8"?>
<cfdi:Comprobante xmlns:cfdi="http://www.sat.gob.mx/cfd/4" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
 xsi:schemaLocation="http://www.sat.gob.mx/cfd/4 cfdv40.xsd" Version="4.0" Folio="F7">
 <cfdi:Conceptos><cfdi:Concepto Importe="1.00"/><cfdi:Concepto Importe="2.00"/></cfdi:Conceptos>
</cfdi:Comprobante>
)X";

class CustomReportCommandsTest : public ::testing::Test {
protected:
    // Sets up one account with two invoices in June 2025, one readable and one not.
    void SetUp() override {
        env_.prepare_data_folder();
        UnitOfWork db;
        db.exec(
            "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, "
            "created_at) VALUES (?, 'ESCUELA', '', '', '', 1, '2025-01-01 00:00:00.000000')",
            {OWNER});
        add(db, QStringLiteral("a"), QByteArray(INVOICE), QStringLiteral("2025-06-10T10:00:00"));
        // This XML declares an entity in a DOCTYPE and uses it for Folio. The tests expect it to
        // be reported as unreadable instead of having the entity expanded.
        add(db, QStringLiteral("b"), QByteArray("<!DOCTYPE c [<!ENTITY x \"y\">]><Comprobante Folio=\"&x;\"/>"),
            QStringLiteral("2025-06-05T10:00:00"));
        // Without the commit the program, a separate process with its own connection, wouldn't see
        // the rows.
        db.commit();
    }
    // Writes the XML file and inserts the row pointing to it. The uuid also names the file, so two
    // calls with the same one would write to the same path.
    void add(UnitOfWork& db, const QString& uuid, const QByteArray& xml, const QString& fecha) {
        (void)test::insert_cfdi(db, {{"uuid", uuid},
                                     {"rfc_owner", OWNER},
                                     {"fecha", fecha},
                                     {"rfc_emisor", OWNER},
                                     {"xml_path", env_.write(QStringLiteral("xml/%1.xml").arg(uuid), xml)}});
    }
    // The arguments shared by the commands below; the range holds both invoice dates, 5 and 10
    // June.
    QStringList period() const {
        return {QStringLiteral("--rfc"),      QStringLiteral("eku9003173c9"), QStringLiteral("--from"),
                QStringLiteral("2025-06-01"), QStringLiteral("--to"),         QStringLiteral("2025-06-30")};
    }
    test::TempEnv env_;
};

// Goes from listing the fields to reports with chosen fields, a saved template, a corrupt template
// file and refused arguments. The unreadable invoice stays in the period throughout, so runs that
// do produce a result can still end with code 1.
TEST_F(CustomReportCommandsTest, FieldsReportAndTemplate) {
    const CliRun fields = quillan_cli(QStringList{QStringLiteral("fields")} + period());
    EXPECT_EQ(fields.code, 1) << fields.err.toStdString();  // one file could not be read
    // Both files are counted, including the one that couldn't be read.
    EXPECT_EQ(fields.out["files"], 2);
    ASSERT_EQ(fields.out["unreadable"].size(), 1U);
    EXPECT_EQ(fields.out["unreadable"][0]["path"], env_.path(QStringLiteral("xml/b.xml")).toStdString());
    std::vector<std::string> keys;
    for (const auto& f : fields.out["fields"]) keys.push_back(f["key"]);
    // Order matters: keys follow their first appearance in the XML, and Concepto.Importe is listed
    // once although two elements carry it.
    EXPECT_EQ(keys, (std::vector<std::string>{"Comprobante.Version", "Comprobante.Folio", "Concepto.Importe"}));

    const QString out = env_.path(QStringLiteral("out/r.csv"));
    const CliRun report = quillan_cli(
        period() + QStringList{QStringLiteral("--field"), QStringLiteral("Comprobante.Folio=Número"),
                               QStringLiteral("--field"), QStringLiteral("Concepto.Importe"), QStringLiteral("--mode"),
                               QStringLiteral("concepto"), QStringLiteral("--format"), QStringLiteral("csv"),
                               QStringLiteral("--out"), out});
    EXPECT_EQ(report.code, 1) << report.err.toStdString();
    // One row for each Concepto of the readable invoice; the other file adds none and is reported
    // as unreadable.
    EXPECT_EQ(report.out["rows"], 2);
    EXPECT_EQ(report.out["unreadable"].size(), 1U);
    // The text after "=" becomes the heading, so the first column is "Número"; the field without
    // one gets "Concepto · Importe". Folio F7 belongs to the invoice and is repeated on both rows.
    // The file starts with a UTF-8 byte order mark and ends its lines with CRLF.
    EXPECT_EQ(read(out), QByteArray("\xEF\xBB\xBFNúmero,Concepto · Importe\r\nF7,1.00\r\nF7,2.00\r\n"));

    // Saved from the test process and read by the program, which works because both use the same
    // data folder.
    reports::save_template(QStringLiteral("Folios"), {{QStringLiteral("Comprobante.Folio"), QStringLiteral("F")}},
                           QString());
    const CliRun templated = quillan_cli(period() + QStringList{QStringLiteral("--template"), QStringLiteral("Folios"),
                                                                QStringLiteral("--format"), QStringLiteral("csv"),
                                                                QStringLiteral("--out"), out});
    // With the invoice-level template and no mode given, the same invoice yields one row instead
    // of two.
    EXPECT_EQ(templated.out["rows"], 1);
    // The literal is split because a hex escape takes in all hex digits that follow: "\xBFF" would
    // be read as one oversized value. The output path is the one used before, so this also shows
    // that the earlier report was replaced.
    EXPECT_EQ(read(out), QByteArray("\xEF\xBB\xBF"
                                    "F\r\nF7\r\n"));

    const CliRun unknown = quillan_cli(period() + QStringList{QStringLiteral("--template"), QStringLiteral("X"),
                                                              QStringLiteral("--format"), QStringLiteral("csv"),
                                                              QStringLiteral("--out"), out});
    EXPECT_EQ(unknown.code, 1);
    // A corrupt templates file is kept aside, and the refusal says where.
    env_.write(QDir(env_.root()).relativeFilePath(reports::templates_path()), "{\"Folios\": ");
    const CliRun corrupt = quillan_cli(period() + QStringList{QStringLiteral("--template"), QStringLiteral("Folios"),
                                                              QStringLiteral("--format"), QStringLiteral("csv"),
                                                              QStringLiteral("--out"), out});
    EXPECT_EQ(corrupt.code, 1);
    EXPECT_TRUE(corrupt.err.contains("No existe la plantilla 'Folios'. El archivo de plantillas no se pudo leer"))
        << corrupt.err.toStdString();
    // Exactly one copy with the damaged-file suffix should exist after the failed read.
    EXPECT_EQ(QDir(QFileInfo(reports::templates_path()).path())
                  .entryList({QStringLiteral("custom_report_templates.json.danado_*")})
                  .size(),
              1);
    const CliRun bad_mode =
        quillan_cli(period() + QStringList{QStringLiteral("--field"), QStringLiteral("A.B"), QStringLiteral("--mode"),
                                           QStringLiteral("fila"), QStringLiteral("--format"), QStringLiteral("csv"),
                                           QStringLiteral("--out"), out});
    // A mode outside the known ones is misuse, so the code is 2, not the 1 of a missing template.
    EXPECT_EQ(bad_mode.code, 2);
    // A key needs an element and an attribute; a dot inside an XML name is allowed.
    for (const char* field : {"Folio", ".Folio", "Comprobante."}) {
        // The three values lack the dot, the element before it and the attribute after it.
        const CliRun bad_field = quillan_cli(period() + QStringList{QStringLiteral("--field"), QString::fromUtf8(field),
                                                                    QStringLiteral("--format"), QStringLiteral("csv"),
                                                                    QStringLiteral("--out"), out});
        EXPECT_EQ(bad_field.code, 2) << field;
    }
    const CliRun dotted = quillan_cli(
        period() + QStringList{QStringLiteral("--field"), QStringLiteral("ns.Extra.Valor"), QStringLiteral("--format"),
                               QStringLiteral("csv"), QStringLiteral("--out"), out});
    // The invoice has no such element, yet it still gives its row, so an unmatched field doesn't
    // drop the invoice. The exit code is left unchecked because the unreadable file affects it.
    EXPECT_EQ(dotted.out["rows"], 1) << dotted.err.toStdString();
}

}  // namespace
}  // namespace quillan
