#pragma once
// Making keys and certificates, for the test e.firma of the test suite, the demo and the SAT simulator only.
// The program itself never issues certificates.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <utility>
#include <vector>

#include "core/crypto_x509.h"

namespace quillan::crypto::testing {

// A fresh RSA key (slow: callers cache it).
[[nodiscard]] PrivateKey generate_rsa_key(int bits = 2048);

struct CertificateTemplate {
    // Subject attributes in order: (dotted OID or OpenSSL short name, value). Values that fit a
    // PrintableString are written as one (as the SAT does), others as UTF8String.
    std::vector<std::pair<QString, QString>> subject;
    QByteArray serial;     // big-endian serial bytes; must not be empty
    QDateTime not_before;  // UTC
    QDateTime not_after;   // UTC
    bool ca = false;       // CA extensions; otherwise those of a FIEL
};

// A DER certificate for `subject_key`, signed (SHA-256) by `issuer_key`. With no issuer certificate the
// certificate is self-signed: its issuer name is its own subject.
[[nodiscard]] QByteArray make_test_certificate(const CertificateTemplate& cert_template, const PrivateKey& subject_key,
                                               const PrivateKey& issuer_key,
                                               const QByteArray& issuer_certificate_der = QByteArray());

// The key as encrypted PKCS#8 with the SAT's scheme (PBES2, PBKDF2-HMAC-SHA1 2048 rounds, 3DES-CBC),
// DER or PEM ("ENCRYPTED PRIVATE KEY").
[[nodiscard]] QByteArray encrypt_private_key(const PrivateKey& key, const QByteArray& passphrase, bool pem);

}  // namespace quillan::crypto::testing
