// `quillan diot` and `quillan diot provider set|list`, run as a user would: the real program over a real
// data folder.
#include <gtest/gtest.h>

#include <QFile>
#include <nlohmann/json.hpp>

#include "core/db.h"
#include "diot/diot_fixtures.h"
#include "reports/report_fixtures.h"
#include "support/cli_run.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

// A file that cannot be opened reads as empty, so an output that was not written fails the size or
// prefix check of its caller instead of stopping the test program.
QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QString OWNER = QStringLiteral("EKU9003173C9");

class DiotCommandsTest : public ::testing::Test {
protected:
    // The program runs as a separate process and finds the account through the database, so the
    // row has to be committed before the first run.
    void SetUp() override {
        env_.prepare_data_folder();
        UnitOfWork db;
        db.exec(
            "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, "
            "created_at) "
            "VALUES (?, 'ESCUELA KEMPER URGATE', '', '', '', 1, '2025-01-01 00:00:00.000000')",
            {OWNER});
        db.commit();
    }
    // Stores one invoice from AAA010101AAA to the owner, as a row and an XML file. With no `xml`
    // the file is built from `base` with its 16 % IVA; otherwise the given bytes are written
    // unchanged and `base` has no effect. That lets a test pair a sound row with an unreadable
    // file.
    void add_invoice(const QString& base, const QString& fecha, const QByteArray& xml = QByteArray()) {
        test::InvoiceXml doc;
        doc.concepts = {{base, {}, QStringLiteral("02"), {test::iva16(base)}}};
        UnitOfWork db;
        (void)test::insert_cfdi(db, {{"rfc_owner", OWNER},
                                     {"tipo", QStringLiteral("I")},
                                     {"fecha", fecha},
                                     {"rfc_emisor", QStringLiteral("AAA010101AAA")},
                                     {"rfc_receptor", OWNER},
                                     {"metodo_pago", QStringLiteral("PUE")},
                                     {"xml_path", env_.write(QStringLiteral("xml/%1.xml").arg(++files_),
                                                             xml.isEmpty() ? test::invoice_xml(doc) : xml)}});
        db.commit();
    }
    // The RFC is in lower case while the account holds it in upper case, so every run through here
    // also needs the option to match regardless of case. `extra` goes after the period, for the
    // output options.
    QStringList period(const QStringList& extra = {}) const {
        return QStringList{QStringLiteral("diot"),      QStringLiteral("--rfc"),      QStringLiteral("eku9003173c9"),
                           QStringLiteral("--from"),    QStringLiteral("2025-06-01"), QStringLiteral("--to"),
                           QStringLiteral("2025-06-30")} +
               extra;
    }
    test::TempEnv env_;
    // Incremented before use, so the files are xml/1.xml, xml/2.xml and so on, and two invoices of
    // one test never share a file.
    int files_ = 0;
};

TEST_F(DiotCommandsTest, ProviderSetAndListKeepTheClassificationThePeriodUses) {
    // The provider is typed in lower case and must come back in upper case, the form the list is
    // keyed by further down.
    test::CliRun set =
        test::run_quillan({QStringLiteral("diot"), QStringLiteral("provider"), QStringLiteral("set"),
                           QStringLiteral("--rfc"), OWNER, QStringLiteral("--provider"), QStringLiteral("aaa010101aaa"),
                           QStringLiteral("--tipo-operacion"), QStringLiteral("03"), QStringLiteral("--porcentaje"),
                           QStringLiteral("60"), QStringLiteral("--razon"), QStringLiteral("PROPORCION")});
    ASSERT_EQ(set.code, 0) << set.err.toStdString();
    EXPECT_EQ(nlohmann::ordered_json::parse(set.out.toStdString())["rfc"], "AAA010101AAA");

    // Type 15 is refused for a provider other than XAXX010101000. The command also carries
    // operation 87, a valid-looking change that must not be saved on its own when the other one is
    // refused.
    test::CliRun bad = test::run_quillan(
        {QStringLiteral("diot"), QStringLiteral("provider"), QStringLiteral("set"), QStringLiteral("--rfc"), OWNER,
         QStringLiteral("--provider"), QStringLiteral("AAA010101AAA"), QStringLiteral("--tipo-tercero"),
         QStringLiteral("15"), QStringLiteral("--tipo-operacion"), QStringLiteral("87")});
    EXPECT_EQ(bad.code, 1);
    // The whole of the error output is compared, so the message must be the only thing printed
    // there.
    EXPECT_EQ(QString::fromUtf8(bad.err), QStringLiteral("Proveedor global debe usar XAXX010101000\n"));

    test::CliRun list = test::run_quillan(
        {QStringLiteral("diot"), QStringLiteral("provider"), QStringLiteral("list"), QStringLiteral("--rfc"), OWNER});
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    const auto listed = nlohmann::ordered_json::parse(list.out.toStdString());
    EXPECT_EQ(listed["AAA010101AAA"]["tipo_operacion"], "03");  // the refused change left it as it was
    EXPECT_EQ(listed["AAA010101AAA"]["porcentaje_acreditable"], "60");

    // The date falls inside the June period and the issuer is the provider classified above, so
    // the declaration has to pick up the saved 03 and 60 %.
    add_invoice(QStringLiteral("1000"), QStringLiteral("2025-06-10T10:00:00"));
    const QString txt = env_.path(QStringLiteral("out/diot.txt"));
    const QString xlsx = env_.path(QStringLiteral("out/diot.xlsx"));
    test::CliRun run = test::run_quillan(period({QStringLiteral("--txt"), txt, QStringLiteral("--xlsx"), xlsx}));
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    const auto out = nlohmann::ordered_json::parse(run.out.toStdString());
    EXPECT_EQ(out["records"], 1);
    // A warning does not hold back the files: the exit code is still 0 and the TXT is read below.
    ASSERT_EQ(out["warnings"].size(), 1u);
    EXPECT_EQ(out["warnings"][0]["tipo"], "PUE_FECHA_CFDI");
    EXPECT_TRUE(out["errors"].empty());
    // One record has 53 separators and so 54 fields. A second record would add its own separators
    // and break this count, so the size also shows that a single record was written.
    const QList<QByteArray> fields = read(txt).split('|');
    ASSERT_EQ(fields.size(), 54);
    EXPECT_EQ(fields[1], "03");
    EXPECT_EQ(fields[11], "1000");
    // IVA on 1000 at 16 % is 160. The provider's 60 % makes 96 creditable, and the remaining 64
    // goes to field 35.
    EXPECT_EQ(fields[21], "96");
    EXPECT_EQ(fields[35], "64");
    // An xlsx workbook is a ZIP archive, and those begin with the letters PK.
    EXPECT_TRUE(read(xlsx).startsWith("PK"));
}

TEST_F(DiotCommandsTest, ErrorsRefuseTheTextFileButTheWorkingPaperIsWritten) {
    // The row is complete, but its file is cut inside the first tag, so the failure comes from
    // reading the XML and not from finding the invoice.
    add_invoice(QStringLiteral("10"), QStringLiteral("2025-06-10T10:00:00"), QByteArray("<roto"));
    const QString txt = env_.path(QStringLiteral("out/diot.txt"));
    const QString xlsx = env_.path(QStringLiteral("out/diot.xlsx"));
    // Both outputs are asked for in the same run, to show that the error stops one of them and not
    // the other.
    test::CliRun run = test::run_quillan(period({QStringLiteral("--txt"), txt, QStringLiteral("--xlsx"), xlsx}));
    EXPECT_EQ(run.code, 1);
    // The JSON is printed on standard output even when the exit code is 1, so a script can still
    // learn what went wrong.
    const auto out = nlohmann::ordered_json::parse(run.out.toStdString());
    ASSERT_EQ(out["errors"].size(), 1u);
    EXPECT_EQ(out["errors"][0]["tipo"], "XML_INVALIDO");
    // The path was given on the command line, but the JSON reports null because no file was
    // produced there.
    EXPECT_TRUE(out["txt"].is_null());
    // Only the heading is compared, since the details follow it. It is decoded as UTF-8 because of
    // its accented letter.
    EXPECT_TRUE(QString::fromUtf8(run.err).startsWith(QString::fromUtf8("No se generó el archivo TXT:\n")));
    EXPECT_FALSE(QFile::exists(txt));
    EXPECT_TRUE(QFile::exists(xlsx));

    // The only invoice is from June 2025, so January 2024 has no records. The same `txt` path can
    // be used again because the check above showed that the first run left nothing there.
    test::CliRun empty = test::run_quillan(
        {QStringLiteral("diot"), QStringLiteral("--rfc"), OWNER, QStringLiteral("--from"), QStringLiteral("2024-01-01"),
         QStringLiteral("--to"), QStringLiteral("2024-01-31"), QStringLiteral("--txt"), txt});
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(nlohmann::ordered_json::parse(empty.out.toStdString())["records"], 0);
    EXPECT_FALSE(QFile::exists(txt));  // no zero-byte file for a period without records
}

}  // namespace
}  // namespace quillan
