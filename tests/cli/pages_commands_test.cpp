// `quillan home`, `payments`, `payroll` and `alerts`, run as a user would over a small archive: the JSON
// each prints is what its page shows.
#include <QProcess>

#include "core/json.h"
#include "pages/archive_fixture.h"
#include "support/temp_env.h"

namespace quillan::pages {
namespace {

using namespace test_archive;

// `json` stays null when the program printed nothing on standard output.
struct CliRun {
    int exit_code = -1;
    nlohmann::ordered_json json;
    QString err;
};

CliRun run_quillan(const QStringList& args) {
    QProcess p;
    p.start(test::built_program(QStringLiteral("quillan")), args);
    EXPECT_TRUE(p.waitForFinished(120000));
    CliRun run;
    run.exit_code = p.exitCode();
    run.err = QString::fromUtf8(p.readAllStandardError());
    const QByteArray out = p.readAllStandardOutput();
    // Parsing empty text would throw, and a refused command may print only to the error output, so
    // the parse is skipped then.
    if (!out.trimmed().isEmpty()) run.json = nlohmann::ordered_json::parse(out.toStdString());
    return run;
}

class PagesCommandsTest : public ArchiveTest {
protected:
    // The base set-up goes first because `db_` is used right after it. The rows below are the
    // whole archive, and the totals in the tests are worked out from them.
    void SetUp() override {
        ArchiveTest::SetUp();
        db_->exec(
            "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, "
            "created_at) VALUES (?, 'Empresa Demo', '', '', '', 1, '2025-01-01 00:00:00.000000')",
            {OWNER});
        // The only PPD invoice: 1160.00, of which the receipt below pays 580.00, leaving a balance
        // of 580.00.
        add({.uuid = QStringLiteral("PPD-1"),
             .metodo_pago = QStringLiteral("PPD"),
             .fecha = QStringLiteral("2025-03-02T10:00:00"),
             .total = QStringLiteral("1160.00")});
        // In dollars, so the income card has to convert it: 100.00 at 17 is 1,700.00 pesos.
        add({.uuid = QStringLiteral("USD-1"),
             .fecha = QStringLiteral("2025-03-03T10:00:00"),
             .total = QStringLiteral("100.00"),
             .moneda = QStringLiteral("USD"),
             .tipo_cambio = QStringLiteral("17.000000")});
        add({.uuid = QStringLiteral("NOM-1"),
             .tipo = QStringLiteral("N"),
             .fecha = QStringLiteral("2025-03-15T10:00:00"),
             .nombre_receptor = QStringLiteral("JOSÉ NÚÑEZ"),
             .tiene_nomina = 1});
        // The first payment names its invoice in lower case and must still match PPD-1. The second
        // names a document that is not in the archive, which is what the orphan alert reports.
        add_receipt(QStringLiteral("REP-1"),
                    {{.uuid_relacionado = QStringLiteral("ppd-1"), .imp_pagado = QStringLiteral("580.00")},
                     {.uuid_relacionado = QStringLiteral("GONE"), .imp_pagado = QStringLiteral("5.00")}});
        // The commands run in another process and see only what has been committed.
        db_->commit();
    }
    // In lower case on purpose, while the account is stored in upper case.
    QStringList rfc() const { return {QStringLiteral("--rfc"), OWNER.toLower()}; }
};

TEST_F(PagesCommandsTest, EachPagePrintsItsCardsAndRows) {
    const CliRun payments = run_quillan(QStringList{QStringLiteral("payments")} + rfc());
    ASSERT_EQ(payments.exit_code, 0) << payments.err.toStdString();
    EXPECT_EQ(payments.json["cards"]["Facturas PPD"], 1);
    EXPECT_EQ(payments.json["cards"]["Parciales"], 1);
    EXPECT_EQ(payments.json["rows"][0]["saldo"], "$580.00");
    // The only PPD invoice is partly paid, so this filter leaves no rows. The cards still count
    // it, because they describe the archive and not the filtered list.
    const CliRun paid = run_quillan(QStringList{QStringLiteral("payments")} + rfc() +
                                    QStringList{QStringLiteral("--status"), QStringLiteral("PAGADA")});
    ASSERT_EQ(paid.exit_code, 0) << paid.err.toStdString();
    EXPECT_TRUE(paid.json["rows"].empty());
    EXPECT_EQ(paid.json["cards"]["Facturas PPD"], 1);

    // The name is stored in capitals and searched in small letters. SQLite's built-in case folding
    // covers ASCII only, so É, Ú and Ñ match only if the search handles them itself.
    const CliRun payroll = run_quillan(QStringList{QStringLiteral("payroll")} + rfc() +
                                       QStringList{QStringLiteral("--text"), QStringLiteral("josé núñez")});
    ASSERT_EQ(payroll.exit_code, 0) << payroll.err.toStdString();
    EXPECT_EQ(payroll.json["cards"]["CFDI Nómina"], 1);
    EXPECT_EQ(payroll.json["cards"]["Total CFDI Nómina"], "$100.00");
    EXPECT_EQ(payroll.json["rows"][0]["uuid"], "NOM-1");

    const CliRun alerts = run_quillan(QStringList{QStringLiteral("alerts")} + rfc());
    ASSERT_EQ(alerts.exit_code, 0) << alerts.err.toStdString();
    // One finding for the open balance of PPD-1 and one for the payment to GONE, in that order.
    ASSERT_EQ(alerts.json["findings"].size(), 2u);
    EXPECT_EQ(alerts.json["findings"][0]["regla"], "PPD con saldo");
    EXPECT_EQ(alerts.json["findings"][0]["importe"], "$580.00");
    EXPECT_EQ(alerts.json["findings"][1]["regla"], "REP huérfano");
    EXPECT_EQ(alerts.json["cards"]["Revisar"], 2);

    // The month is given so that the result does not depend on the day the test runs.
    const CliRun home = run_quillan(QStringList{QStringLiteral("home")} + rfc() +
                                    QStringList{QStringLiteral("--month"), QStringLiteral("2025-03")});
    ASSERT_EQ(home.exit_code, 0) << home.err.toStdString();
    EXPECT_EQ(home.json["subtitle"], "EKU9003173C9 · Empresa Demo");
    EXPECT_EQ(home.json["cards"]["Ingresos · Marzo 2025"], "$2,860.00");  // 1,160.00 + USD 100 at 17.00
    // PPD-1, USD-1 and NOM-1 are the three of March. The receipt brings the stored total to four.
    EXPECT_EQ(home.json["cards"]["CFDI · Marzo 2025"], "3");
    EXPECT_EQ(home.json["cards"]["CFDI guardados en total"], "4");
    // The chart covers the twelve months that end with the chosen one, and months without invoices
    // keep their place in the series.
    EXPECT_EQ(home.json["chart"]["title"], "Ingresos vs Egresos · Abr 2024 a Mar 2025");
    EXPECT_EQ(home.json["chart"]["series"].size(), 12u);
    EXPECT_EQ(home.json["pie"][0]["etiqueta"], "Ingreso · 2");
    // All four stored documents are listed, including the receipt that the March card leaves out.
    EXPECT_EQ(home.json["recent"].size(), 4u);
    ASSERT_EQ(home.json["attention"].size(), 1u);  // no local backup yet
    EXPECT_EQ(home.json["attention"][0]["texto"], "No hay un respaldo reciente de sus datos.");
}

TEST_F(PagesCommandsTest, BadOptionsAndUnknownRfcsAreRefused) {
    // An unknown status and a month 13 are both caught as wrong use, hence 2.
    EXPECT_EQ(run_quillan(QStringList{QStringLiteral("payments")} + rfc() +
                          QStringList{QStringLiteral("--status"), QStringLiteral("OTRO")})
                  .exit_code,
              2);
    EXPECT_EQ(run_quillan(QStringList{QStringLiteral("home")} + rfc() +
                          QStringList{QStringLiteral("--month"), QStringLiteral("2025-13")})
                  .exit_code,
              2);
    // A well-formed RFC without an account is a failed command, not a wrong use, so it gives 1 and
    // a message that says so.
    const CliRun unknown =
        run_quillan({QStringLiteral("alerts"), QStringLiteral("--rfc"), QStringLiteral("AAA010101AAA")});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_TRUE(unknown.err.contains(QStringLiteral("no está registrado"))) << unknown.err.toStdString();
}

}  // namespace
}  // namespace quillan::pages
