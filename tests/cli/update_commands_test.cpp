// `quillan update check [--install]`, run as a user would, against a loopback update service.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/config.h"
#include "core/crypto.h"
#include "support/cli_run.h"
#include "support/temp_env.h"
#include "support/update_server.h"

namespace quillan {
namespace {

using test::UpdateServer;

// Checks the update command against a loopback server that publishes a signed catalogue and serves
// an installer. payload builds the catalogue entry from the fixture's installer bytes, so the hash
// announced and the file served agree. One test follows an accepted offer from report to download,
// and the other shows that a bad signature stops everything before a file is written.
class UpdateCommandTest : public ::testing::Test {
protected:
    // update_available and mandatory are true whatever the version, so a test can tell whether the
    // program trusts those flags or compares versions itself. The hash is computed from installer
    // at each call.
    nlohmann::json payload(const std::string& version) const {
        return {{"latest_version", version},
                {"update_available", true},
                {"mandatory", true},
                {"release_notes", "Notas"},
                {"download_url", "files/setup.exe"},
                {"sha256", crypto::sha256(installer).toHex().toStdString()},
                {"filename", "Setup.exe"}};
    }
    test::TempEnv env;
    UpdateServer server;
    QByteArray installer = UpdateServer::fake_installer(5000);
};

TEST_F(UpdateCommandTest, ReportsTheOfferAndDownloadsWithInstall) {
    server.serve_file("/files/setup.exe", installer);
    // The same version as the running program: newer has to be false even though the catalogue
    // says an update is available.
    server.publish(payload("2.9.0"));
    test::CliRun current = test::run_quillan({QStringLiteral("update"), QStringLiteral("check")});
    ASSERT_EQ(current.code, 0) << current.err_text().toStdString();
    EXPECT_EQ(current.json()["newer"], false);
    EXPECT_EQ(current.json()["current_version"], "2.9.0");
    EXPECT_EQ(current.json()["verified"], true);

    // 2.10.0 is newer than 2.9.0 only when the parts are compared as numbers, 10 against 9;
    // compared as text, "2.10.0" would sort first.
    server.publish(payload("2.10.0"));
    test::CliRun newer = test::run_quillan({QStringLiteral("update"), QStringLiteral("check")});
    ASSERT_EQ(newer.code, 0) << newer.err_text().toStdString();
    EXPECT_EQ(newer.json()["newer"], true);
    EXPECT_EQ(newer.json()["mandatory"], true);
    EXPECT_EQ(newer.json()["latest_version"], "2.10.0");
    // Without --install the check only reports, so the installer must not have been requested.
    EXPECT_EQ(server.hits("/files/setup.exe"), 0);

    // This system cannot run the Windows installer: it is downloaded and checked, not started.
    test::CliRun install =
        test::run_quillan({QStringLiteral("update"), QStringLiteral("check"), QStringLiteral("--install")});
    EXPECT_EQ(install.code, 1);
    EXPECT_EQ(install.json()["started"], false);
    const QString path = QString::fromStdString(install.json()["installer"].get<std::string>());
    // The file takes its name from the catalogue's filename field, not from the last part of the
    // download URL, which is "setup.exe" in lower case.
    EXPECT_EQ(path, QDir(config::updates_dir()).filePath(QStringLiteral("Setup.exe")));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), installer);
}

TEST_F(UpdateCommandTest, RefusedSignatureFails) {
    nlohmann::json p = payload("2.10.0");
    server.publish(p);
    p["download_url"] = "https://127.0.0.1:8443/otro.exe";  // altered after signing
    // The signature is made with a newly generated key over the text "x", so neither the key nor
    // the signed content fits this payload.
    server.set_catalogue(QByteArray::fromStdString(nlohmann::json{
        {"ok", true},
        {"payload", p},
        {"signature", crypto::ed25519_sign(crypto::ed25519_generate_private(), "x").toBase64().toStdString()}}
                                                       .dump()));
    test::CliRun run =
        test::run_quillan({QStringLiteral("update"), QStringLiteral("check"), QStringLiteral("--install")});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.err_text().contains(QStringLiteral("La firma criptográfica del servidor no es válida")))
        << run.err_text().toStdString();
    // With --install given, an empty folder shows that the signature is checked before anything is
    // saved.
    EXPECT_TRUE(QDir(config::updates_dir()).entryList(QDir::Files).isEmpty());
}

}  // namespace
}  // namespace quillan
