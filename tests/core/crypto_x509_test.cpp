/*
 * Checks certificate reading, private key opening and RSA signing against a generated test
 * e.firma, in both DER and PEM. The fixture makes its files in a temporary folder, and the tests
 * load them back from disk. Certificates and keys that cannot be read throw CryptoError, whereas
 * verify_signature answers false even for an unreadable certificate.
 */
#include <gtest/gtest.h>
#include <QTimeZone>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/crypto_testing.h"
#include "core/crypto_x509.h"
#include "core/errors.h"
#include "support/test_efirma.h"

namespace quillan::crypto {
namespace {

using test::test_keys;

QByteArray read_all(const QString& path) {
    QFile f(path);
    // EXPECT, not ASSERT: a fatal assertion can only be used in a function that returns void. An
    // unopened file gives an empty array.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

class CryptoX509Test : public ::testing::Test {
protected:
    // Comes before efirma_, whose initialiser already needs this folder's path.
    QTemporaryDir dir_;
    test::TestEfirma efirma_ = test::make_test_efirma(dir_.filePath(QStringLiteral("fiel")));
};

TEST_F(CryptoX509Test, CertificateReadsTheSameFromDerAndPem) {
    Certificate der = load_certificate(read_all(efirma_.cer));
    Certificate pem = load_certificate(read_all(efirma_.cer_pem));
    EXPECT_EQ(der.der, read_all(efirma_.cer));
    EXPECT_EQ(pem.der, der.der);
    EXPECT_EQ(pem.serial_decimal, der.serial_decimal);
    EXPECT_EQ(der.not_before, efirma_.valid_from);
    EXPECT_EQ(der.not_after, efirma_.valid_to);
    // Checked apart, because equal QDateTime values only mean the same instant, whatever their
    // zones.
    EXPECT_EQ(der.not_after.timeZone(), QTimeZone::utc());
    EXPECT_EQ(der.subject_values(OID_X500_UNIQUE_IDENTIFIER), QStringList{test::TEST_RFC});
    EXPECT_EQ(der.subject_values(OID_SERIAL_NUMBER), QStringList{test::TEST_RFC});
    // RFC 2253 lists the parts of a name in the reverse of their encoded order.
    EXPECT_EQ(der.issuer_rfc2253, QStringLiteral("C=MX,O=AUTORIDAD DE PRUEBAS,CN=AC DE PRUEBAS LOCAL"));
    EXPECT_EQ(der.public_key_der, test_keys().fiel.public_key_der());
}

TEST(CryptoX509, SerialIsDecimalAndSubjectKeepsUtf8) {
    testing::CertificateTemplate cert_template;
    cert_template.subject = {{OID_COMMON_NAME, QStringLiteral("PEÑA & HIJOS")},
                             {OID_X500_UNIQUE_IDENTIFIER, QStringLiteral("ÑAAA010101AB1")}};
    // The serial's 20 bytes are themselves ASCII digits: '3' is 0x33, '0' is 0x30. serial_bytes
    // gives them back as that text, while serial_decimal reads them as one big-endian number,
    // hence 48 digits unlike those set here.
    cert_template.serial = "30001000000500003415";
    // X.509 writes dates up to 2049 as UTCTime with a two-digit year, so this pair covers both
    // encodings.
    cert_template.not_before = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
    cert_template.not_after = QDateTime(QDate(2060, 12, 31), QTime(23, 59, 59), Qt::UTC);  // GeneralizedTime range
    Certificate c = load_certificate(testing::make_test_certificate(cert_template, test_keys().fiel, test_keys().fiel));
    EXPECT_EQ(c.serial_decimal, QStringLiteral("292233162870206001759766198462772978647764840757"));
    EXPECT_EQ(c.serial_bytes, QByteArray("30001000000500003415"));
    EXPECT_EQ(c.subject_values(OID_COMMON_NAME), QStringList{QStringLiteral("PEÑA & HIJOS")});
    EXPECT_EQ(c.subject_values(OID_X500_UNIQUE_IDENTIFIER), QStringList{QStringLiteral("ÑAAA010101AB1")});
    EXPECT_EQ(c.issuer_rfc2253, c.subject_rfc2253);  // self-signed
    EXPECT_EQ(c.not_before, cert_template.not_before);
    EXPECT_EQ(c.not_after, cert_template.not_after);
}

TEST(CryptoX509, UnreadableCertificatesAreRefused) {
    // Nothing at all, plain text, PEM armour around bytes that are no certificate, and a DER
    // header announcing 1280 bytes that do not follow. The explicit length 4 keeps the final zero
    // byte, which a C string would drop.
    for (const QByteArray& bytes : {QByteArray(), QByteArray("no es un certificado"),
                                    QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                                    QByteArray("\x30\x82\x05\x00", 4)}) {
        EXPECT_THROW((void)load_certificate(bytes), CryptoError) << bytes.toStdString();
    }
}

TEST_F(CryptoX509Test, KeyOpensFromDerAndPemAndMatchesItsCertificate) {
    Certificate cert = load_certificate(read_all(efirma_.cer));
    for (const QString& path : {efirma_.key, efirma_.key_pem}) {
        PrivateKey key = load_private_key(read_all(path), efirma_.passphrase.toUtf8());
        EXPECT_TRUE(key_matches_certificate(key, cert)) << path.toStdString();
    }
    // Opens with the same passphrase, so what fails is the pairing with the certificate, not the
    // reading.
    PrivateKey other = load_private_key(read_all(efirma_.other_key), efirma_.passphrase.toUtf8());
    EXPECT_FALSE(key_matches_certificate(other, cert));
}

TEST_F(CryptoX509Test, WrongPassphraseOrBadKeyFailsWithoutTheSecretInTheText) {
    const QByteArray key = read_all(efirma_.key);
    struct Case {
        QByteArray bytes;
        QByteArray passphrase;
    } cases[] = {
        {key, "Secreto-Equivocado-99"},
        {key, ""},
        {read_all(efirma_.key_pem), "Secreto-Equivocado-99"},
        {QByteArray("basura Secreto-Equivocado-99"), "Secreto-Equivocado-99"},
        {key.left(key.size() / 2), "Secreto-Equivocado-99"},
    };
    for (const Case& c : cases) {
        // A try block instead of EXPECT_THROW, because the message is examined too. The fourth
        // case puts the passphrase in the key bytes as well, so quoting the input would also be
        // caught.
        try {
            (void)load_private_key(c.bytes, c.passphrase);
            ADD_FAILURE() << "opened with " << c.passphrase.toStdString();
        } catch (const CryptoError& e) {
            EXPECT_FALSE(e.message().contains(QStringLiteral("Secreto")));
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains(QStringLiteral("Secreto")));
        }
    }
}

TEST_F(CryptoX509Test, SignaturesVerifyWithTheCertificateOnly) {
    PrivateKey key = load_private_key(read_all(efirma_.key), efirma_.passphrase.toUtf8());
    const QByteArray data = "<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"></SignedInfo>";
    const QByteArray cer = read_all(efirma_.cer);
    for (Digest d : {Digest::Sha1, Digest::Sha256}) {
        QByteArray sig = key.sign(d, data);
        // One RSA block: 256 bytes for a 2048-bit key.
        EXPECT_EQ(sig.size(), 256);
        EXPECT_TRUE(verify_signature(cer, d, data, sig));
        EXPECT_TRUE(verify_signature(read_all(efirma_.cer_pem), d, data, sig));
        EXPECT_FALSE(verify_signature(cer, d, data + " ", sig));
        // Well formed, but it holds a different key from the one that signed.
        EXPECT_FALSE(verify_signature(read_all(efirma_.ca_cer), d, data, sig));
        EXPECT_FALSE(verify_signature("basura", d, data, sig));
    }
    // PKCS#1 v1.5 signs the digest together with its algorithm, so a SHA-256 signature cannot pass
    // as SHA-1.
    EXPECT_FALSE(verify_sha1(cer, data, key.sign_sha256(data)));
    EXPECT_TRUE(verify_sha1(cer, data, key.sign_sha1(data)));
}

// PKCS#1 v1.5 is deterministic: our signature must equal the one the openssl tool makes with the same key.
TEST_F(CryptoX509Test, Sha1SignatureEqualsOpensslTool) {
    QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) GTEST_SKIP() << "openssl tool not installed";
    QByteArray data = "contenido firmado";
    QString data_path = dir_.filePath(QStringLiteral("data.bin"));
    QString sig_path = dir_.filePath(QStringLiteral("sig.bin"));
    test::write_test_file(data_path, data);
    QProcess p;
    p.start(openssl, {QStringLiteral("dgst"), QStringLiteral("-sha1"), QStringLiteral("-keyform"),
                      QStringLiteral("DER"), QStringLiteral("-sign"), efirma_.key, QStringLiteral("-passin"),
                      QStringLiteral("pass:") + efirma_.passphrase, QStringLiteral("-out"), sig_path, data_path});
    // Gives the tool up to a minute; the exit code means nothing unless it has finished.
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    PrivateKey key = load_private_key(read_all(efirma_.key), efirma_.passphrase.toUtf8());
    EXPECT_EQ(key.sign_sha1(data), read_all(sig_path));
}

}  // namespace
}  // namespace quillan::crypto
