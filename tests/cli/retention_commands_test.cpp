// `quillan retenciones …`, run as a user would: the real program, the stored account's e.firma, the
// loopback SAT.
#include <gtest/gtest.h>

#include <QDate>
#include <QProcess>

#include "support/download_fixture.h"
#include "support/retention_generator.h"
#include "support/zip_builder.h"

namespace quillan {
namespace {

// Runs the retention subcommands in the real executable and checks exit codes, JSON output and
// Spanish error text. quillan_ret starts one process per command and returns what it left in a
// CliResult. The processes share nothing in memory, so whatever one command stores has to be found
// by the next: imports show up in the listing, and the id that submit prints is handed to verify
// and then to download. The steps inside each test therefore depend on their order.
struct CliResult {
    int code = -1;
    nlohmann::ordered_json out;
    QString err;
};

// Puts "retenciones" before the given arguments and waits up to two minutes for the child. EXPECT
// only records a timeout, so the function still returns. When the child prints nothing, out stays
// null JSON; output that is not JSON makes parse throw, which fails the test.
CliResult quillan_ret(const QStringList& args) {
    QProcess p;
    p.start(test::built_program(QStringLiteral("quillan")), QStringList{QStringLiteral("retenciones")} + args);
    EXPECT_TRUE(p.waitForFinished(120000));
    CliResult r;
    r.code = p.exitCode();
    r.err = QString::fromUtf8(p.readAllStandardError());
    const QByteArray out = p.readAllStandardOutput();
    if (!out.isEmpty()) r.out = nlohmann::ordered_json::parse(out.toStdString());
    return r;
}

class RetentionCommandsTest : public test::SatDownloadTest {
protected:
    // The default date is worked out at each call: two days ago at 10:00, which lies inside the
    // seven-day window the submit test asks for. The account is the recipient, which is what makes
    // the document one of its "recibidas".
    QByteArray doc(const QString& fecha = QDate::currentDate().addDays(-2).toString(Qt::ISODate) +
                                          QStringLiteral("T10:00:00")) {
        test::RetentionDoc d;
        d.rfc_receptor = account.rfc;
        d.fecha_exp = fecha;
        return test::retention_xml(d);
    }
    // The RFC goes in lower case, so the commands succeed only if they match it to the account
    // whatever its case.
    QStringList rfc() const { return {QStringLiteral("--rfc"), account.rfc.toLower()}; }
};

TEST_F(RetentionCommandsTest, ImportZipAndList) {
    // The two files sit at different depths, so the expected count of 2 holds only if import walks
    // into subfolders.
    env.write(QStringLiteral("carpeta/a.xml"), doc(QStringLiteral("2024-01-05T10:00:00")));
    env.write(QStringLiteral("carpeta/b/b.xml"), doc(QStringLiteral("2024-02-05T10:00:00")));
    const CliResult imported =
        quillan_ret(QStringList{QStringLiteral("import")} + rfc() + QStringList{env.path(QStringLiteral("carpeta"))});
    // ASSERT rather than EXPECT: after a failure out may be null, and looking up a key in a const
    // null JSON value is undefined.
    ASSERT_EQ(imported.code, 0) << imported.err.toStdString();
    EXPECT_EQ(imported.out["imported"], 2);

    const QString zip = env.write(QStringLiteral("r.zip"), test::build_zip({{QStringLiteral("x/c.xml"), doc()}}));
    const CliResult zipped = quillan_ret(QStringList{QStringLiteral("zip")} + rfc() + QStringList{zip});
    ASSERT_EQ(zipped.code, 0) << zipped.err.toStdString();
    EXPECT_EQ(zipped.out["imported"], 1);

    const CliResult listed = quillan_ret(QStringList{QStringLiteral("list")} + rfc());
    ASSERT_EQ(listed.code, 0) << listed.err.toStdString();
    EXPECT_EQ(listed.out["count"], 3);
    // The fixed dates are January and February 2024 and the zipped document is two days old, so
    // the February one is in the middle whether the list runs oldest or newest first.
    EXPECT_EQ(listed.out["documents"][1]["fecha_exp"], "2024-02-05T10:00:00");

    // The name ends in .zip but the content is plain text, so the refusal has to come from reading
    // the file and not from its extension.
    const CliResult not_zip = quillan_ret(QStringList{QStringLiteral("zip")} + rfc() +
                                          QStringList{env.write(QStringLiteral("n.zip"), "texto")});
    EXPECT_EQ(not_zip.code, 1);
    EXPECT_TRUE(not_zip.err.contains(QStringLiteral("El archivo seleccionado no es un ZIP válido.")))
        << not_zip.err.toStdString();
    // Missing arguments are a usage error and exit with 2, while a well-formed command that fails,
    // like the one above, exits with 1.
    EXPECT_EQ(quillan_ret({QStringLiteral("submit")}).code, 2);
}

TEST_F(RetentionCommandsTest, SubmitVerifyDownloadWithTheStoredEfirma) {
    add_documents({doc(), doc()});
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    // Seven days back to today takes in both documents, which are dated two days ago.
    const QString from = QDate::currentDate().addDays(-7).toString(Qt::ISODate);
    const CliResult submitted = quillan_ret(QStringList{QStringLiteral("submit")} + rfc() +
                                            QStringList{QStringLiteral("--direction"), QStringLiteral("recibidas"),
                                                        QStringLiteral("--from"), from, QStringLiteral("--to"), today});
    ASSERT_EQ(submitted.code, 0) << submitted.err.toStdString();
    // This id is the only link between the three steps: verify and download run as new processes
    // and receive it as an argument.
    const QString id = QString::fromStdString(submitted.out["response"]["IdSolicitud"].get<std::string>());

    const CliResult verified = quillan_ret(QStringList{QStringLiteral("verify")} + rfc() + QStringList{id});
    ASSERT_EQ(verified.code, 0) << verified.err.toStdString();
    // State 3 comes with the message that the request is finished and its packages can be
    // downloaded, so verify runs before download.
    EXPECT_EQ(verified.out["state"], 3);
    EXPECT_EQ(verified.out["message"], "Solicitud TERMINADA. Puede descargar los paquetes.");

    const CliResult downloaded = quillan_ret(QStringList{QStringLiteral("download")} + rfc() + QStringList{id});
    ASSERT_EQ(downloaded.code, 0) << downloaded.err.toStdString();
    EXPECT_EQ(downloaded.out["imported"], 2);

    const CliResult listed = quillan_ret(QStringList{QStringLiteral("list")} + rfc());
    EXPECT_EQ(listed.out["count"], 2);
    ASSERT_EQ(listed.out["requests"].size(), 1u);
    EXPECT_EQ(listed.out["requests"][0]["sat_request_id"], id.toStdString());
    // get<std::string> throws on null, so this requires a recorded text value and not just the
    // presence of the key.
    EXPECT_FALSE(listed.out["requests"][0]["downloaded_at"].get<std::string>().empty());

    (*sim)->add_fault({QStringLiteral("solicitud"), QStringLiteral("code"), 0, QStringLiteral("5002"), 1, {}});
    // The fault added just above answers this request with code 5002. It is added only now so that
    // the earlier submit goes through. A refusal by the SAT has to end in exit 1, with both its
    // code and its text on standard error.
    const CliResult refused = quillan_ret(QStringList{QStringLiteral("submit")} + rfc() +
                                          QStringList{QStringLiteral("--direction"), QStringLiteral("emitidas"),
                                                      QStringLiteral("--from"), from, QStringLiteral("--to"), today});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.contains(QStringLiteral("(código 5002): Código simulado"))) << refused.err.toStdString();
}

}  // namespace
}  // namespace quillan
