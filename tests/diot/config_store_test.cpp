/*
 * Drives the store of DIOT provider settings, which is nested by owner and then by provider, and
 * checks both the values it returns and the bytes it leaves on disk. Each test creates a TempEnv
 * before it touches the store, and the first one relies on finding nothing there. Writes go
 * through upsert, which validates, or through save_all, which the last test uses to plant entries
 * that a later read must refuse. Refused calls are compared by message text, and the file is
 * inspected afterwards to see what the refusal did to it.
 */
#include "diot/diot_config_store.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>

#include "core/config.h"
#include "core/errors.h"
#include "support/temp_env.h"

namespace quillan::diot {
namespace {

const QString OWNER = QStringLiteral("EKU9003173C9");

// A file that cannot be opened gives an empty array, so a missing file and an empty one look the
// same to the caller.
QByteArray file_bytes() {
    QFile f(config::diot_provider_config_file());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Turns a ValidationError into its message so that a test can compare the exact text. Another
// exception type passes through and fails the test, and a call that succeeds gives a marker that
// matches none of the expected messages.
QString refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const ValidationError& e) {
        return e.message();
    }
    return QStringLiteral("(no error)");
}

TEST(DiotConfigStore, UpsertStoresTheFieldsInOrderAndReadsBack) {
    test::TempEnv env;
    EXPECT_TRUE(load_all().empty());
    EXPECT_TRUE(configs_for_owner(OWNER).empty());
    // The provider key is normalized before it is stored: the leading space goes and the letters
    // become upper case. The percentage loses its trailing zero, so 60.50 is kept as 60.5.
    const ordered_json stored = upsert(OWNER, QStringLiteral(" aaa010101aaa"),
                                       {{QStringLiteral("porcentaje_acreditable"), QStringLiteral("60.50")},
                                        {QStringLiteral("razon_no_acreditable"), QStringLiteral("PROPORCION")}});
    EXPECT_EQ(stored["rfc"], "AAA010101AAA");
    EXPECT_EQ(stored["porcentaje_acreditable"], "60.5");
    (void)upsert(OWNER, QStringLiteral("BBB010101BB1"),
                 {{QStringLiteral("nombre_extranjero"), QString::fromUtf8("Compañía")}});

    const QByteArray bytes = file_bytes();
    // The literal is split before the last letter because a hex escape takes in as many hex digits
    // as follow it; written together, the a would become part of \xAD.
    EXPECT_TRUE(
        bytes.contains("\"Compa\xC3\xB1\xC3\xAD"
                       "a\""));  // non-ASCII as it is
    EXPECT_TRUE(bytes.contains("\n  \"EKU9003173C9\": {\n    \"AAA010101AAA\": {\n      \"rfc\": "));
    const ordered_json all = load_all();
    std::vector<std::string> order;
    // The first upsert gave two fields, yet eleven members are expected, so the ones left out are
    // written too, in a fixed order.
    for (const auto& [k, v] : all[OWNER.toStdString()]["AAA010101AAA"].items()) order.push_back(k);
    EXPECT_EQ(order, (std::vector<std::string>{"rfc", "tipo_tercero", "tipo_operacion", "id_fiscal_extranjero",
                                               "nombre_extranjero", "pais_residencia", "jurisdiccion_otro", "region",
                                               "porcentaje_acreditable", "razon_no_acreditable", "efectos_fiscales"}));
    const auto configs = configs_for_owner(OWNER);
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs.at(QStringLiteral("AAA010101AAA")).razon_no_acreditable, QStringLiteral("PROPORCION"));
    // The owner key is exact: another case finds nothing.
    EXPECT_TRUE(configs_for_owner(QStringLiteral("eku9003173c9")).empty());
}

TEST(DiotConfigStore, AnInvalidConfigurationChangesNothing) {
    test::TempEnv env;
    (void)upsert(OWNER, QStringLiteral("AAA010101AAA"), {});
    // The valid upsert above makes sure there is stored content to compare with after the
    // refusals.
    const QByteArray before = file_bytes();
    EXPECT_EQ(refusal([] {
                  (void)upsert(OWNER, QStringLiteral("AAA010101AAA"),
                               {{QStringLiteral("tipo_tercero"), QStringLiteral("15")},
                                {QStringLiteral("tipo_operacion"), QStringLiteral("87")}});
              }),
              QStringLiteral("Proveedor global debe usar XAXX010101000"));
    // Two wrong fields give one message, with the complaints joined by a semicolon in field order.
    EXPECT_EQ(refusal([] {
                  (void)upsert(OWNER, QStringLiteral("AAA010101AAA"),
                               {{QStringLiteral("region"), QStringLiteral("X")},
                                {QStringLiteral("efectos_fiscales"), QStringLiteral("9")}});
              }),
              QString::fromUtf8("Región/tipo de acto inválido; Efectos fiscales debe ser 01 o 02"));
    EXPECT_EQ(file_bytes(), before);
}

TEST(DiotConfigStore, ACorruptFileIsKeptAsideByteForByteAndNotReplaced) {
    test::TempEnv env;
    // QFile creates a file but not its missing parent directories, so the open below needs this.
    QDir().mkpath(config::data_dir());
    const QByteArray corrupt = "{\"EKU9003173C9\": {\"AAA010101AAA\": {\"rfc\": \"AAA0";
    QFile f(config::diot_provider_config_file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(corrupt);
    f.close();
    // load_checked reports the damage as a state while load_all gives an empty result. An upsert
    // that built on that empty result would overwrite the damaged data with a single provider,
    // which is why it has to refuse.
    EXPECT_EQ(load_checked().state, StoreState::Unreadable);
    EXPECT_TRUE(load_all().empty());

    const QString message = refusal([] { (void)upsert(OWNER, QStringLiteral("BBB010101BB1"), {}); });
    EXPECT_TRUE(
        message.startsWith(QString::fromUtf8("No se pudo leer el archivo de clasificaciones DIOT; no se "
                                             "guardó ningún cambio. El archivo se conservó "
                                             "como diot_provider_config.json.ilegible-")))
        << message.toStdString();
    EXPECT_FALSE(QFile::exists(config::diot_provider_config_file()));
    // The text after the last hyphen is not fixed by the test, so the kept file is found by
    // pattern. The size is asserted before front() is used, which needs a non-empty list.
    const QStringList aside =
        QDir(config::data_dir()).entryList({QStringLiteral("diot_provider_config.json.ilegible-*")}, QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QDir(config::data_dir()).filePath(aside.front()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), corrupt);
}

TEST(DiotConfigStore, AStoredProviderWithAnUnknownMemberOrNoRfcFails) {
    test::TempEnv env;
    // save_all accepts the member color without complaint; the refusal comes when the entry is
    // turned into a typed configuration.
    ordered_json data = {{"EKU9003173C9", {{"AAA010101AAA", {{"rfc", "AAA010101AAA"}, {"color", "azul"}}}}}};
    save_all(data);
    EXPECT_THROW((void)configs_for_owner(OWNER), ValidationError);
    data = {{"EKU9003173C9", {{"AAA010101AAA", {{"region", "RFN"}}}}}};
    save_all(data);
    EXPECT_THROW((void)configs_for_owner(OWNER), ValidationError);
    // The provider key does not stand in for the rfc member: the entry before this one failed
    // without it, and this one passes once it is present.
    data = {{"EKU9003173C9", {{"AAA010101AAA", {{"rfc", "AAA010101AAA"}, {"region", "RFN"}}}}}};
    save_all(data);
    const auto configs = configs_for_owner(OWNER);
    EXPECT_EQ(configs.at(QStringLiteral("AAA010101AAA")).region, QStringLiteral("RFN"));
    EXPECT_EQ(configs.at(QStringLiteral("AAA010101AAA")).tipo_operacion, QStringLiteral("85"));  // default
}

}  // namespace
}  // namespace quillan::diot
