#pragma once
// X.509 certificates and RSA private keys of the e.firma, over OpenSSL (only src/core/crypto*.cpp include
// it). Everything here is stateless and may be called from any thread.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>
#include <utility>
#include <vector>

namespace quillan::crypto {

inline const QString OID_X500_UNIQUE_IDENTIFIER = QStringLiteral("2.5.4.45");
inline const QString OID_SERIAL_NUMBER = QStringLiteral("2.5.4.5");
inline const QString OID_COMMON_NAME = QStringLiteral("2.5.4.3");

enum class Digest { Sha1, Sha256 };

// What the program reads from a certificate.
struct Certificate {
    QByteArray der;           // the certificate's DER bytes (also when it was read from PEM)
    QString serial_decimal;   // serial number as a decimal integer (XML-DSig X509SerialNumber)
    QByteArray serial_bytes;  // serial number's big-endian bytes (SAT: ASCII digits of the certificate number)
    QString issuer_rfc2253;   // issuer name in RFC 2253 form, non-ASCII kept as UTF-8
    QString subject_rfc2253;  // subject name, same form
    QDateTime not_before;     // UTC
    QDateTime not_after;      // UTC
    // Subject attributes in certificate order: (dotted OID, value as text).
    std::vector<std::pair<QString, QString>> subject;
    QByteArray public_key_der;  // DER SubjectPublicKeyInfo

    // Values of the subject attributes with this dotted OID, in order.
    [[nodiscard]] QStringList subject_values(const QString& oid) const;
};

// Parses DER; when the DER parser rejects the data, parses PEM. Throws CryptoError.
[[nodiscard]] Certificate load_certificate(const QByteArray& bytes);
// PEM armour ("CERTIFICATE") of DER certificate bytes.
[[nodiscard]] QByteArray certificate_pem(const QByteArray& der);

// An RSA (or other) private key held by OpenSSL. Cheap to copy; shared and read-only once loaded.
class PrivateKey {
public:
    PrivateKey();
    ~PrivateKey();
    PrivateKey(const PrivateKey&);
    PrivateKey& operator=(const PrivateKey&);

    [[nodiscard]] bool is_null() const { return !impl_; }
    // DER SubjectPublicKeyInfo of the key's public half.
    [[nodiscard]] QByteArray public_key_der() const;
    // PKCS#1 v1.5 signature over `data` with the given digest.
    [[nodiscard]] QByteArray sign(Digest digest, const QByteArray& data) const;
    [[nodiscard]] QByteArray sign_sha1(const QByteArray& data) const { return sign(Digest::Sha1, data); }
    [[nodiscard]] QByteArray sign_sha256(const QByteArray& data) const { return sign(Digest::Sha256, data); }

    struct Impl;
    explicit PrivateKey(std::shared_ptr<const Impl> impl);
    [[nodiscard]] const Impl* impl() const { return impl_.get(); }

private:
    std::shared_ptr<const Impl> impl_;
};

namespace detail {
// For the crypto*.cpp files only: the key's OpenSSL handle (EVP_PKEY*), and a key taking ownership of one.
[[nodiscard]] void* native_key(const PrivateKey& key);
[[nodiscard]] PrivateKey adopt_native_key(void* evp_pkey);
}  // namespace detail

// Opens an encrypted PKCS#8 private key (EncryptedPrivateKeyInfo) with its passphrase bytes: DER first, PEM
// ("ENCRYPTED PRIVATE KEY") when the DER parser rejects the data. A wrong passphrase, an unencrypted key or a
// damaged file throw CryptoError; the error text never contains the passphrase.
[[nodiscard]] PrivateKey load_private_key(const QByteArray& bytes, const QByteArray& passphrase);

// True when the key's public half equals the certificate's (compared as DER SubjectPublicKeyInfo).
[[nodiscard]] bool key_matches_certificate(const PrivateKey& key, const Certificate& certificate);

// Checks a PKCS#1 v1.5 signature with the public key of a certificate (DER or PEM bytes). Any failure,
// an unreadable certificate included, gives false.
[[nodiscard]] bool verify_signature(const QByteArray& certificate, Digest digest, const QByteArray& data,
                                    const QByteArray& signature);
[[nodiscard]] inline bool verify_sha1(const QByteArray& certificate, const QByteArray& data,
                                      const QByteArray& signature) {
    return verify_signature(certificate, Digest::Sha1, data, signature);
}

}  // namespace quillan::crypto
