// `quillan rfc add|list`, run as a user would: the real program, the passphrase on standard input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"
#include "support/cli_run.h"

namespace quillan {
namespace {

class RfcCommandsTest : public ::testing::Test {
  protected:
    QStringList add_args(const QString& cer, const QString& key) const {
        return {QStringLiteral("rfc"),    QStringLiteral("add"),
                QStringLiteral("--rfc"),  QStringLiteral(" pelj800101ab1"),
                QStringLiteral("--name"), QStringLiteral("Juana Pérez"),
                QStringLiteral("--cer"),  cer,
                QStringLiteral("--key"),  key};
    }
    test::TempEnv env_;
    test::TestEfirma e_ = test::make_test_efirma(env_.path(QStringLiteral("fiel")));
};

TEST_F(RfcCommandsTest, AddReadsThePassphraseFromStandardInput) {
    test::CliRun wrong = test::run_quillan(add_args(e_.cer, e_.key), "equivocada\n");
    EXPECT_EQ(wrong.code, 1);
    EXPECT_TRUE(wrong.out.isEmpty());
    EXPECT_EQ(
        QString::fromUtf8(wrong.err),
        QStringLiteral(
            "No fue posible abrir la llave .key. Verifique el archivo y la contraseña de la e.firma.\n"));

    test::CliRun ok = test::run_quillan(add_args(e_.cer_pem, e_.key_pem), e_.passphrase.toUtf8() + "\r\n");
    ASSERT_EQ(ok.code, 0) << ok.err.toStdString();
    auto account = nlohmann::ordered_json::parse(ok.out.toStdString());
    EXPECT_EQ(account["id"], 1);
    EXPECT_EQ(account["rfc"], "PELJ800101AB1");
    EXPECT_EQ(account["name"], "Juana Pérez");
    EXPECT_EQ(account["status"], "VIGENTE");
    EXPECT_EQ(account["valid_from"], e_.valid_from.toString(Qt::ISODate).toStdString());
    EXPECT_EQ(account["valid_to"], e_.valid_to.toString(Qt::ISODate).toStdString());
    std::vector<std::string> keys;
    for (const auto& item : account.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "rfc", "name", "status", "valid_from", "valid_to"}));

    test::CliRun list = test::run_quillan({QStringLiteral("rfc"), QStringLiteral("list")});
    ASSERT_EQ(list.code, 0) << list.err.toStdString();
    auto rows = nlohmann::ordered_json::parse(list.out.toStdString());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["rfc"], "PELJ800101AB1");
    EXPECT_EQ(rows[0]["status"], "VIGENTE");
}

TEST_F(RfcCommandsTest, PassphraseIsNeverAnArgument) {
    QStringList args = add_args(e_.cer, e_.key);
    args << QStringLiteral("--password") << e_.passphrase;
    test::CliRun r = test::run_quillan(args, e_.passphrase.toUtf8() + "\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(r.err.contains(e_.passphrase.toUtf8()));
    test::CliRun empty = test::run_quillan(add_args(e_.cer, e_.key));  // nothing on standard input
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(QString::fromUtf8(empty.err),
              QStringLiteral("Capture la contraseña de la llave privada .key.\n"));
    test::CliRun list = test::run_quillan({QStringLiteral("rfc"), QStringLiteral("list")});
    EXPECT_EQ(list.out.trimmed(), QByteArray("[]"));
}

}  // namespace
}  // namespace quillan
