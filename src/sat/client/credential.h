#pragma once
// The e.firma as the SAT client signs with it: the certificate and the opened private key. The passphrase
// is used once to open the key and is not kept.
#include <QByteArray>
#include <QString>

#include "core/crypto_x509.h"

namespace quillan::sat {

class Credential {
public:
    // Certificate bytes (DER or PEM), encrypted PKCS#8 key bytes (DER or PEM) and the passphrase (UTF-8).
    // Throws CryptoError with a Spanish message when a part cannot be read or the two do not belong together.
    Credential(const QByteArray& certificate, const QByteArray& private_key, const QString& passphrase);

    [[nodiscard]] const crypto::Certificate& certificate() const { return certificate_; }
    // base64 of the certificate's DER bytes, on one line.
    [[nodiscard]] QByteArray certificate_base64() const { return certificate_.der.toBase64(); }
    // The holder's RFC: the first part of x500UniqueIdentifier (a legal entity's certificate carries
    // "RFC / RFC of the representative"), upper case.
    [[nodiscard]] const QString& rfc() const { return rfc_; }
    // base64 of the RSA PKCS#1 v1.5 SHA-1 signature over `data`.
    [[nodiscard]] QByteArray sign(const QByteArray& data) const;

private:
    crypto::Certificate certificate_;
    crypto::PrivateKey key_;
    QString rfc_;
};

// The RFC a certificate belongs to, as Credential::rfc() reports it (empty when none is found).
[[nodiscard]] QString certificate_rfc(const crypto::Certificate& certificate);

}  // namespace quillan::sat
