// `quillan import-folder`, run as a user would: the real program over a real folder and data folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db.h"
#include "support/accounts_fixture.h"
#include "support/cfdi_generator.h"
#include "support/cli_run.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

TEST(ImportFolderCommand, ImportsAndRegistersFoundIds) {
    test::TempEnv env;
    env.prepare_data_folder();
    {
        // The account must be committed before the program starts, as it is looked up from another
        // process; the last part of the test shows that an unregistered RFC is refused.
        UnitOfWork db;
        (void)test::insert_account(db, QStringLiteral("EKU9003173C9"));
        db.commit();
    }
    // Generated for the same RFC as the account, so the invoice belongs to it and can be imported.
    test::CfdiGenerator gen(3, QStringLiteral("EKU9003173C9"));
    const test::GeneratedCfdi doc = gen.make('I');
    env.write(QStringLiteral("carpeta/a.xml"), doc.xml);
    // The folder also holds a plain log with a request id in lower case. The command has to find
    // it inside the text, not only read the XML files.
    const QString log =
        env.write(QStringLiteral("carpeta/app.log"), "IdSolicitud: 4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9\n");
    const QString folder = env.path(QStringLiteral("carpeta"));

    const test::CliRun first = test::run_quillan(
        {QStringLiteral("import-folder"), QStringLiteral("--rfc"), QStringLiteral("eku9003173c9"), folder});
    ASSERT_EQ(first.code, 0) << first.err.toStdString();
    const auto out = nlohmann::ordered_json::parse(first.out.toStdString());
    std::vector<std::string> keys;
    // The JSON type keeps the order in which keys were printed, so this checks their order as well
    // as their names.
    for (const auto& [key, value] : out.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"new", "duplicates", "errors", "ids_added", "ids_existing", "messages",
                                              "found_ids"}));
    EXPECT_EQ(out["new"], 1);
    EXPECT_EQ(out["ids_added"], 1);
    EXPECT_EQ(out["messages"].back(), "OK a.xml · " + doc.uuid.toStdString());
    // The id comes back in upper case, followed by what was done with it and the file it was found
    // in.
    EXPECT_EQ(out["found_ids"], nlohmann::ordered_json::array(
                                    {"4E3F1A2B-9C8D-4E7F-A6B5-C4D3E2F1A0B9 | AGREGADO | " + log.toStdString()}));

    // The same folder again: the invoice counts as a duplicate and the id as already existing, so
    // a repeated run adds neither twice.
    const test::CliRun second = test::run_quillan(
        {QStringLiteral("import-folder"), QStringLiteral("--rfc"), QStringLiteral("EKU9003173C9"), folder});
    const auto again = nlohmann::ordered_json::parse(second.out.toStdString());
    EXPECT_EQ(again["duplicates"], 1);
    EXPECT_EQ(again["ids_existing"], 1);

    const test::CliRun unknown = test::run_quillan(
        {QStringLiteral("import-folder"), QStringLiteral("--rfc"), QStringLiteral("XAXX010101000"), folder});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(QString::fromUtf8(unknown.err), QStringLiteral("RFC no encontrado.\n"));
    // Leaving out `--rfc` is a wrong use and gives 2, while the unknown but well-placed RFC above
    // gives 1.
    EXPECT_EQ(test::run_quillan({QStringLiteral("import-folder"), folder}).code, 2);
}

}  // namespace
}  // namespace quillan
