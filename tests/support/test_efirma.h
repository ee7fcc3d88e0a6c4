#pragma once
// A test e.firma: a test CA and FIEL-like certificates carrying the RFC in x500UniqueIdentifier and
// serialNumber, keys as encrypted PKCS#8 (the SAT's scheme) in DER and PEM, and a key of another
// certificate. Dates are relative to Clock::now_utc(), so fix the clock first when a test depends on the
// day boundary. The RSA keys are fixed test material, the same in every run.
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "core/crypto_x509.h"

namespace quillan::test {

inline const QString TEST_RFC = QStringLiteral("PELJ800101AB1");
inline const QString TEST_EFIRMA_PASSPHRASE = QStringLiteral("12345678a");

// The fixed test keys: the CA's, the FIEL's (every FIEL certificate below uses it) and another one.
struct TestKeys {
    crypto::PrivateKey ca;
    crypto::PrivateKey fiel;
    crypto::PrivateKey other;
};
[[nodiscard]] const TestKeys& test_keys();

// One certificate issued by the test CA. Empty attribute values are left out of the subject.
struct TestCertificate {
    QString unique_identifier;  // x500UniqueIdentifier (2.5.4.45)
    QString serial_number;      // serialNumber (2.5.4.5)
    QString name = QStringLiteral("CONTRIBUYENTE DE PRUEBAS");
    QDateTime not_before;    // UTC
    QDateTime not_after;     // UTC
    bool other_key = false;  // certify the other key instead of the FIEL key
};
// DER bytes of the certificate.
[[nodiscard]] QByteArray test_certificate_der(const TestCertificate& cert_template);
// Writes the certificate (DER, or PEM) to `path`, creating folders; returns the absolute path.
QString write_test_certificate(const QString& path, const TestCertificate& cert_template, bool pem = false);
// Writes `bytes` to `path`, creating folders; returns the absolute path.
QString write_test_file(const QString& path, const QByteArray& bytes);

// Every file of a test e.firma, by absolute path.
struct TestEfirma {
    QString folder;
    QString rfc;
    QString passphrase;
    QDateTime valid_from;  // of `cer` (UTC, whole seconds)
    QDateTime valid_to;
    QString ca_cer;           // the test CA (DER)
    QString cer;              // valid for about four years (DER)
    QString cer_pem;          // the same certificate in PEM, still named .cer
    QString key;              // its key, encrypted PKCS#8 DER
    QString key_pem;          // the same key, encrypted PKCS#8 PEM, named .key
    QString other_key;        // the key of another certificate, same passphrase
    QString cer_expiring_10;  // expiring in 10, 30 and 31 days (same key as `cer`)
    QString cer_expiring_30;
    QString cer_expiring_31;
    QString cer_expired;        // ended yesterday
    QString cer_not_yet_valid;  // starts tomorrow
};

// Writes a complete test e.firma for `rfc` into `folder` (created).
[[nodiscard]] TestEfirma make_test_efirma(const QString& folder, const QString& rfc = TEST_RFC,
                                          const QString& passphrase = TEST_EFIRMA_PASSPHRASE);

}  // namespace quillan::test
