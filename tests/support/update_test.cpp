// The updater against a loopback HTTPS update service signed with a test key: the version order, the
// catalogue and its signature, the canonical form against signatures made by the OpenSSL command line, the
// address checks and the download checks, which never leave anything behind in the updates folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <functional>

#include "core/config.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "platform/installer.h"
#include "support/temp_env.h"
#include "support/update_catalogue.h"
#include "support/update_install.h"
#include "support/update_server.h"
#include "support/update_version.h"

namespace quillan::support {
namespace {

using nlohmann::json;
using test::UpdateServer;

// The text of the ValidationError `fn` raises; empty when it raises none.
QString error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValidationError& e) {
        return e.message();
    }
    return {};
}

QStringList updates_folder_entries() {
    return QDir(config::updates_dir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

TEST(UpdateVersion, OrderOfVersionStrings) {
    struct Case {
        const char* newer;
        const char* older;
    };
    const Case cases[] = {
        {"2.10.0", "2.9.0"},
        {"2.9.1", "2.9.0"},
        {"3.0.0", "2.99.99"},
        {"2.9.0", "2.9.0-rc.1"},
        {"2.9.0-rc.1", "2.9.0beta2"},
        {"2.9.0beta2", "2.9.0.beta1"},
        {"2.9.0-BETA", "2.9.0alpha-7"},
        {"2.9.0rc-2", "2.9.0-rc.1"},
        {"2.9.0.rc", "2.9.0-beta.9"},
        {"0.0.1", "no es versión"},
        {"0.0.0", "2.9"},
        {"0.0.0-alpha", "2.9.0-"},
        {"0.0.0-alpha", "2.9.0-gamma1"},
        {"0.0.0-alpha", "v2.9.0"},
    };
    for (const Case& c : cases) {
        EXPECT_GT(version_key(QString::fromUtf8(c.newer)), version_key(QString::fromUtf8(c.older)))
            << c.newer << " > " << c.older;
    }
    EXPECT_EQ(version_key(QStringLiteral("2.9.0-rc1")), version_key(QStringLiteral("2.9.0.RC.1")));
    EXPECT_EQ(version_key(QStringLiteral("2.9.0rc")), (VersionKey{2, 9, 0, -1, 0}));
    EXPECT_EQ(version_key(QStringLiteral("2.9.x")), UNPARSABLE_VERSION);
    EXPECT_EQ(version_key(QString()), UNPARSABLE_VERSION);
}

TEST(UpdateInstall, FileNameKeepsItsLastComponent) {
    const std::pair<const char*, const char*> kept[] = {
        {"", "actualizacion.exe"},
        {"Setup-2.10.0.exe", "Setup-2.10.0.exe"},
        {"../../Windows/System32/evil.exe", "evil.exe"},
        {"..\\..\\AppData\\setup.EXE", "setup.EXE"},
        {"C:\\Temp\\x\\setup.exe", "setup.exe"},
        {"C:setup.exe", "setup.exe"},
        {"dir/sub\\mixed/setup.exe", "setup.exe"},
    };
    for (const auto& [given, name] : kept) {
        EXPECT_EQ(installer_file_name(QString::fromUtf8(given)), QString::fromUtf8(name)) << given;
    }
    const char* refused[] = {
        "setup.msi", "setup.exe/", "..", ".", "dir/..", "C:", "a.exe:b.exe", "se?tup.exe", "setup.exe.txt"};
    for (const char* given : refused) {
        EXPECT_EQ(error_of([&] { (void)installer_file_name(QString::fromUtf8(given)); }),
                  QStringLiteral("El archivo de actualización no es un ejecutable Windows válido."))
            << given;
    }
}

// Canonical forms worked out independently (the service's own serializer produces these bytes for these
// inputs): key order by code point, the short escapes, raw UTF-8, number forms.
struct CanonicalVector {
    const char* input;
    QByteArray canonical;
};

std::vector<CanonicalVector> canonical_vectors() {
    return {
        {R"({"b": 1, "a": [true, false, null], "Z": "x"})", R"({"Z":"x","a":[true,false,null],"b":1})"},
        {R"({"release_notes": "Versión 2.10.0\n\t• Corrección de \"comillas\" y \\ barras\u0001\u001f\u007f",
            "ñ": "é", "n": "\u00e9\ud83d\ude00"})",
         QByteArray(R"({"n":"é😀","release_notes":"Versión 2.10.0\n\t• Corrección de \"comillas\" y \\ barras)") +
             QByteArray(R"(\u0001\u001f)") + QByteArray("\x7f") + QByteArray(R"(","ñ":"é"})")},
        // U+FFFF sorts before U+1F600 by code point, although UTF-16 puts the surrogate pair first.
        {R"({"é": 1, "z": 2, "\u00e8": 3, "\ud83d\ude00": 4, "\uffff": 5, "A": 6})",
         QByteArray(R"({"A":6,"z":2,"è":3,"é":1,")") + QByteArray("\xef\xbf\xbf") + QByteArray(R"(":5,"😀":4})")},
        {R"({"f": [1.5, 100.0, 1e-05, 0.0001, 1e16, 1e15, 123456789.125, -0.0, 2.5e-300, 1E2],
            "i": [0, -7, 18446744073709551615, -9223372036854775808]})",
         R"({"f":[1.5,100.0,1e-05,0.0001,1e+16,1000000000000000.0,123456789.125,-0.0,2.5e-300,100.0],)"
         R"("i":[0,-7,18446744073709551615,-9223372036854775808]})"},
        {R"({"payload": {"nested": {"y": [], "x": {}}}, "html": "<b>&amp;</b>", "sep": "\u2028\u2029/"})",
         QByteArray(R"({"html":"<b>&amp;</b>","payload":{"nested":{"x":{},"y":[]}},"sep":")") +
             QByteArray("\xe2\x80\xa8\xe2\x80\xa9/\"}")},
    };
}

TEST(UpdateCatalogue, CanonicalFormMatchesTheVectors) {
    for (const CanonicalVector& v : canonical_vectors()) {
        EXPECT_EQ(canonical_json(json::parse(v.input)), v.canonical) << v.input;
    }
}

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override { server = std::make_unique<UpdateServer>(); }

    json payload(const std::string& version = "2.10.0") const {
        return {{"latest_version", version},
                {"update_available", true},
                {"mandatory", false},
                {"release_notes", "Mejoras"},
                {"download_url", "/files/setup.exe"},
                {"sha256", crypto::sha256(installer).toHex().toStdString()},
                {"filename", "CFDI_Quillan_PRO_Setup.exe"}};
    }
    UpdateOffer offer_for(const json& p) const { return read_offer(p); }

    test::TempEnv env;
    std::unique_ptr<UpdateServer> server;
    QByteArray installer = UpdateServer::fake_installer(3 * 1048576 + 17);
};

TEST_F(UpdateTest, QueryAsksTheCatalogueAndVerifiesItsSignature) {
    server->publish(payload());
    const UpdateAnswer answer = query_update(20);
    EXPECT_TRUE(answer.verified);
    EXPECT_EQ(answer.payload.at("latest_version"), "2.10.0");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/version");
    EXPECT_EQ(requests[0].query.at("current_version"), "2.9.0");
    EXPECT_EQ(requests[0].query.at("channel"), "production");
    EXPECT_EQ(requests[0].user_agent, "CFDI-Quillan-PRO/2.9.0");
    EXPECT_EQ(requests[0].accept, "application/json");
    const UpdateOffer offer = read_offer(answer.payload);
    EXPECT_TRUE(offer_is_newer(offer));
    EXPECT_FALSE(offer_is_newer(read_offer(payload("2.9.0"))));
    EXPECT_FALSE(offer_is_newer(read_offer(payload("2.8.7"))));
    EXPECT_FALSE(offer_is_newer(read_offer(payload("dos punto diez"))));
    json off = payload();
    off["update_available"] = false;
    EXPECT_FALSE(offer_is_newer(read_offer(off)));
}

TEST_F(UpdateTest, RefusedAnswers) {
    const json good = payload();
    const std::string signature =
        crypto::ed25519_sign(server->private_key(), canonical_json(good)).toBase64().toStdString();
    json tampered_payload = good;
    tampered_payload["sha256"] = std::string(64, 'A');
    const QByteArray other_key = crypto::ed25519_generate_private();
    const std::string foreign = crypto::ed25519_sign(other_key, canonical_json(good)).toBase64().toStdString();
    struct Case {
        json answer;
        QString error;
    };
    const Case cases[] = {
        {{{"ok", false}, {"message", "Canal <b>cerrado</b>"}}, QStringLiteral("Canal <b>cerrado</b>")},
        {{{"ok", false}}, QStringLiteral("El servidor rechazó la consulta de actualización.")},
        {{{"ok", true}, {"payload", good}}, QStringLiteral("La respuesta del servidor no contiene una firma válida.")},
        {{{"ok", true}, {"payload", good}, {"signature", ""}},
         QStringLiteral("La respuesta del servidor no contiene una firma válida.")},
        {{{"payload", "2.10.0"}, {"signature", signature}},
         QStringLiteral("La respuesta del servidor no contiene una firma válida.")},
        {{{"ok", true}, {"payload", tampered_payload}, {"signature", signature}},
         QStringLiteral("La firma criptográfica del servidor no es válida: no corresponde al contenido de la "
                        "respuesta.")},
        {{{"ok", true}, {"payload", good}, {"signature", foreign}},
         QStringLiteral("La firma criptográfica del servidor no es válida: no corresponde al contenido de la "
                        "respuesta.")},
        {{{"ok", true}, {"payload", good}, {"signature", "no es base64!"}},
         QStringLiteral("La firma criptográfica del servidor no es válida: no es una firma Ed25519 en base64.")},
        {json::array({1, 2}), QStringLiteral("Respuesta de actualizaciones inválida.")},
    };
    for (const Case& c : cases) {
        server->set_catalogue(QByteArray::fromStdString(c.answer.dump()));
        EXPECT_EQ(error_of([] { (void)query_update(20); }), c.error) << c.answer.dump();
    }
    server->set_catalogue("{\"ok\": tr");
    EXPECT_EQ(error_of([] { (void)query_update(20); }), QStringLiteral("Respuesta de actualizaciones inválida."));
}

TEST_F(UpdateTest, MissingOrDamagedPublicKeyAsksToReinstall) {
    server->publish(payload());
    QFile::remove(server->public_key_file());
    QString error = error_of([] { (void)query_update(20); });
    EXPECT_TRUE(error.startsWith(QStringLiteral("No se encontró la llave pública"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("Reinstale CFDI Quillan PRO"))) << error.toStdString();
    QFile damaged(server->public_key_file());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
    damaged.close();
    error = error_of([] { (void)query_update(20); });
    EXPECT_TRUE(error.contains(QStringLiteral("Reinstale CFDI Quillan PRO"))) << error.toStdString();
}

TEST_F(UpdateTest, NetworkFailureAndMissingAddress) {
    const QString base = server->base_url();
    server.reset();  // nobody listens on that port any more
    auto settings = config::settings();
    settings->setValue(config::key_update_base_url(), base);
    settings->sync();
    const QString error = error_of([] { (void)query_update(6); });
    EXPECT_TRUE(error.startsWith(QStringLiteral("No se pudo consultar actualizaciones: "))) << error.toStdString();
    settings->setValue(config::key_update_base_url(), QString());
    settings->sync();
    EXPECT_EQ(error_of([] { (void)query_update(6); }),
              QStringLiteral("No hay un servicio de actualizaciones configurado."));
}

// The OpenSSL command line signs the canonical vectors with a key of its own; the catalogue carries the
// payload in another layout (blanks, key order, escapes) and must still verify.
TEST_F(UpdateTest, SignaturesOfAnIndependentSignerVerify) {
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    ASSERT_FALSE(openssl.isEmpty()) << "the openssl command (Debian package openssl) is needed";
    const QString key = env.path(QStringLiteral("cli-key.pem"));
    const QString pub = env.path(QStringLiteral("cli-pub.pem"));
    auto run = [&](const QStringList& args) {
        QProcess p;
        p.start(openssl, args);
        EXPECT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    };
    run({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"), QStringLiteral("-out"),
         key});
    run({QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"), QStringLiteral("-out"), pub});
    auto settings = config::settings();
    settings->setValue(config::key_update_public_key_file(), pub);
    settings->sync();
    int n = 0;
    for (const CanonicalVector& v : canonical_vectors()) {
        const QString message = env.write(QStringLiteral("msg%1.bin").arg(n), v.canonical);
        const QString sig = env.path(QStringLiteral("msg%1.sig").arg(n++));
        run({QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"), QStringLiteral("-inkey"),
             key, QStringLiteral("-in"), message, QStringLiteral("-out"), sig});
        QFile sig_file(sig);
        ASSERT_TRUE(sig_file.open(QIODevice::ReadOnly));
        const QByteArray signature = sig_file.readAll().toBase64();
        const QByteArray body = QByteArrayLiteral("{ \"signature\" : \"") + signature +
                                QByteArrayLiteral("\", \"ok\": true, \"payload\":  ") + QByteArray(v.input) +
                                QByteArrayLiteral(" }");
        server->set_catalogue(body);
        EXPECT_EQ(error_of([] { (void)query_update(20); }), QString()) << v.input;
    }
    // One byte of the payload changed after signing.
    QByteArray input = canonical_vectors().front().input;
    const QByteArray signed_bytes = canonical_vectors().front().canonical;
    const QString message = env.write(QStringLiteral("first.bin"), signed_bytes);
    const QString sig = env.path(QStringLiteral("first.sig"));
    run({QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"), QStringLiteral("-inkey"), key,
         QStringLiteral("-in"), message, QStringLiteral("-out"), sig});
    QFile sig_file(sig);
    ASSERT_TRUE(sig_file.open(QIODevice::ReadOnly));
    input.replace("\"b\": 1", "\"b\": 2");
    server->set_catalogue(QByteArrayLiteral("{\"ok\":true,\"signature\":\"") + sig_file.readAll().toBase64() +
                          QByteArrayLiteral("\",\"payload\":") + input + QByteArrayLiteral("}"));
    EXPECT_TRUE(error_of([] {
                    (void)query_update(20);
                }).startsWith(QStringLiteral("La firma criptográfica del servidor no es válida")));
}

TEST_F(UpdateTest, DownloadsChecksAndNamesTheInstaller) {
    server->serve_file("/files/setup.exe", installer);
    // An earlier installer of the same name is replaced.
    QDir().mkpath(config::updates_dir());
    env.write(QDir(env.root())
                  .relativeFilePath(QDir(config::updates_dir()).filePath(QStringLiteral("CFDI_Quillan_PRO_Setup.exe"))),
              "viejo");
    std::vector<std::pair<qint64, qint64>> seen;
    DownloadControl control;
    control.progress = [&](qint64 received, qint64 total) { seen.emplace_back(received, total); };
    const QString path = download_update(offer_for(payload()), control);
    EXPECT_EQ(path, QDir(config::updates_dir()).filePath(QStringLiteral("CFDI_Quillan_PRO_Setup.exe")));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), installer);
    EXPECT_EQ(updates_folder_entries(), QStringList{QStringLiteral("CFDI_Quillan_PRO_Setup.exe")});
    ASSERT_GE(seen.size(), 4u);  // three whole MiB and the rest
    EXPECT_EQ(seen.front(), (std::pair<qint64, qint64>{1048576, installer.size()}));
    EXPECT_EQ(seen.back(), (std::pair<qint64, qint64>{installer.size(), installer.size()}));
    const auto requests = server->requests();
    EXPECT_EQ(requests.back().user_agent, "CFDI-Quillan-PRO/2.9.0");

    // Without a Content-Length, through a relative redirect on the same server, with the hash in lower case.
    server->serve_file("/chunked/setup.exe", installer, false);
    server->redirect("/latest", "/chunked/setup.exe");
    json p = payload();
    p["download_url"] = "latest";
    seen.clear();
    EXPECT_EQ(download_update(offer_for(p), control), path);
    EXPECT_EQ(seen.back().second, -1);
    EXPECT_EQ(server->hits("/chunked/setup.exe"), 1);
}

TEST_F(UpdateTest, AddressesOutsideTheServiceAreRefusedBeforeAnyDownload) {
    server->serve_file("/files/setup.exe", installer);
    const QString port = QString::number(server->port());
    const QString refused = QStringLiteral("El enlace de actualización no corresponde al servidor autorizado Tovik.");
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("https://localhost:%1/files/setup.exe").arg(port), refused},
        {QStringLiteral("http://127.0.0.1:%1/files/setup.exe").arg(port), refused},
        {QStringLiteral("https://127.0.0.1:8443/files/setup.exe"), refused},
        {QStringLiteral("https://127.0.0.1/files/setup.exe"), refused},
        {QStringLiteral("https://user:secret@127.0.0.1:%1/files/setup.exe").arg(port), refused},
        {QStringLiteral("https://user@127.0.0.1:%1/files/setup.exe").arg(port), refused},
        {QStringLiteral("//localhost:%1/files/setup.exe").arg(port), refused},
        {QStringLiteral("ftp://127.0.0.1:%1/files/setup.exe").arg(port), refused},
        {QString(), QStringLiteral("La actualización publicada no contiene URL o SHA-256.")},
    };
    for (const auto& [url, error] : cases) {
        json p = payload();
        p["download_url"] = url.toStdString();
        EXPECT_EQ(error_of([&] { (void)download_update(offer_for(p)); }), error) << url.toStdString();
    }
    json no_hash = payload();
    no_hash["sha256"] = "  ";
    EXPECT_EQ(error_of([&] { (void)download_update(offer_for(no_hash)); }),
              QStringLiteral("La actualización publicada no contiene URL o SHA-256."));
    EXPECT_EQ(server->hits("/files/setup.exe"), 0);
    EXPECT_TRUE(updates_folder_entries().isEmpty());

    // Accepted forms: relative to the base, absolute on the service's own host and port, host in capitals.
    for (const QString& url : {QStringLiteral("files/setup.exe"), QStringLiteral("/files/setup.exe"),
                               QStringLiteral("https://127.0.0.1:%1/files/setup.exe").arg(port)}) {
        EXPECT_EQ(resolve_download_url(url, server->base_url()).toString(),
                  QStringLiteral("https://127.0.0.1:%1/files/setup.exe").arg(port));
    }
    EXPECT_TRUE(is_authorised_url(QUrl(QStringLiteral("https://UPDATES.example.mx/a.exe")),
                                  QUrl(QStringLiteral("https://updates.example.mx/"))));
    EXPECT_TRUE(is_authorised_url(QUrl(QStringLiteral("https://updates.example.mx:443/a.exe")),
                                  QUrl(QStringLiteral("https://updates.example.mx/"))));
    EXPECT_FALSE(is_authorised_url(QUrl(QStringLiteral("https://updates.example.mx:8443/a.exe")),
                                   QUrl(QStringLiteral("https://updates.example.mx/"))));
}

TEST_F(UpdateTest, RedirectsLeavingTheServiceAreRefused) {
    server->serve_file("/files/setup.exe", installer);
    const QString port = QString::number(server->port());
    const std::string locations[] = {
        QStringLiteral("https://localhost:%1/files/setup.exe").arg(port).toStdString(),
        QStringLiteral("http://127.0.0.1:%1/files/setup.exe").arg(port).toStdString(),
        "https://127.0.0.1:8443/files/setup.exe",
        QStringLiteral("https://u:p@127.0.0.1:%1/files/setup.exe").arg(port).toStdString(),
    };
    int n = 0;
    for (const std::string& location : locations) {
        const std::string hop = "/hop" + std::to_string(n++);
        server->redirect(hop, location);
        json p = payload();
        p["download_url"] = hop;
        EXPECT_EQ(error_of([&] { (void)download_update(offer_for(p)); }),
                  QStringLiteral("La descarga fue redirigida a un servidor no autorizado."))
            << location;
        EXPECT_TRUE(updates_folder_entries().isEmpty()) << location;
    }
    // Two hops, the second one leaving.
    server->redirect("/first", "/hop0");
    json p = payload();
    p["download_url"] = "/first";
    EXPECT_EQ(error_of([&] { (void)download_update(offer_for(p)); }),
              QStringLiteral("La descarga fue redirigida a un servidor no autorizado."));
    EXPECT_EQ(server->hits("/files/setup.exe"), 0);
}

TEST_F(UpdateTest, FailedChecksLeaveNothingBehind) {
    const QByteArray short_mz = UpdateServer::fake_installer(1023);
    QByteArray not_mz = installer;
    not_mz[0] = 'P';
    not_mz[1] = 'K';
    server->serve_file("/files/setup.exe", installer);
    server->serve_file("/files/short.exe", short_mz);
    server->serve_file("/files/zip.exe", not_mz);
    const QString not_installer = QStringLiteral("El archivo descargado no parece ser un instalador Windows válido.");
    struct Case {
        std::string url;
        QByteArray hashed;
        QString error;
    };
    const QString expected_hash = QString::fromLatin1(crypto::sha256("otra cosa").toHex().toUpper());
    const Case cases[] = {
        {"/files/setup.exe", "otra cosa",
         QStringLiteral("La actualización descargada no superó la validación SHA-256.\n\nEsperado: %1\nObtenido: %2")
             .arg(expected_hash, QString::fromLatin1(crypto::sha256(installer).toHex().toUpper()))},
        {"/files/short.exe", short_mz, not_installer},
        {"/files/zip.exe", not_mz, not_installer},
        {"/files/missing.exe", installer,
         QStringLiteral("No se pudo descargar la actualización: el servidor respondió con el estado HTTP 404.")},
    };
    for (const Case& c : cases) {
        json p = payload();
        p["download_url"] = c.url;
        p["sha256"] = crypto::sha256(c.hashed).toHex().toStdString();
        EXPECT_EQ(error_of([&] { (void)download_update(offer_for(p)); }), c.error) << c.url;
        EXPECT_TRUE(updates_folder_entries().isEmpty())
            << c.url << ": " << updates_folder_entries().join(u',').toStdString();
    }
    // A cancel half-way.
    DownloadControl control;
    bool cancel = false;
    control.progress = [&](qint64, qint64) { cancel = true; };
    control.cancelled = [&] { return cancel; };
    EXPECT_EQ(error_of([&] { (void)download_update(offer_for(payload()), control); }),
              QStringLiteral("La descarga fue cancelada por el usuario."));
    EXPECT_TRUE(updates_folder_entries().isEmpty());
}

TEST_F(UpdateTest, TheInstallerStartsThroughTheLauncher) {
    // Only on Windows can the system's launcher run it.
    platform::InstallerLauncher saved = platform::set_installer_launcher(platform::system_installer_launcher());
    const bool windows = QSysInfo::kernelType() == QLatin1String("winnt");
    EXPECT_EQ(can_run_installer(), windows);
    if (!windows) {
        EXPECT_EQ(error_of([] { launch_installer(QStringLiteral("x.exe")); }),
                  QStringLiteral("En este sistema no se puede ejecutar el instalador de Windows."));
    }
    QStringList call;
    platform::InstallerLauncher fake;
    fake.available = [] { return true; };
    fake.start = [&call](const QString& program, const QStringList& args, const QString& dir) {
        call = QStringList{program} + args + QStringList{dir};
        return true;
    };
    platform::set_installer_launcher(fake);
    EXPECT_TRUE(can_run_installer());
    launch_installer(QStringLiteral("/u/setup.exe"));
    EXPECT_EQ(call, (QStringList{QStringLiteral("/u/setup.exe"), QStringLiteral("/NORESTART"),
                                 QStringLiteral("/CLOSEAPPLICATIONS"), config::updates_dir()}));
    platform::set_installer_launcher(std::move(saved));
}

}  // namespace
}  // namespace quillan::support
