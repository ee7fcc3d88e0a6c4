#include "support/test_efirma.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <stdexcept>

#include "core/clock.h"
#include "core/crypto_testing.h"

namespace quillan::test {

namespace {

QByteArray next_serial() {
    // Like the SAT's: the ASCII digits of a 20-digit certificate number.
    static std::atomic<int> counter{1};
    return QStringLiteral("300010000005%1").arg(counter++, 8, 10, QLatin1Char('0')).toLatin1();
}

QDateTime whole_seconds(const QDateTime& t) {
    return QDateTime::fromSecsSinceEpoch(t.toSecsSinceEpoch(), Qt::UTC);
}

QByteArray ca_certificate() {
    QDateTime now = whole_seconds(Clock::now_utc());
    crypto::testing::CertificateTemplate cert_template;
    cert_template.subject = {{QStringLiteral("CN"), QStringLiteral("AC DE PRUEBAS LOCAL")},
                    {QStringLiteral("O"), QStringLiteral("AUTORIDAD DE PRUEBAS")},
                    {QStringLiteral("C"), QStringLiteral("MX")}};
    cert_template.serial = QByteArray("\x01", 1);
    cert_template.not_before = now.addDays(-3650);
    cert_template.not_after = now.addDays(3650);
    cert_template.ca = true;
    return crypto::testing::make_test_certificate(cert_template, test_keys().ca, test_keys().ca);
}

}  // namespace

const TestKeys& test_keys() {
    static const TestKeys keys{crypto::testing::generate_rsa_key(2048),
                               crypto::testing::generate_rsa_key(2048),
                               crypto::testing::generate_rsa_key(2048)};
    return keys;
}

QByteArray test_certificate_der(const TestCertificate& cert_template) {
    crypto::testing::CertificateTemplate cert;
    cert.subject = {{QStringLiteral("CN"), cert_template.name},
                    {QStringLiteral("2.5.4.41"), cert_template.name},
                    {QStringLiteral("O"), cert_template.name},
                    {QStringLiteral("C"), QStringLiteral("MX")},
                    {QStringLiteral("emailAddress"), QStringLiteral("contribuyente@example.test")}};
    if (!cert_template.unique_identifier.isEmpty()) {
        cert.subject.emplace_back(crypto::OID_X500_UNIQUE_IDENTIFIER, cert_template.unique_identifier);
    }
    if (!cert_template.serial_number.isEmpty())
        cert.subject.emplace_back(crypto::OID_SERIAL_NUMBER, cert_template.serial_number);
    cert.serial = next_serial();
    cert.not_before = cert_template.not_before;
    cert.not_after = cert_template.not_after;
    const TestKeys& keys = test_keys();
    return crypto::testing::make_test_certificate(cert, cert_template.other_key ? keys.other : keys.fiel, keys.ca,
                                                  ca_certificate());
}

QString write_test_file(const QString& path, const QByteArray& bytes) {
    QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    QFile f(info.absoluteFilePath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write test file " + path.toStdString());
    }
    return info.absoluteFilePath();
}

QString write_test_certificate(const QString& path, const TestCertificate& cert_template, bool pem) {
    QByteArray der = test_certificate_der(cert_template);
    return write_test_file(path, pem ? crypto::certificate_pem(der) : der);
}

TestEfirma make_test_efirma(const QString& folder, const QString& rfc, const QString& passphrase) {
    QDir dir(folder);
    QDir().mkpath(dir.absolutePath());
    QDateTime now = whole_seconds(Clock::now_utc());
    TestEfirma e;
    e.folder = dir.absolutePath();
    e.rfc = rfc;
    e.passphrase = passphrase;
    e.valid_from = now.addDays(-30);
    e.valid_to = now.addDays(4 * 365);

    auto cert_template = [&](const QDateTime& from, const QDateTime& to) {
        TestCertificate c;
        c.unique_identifier = rfc;
        c.serial_number = rfc;
        c.not_before = from;
        c.not_after = to;
        return c;
    };
    auto at = [&](const char* name) { return dir.absoluteFilePath(QString::fromLatin1(name)); };

    e.ca_cer = write_test_file(at("ac_pruebas.cer"), ca_certificate());
    QByteArray valid = test_certificate_der(cert_template(e.valid_from, e.valid_to));
    e.cer = write_test_file(at("fiel.cer"), valid);
    e.cer_pem = write_test_file(at("fiel_pem.cer"), crypto::certificate_pem(valid));

    const TestKeys& keys = test_keys();
    QByteArray pass = passphrase.toUtf8();
    e.key = write_test_file(at("fiel.key"), crypto::testing::encrypt_private_key(keys.fiel, pass, false));
    e.key_pem =
        write_test_file(at("fiel_pem.key"), crypto::testing::encrypt_private_key(keys.fiel, pass, true));
    e.other_key =
        write_test_file(at("otra.key"), crypto::testing::encrypt_private_key(keys.other, pass, false));

    e.cer_expiring_10 = write_test_certificate(at("vence_10.cer"), cert_template(e.valid_from, now.addDays(10)));
    e.cer_expiring_30 = write_test_certificate(at("vence_30.cer"), cert_template(e.valid_from, now.addDays(30)));
    e.cer_expiring_31 = write_test_certificate(at("vence_31.cer"), cert_template(e.valid_from, now.addDays(31)));
    e.cer_expired = write_test_certificate(at("caducada.cer"), cert_template(now.addDays(-4 * 365), now.addDays(-1)));
    e.cer_not_yet_valid =
        write_test_certificate(at("no_vigente.cer"), cert_template(now.addDays(1), now.addDays(4 * 365)));
    return e;
}

}  // namespace quillan::test
