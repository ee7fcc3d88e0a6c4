/*
 * Makes a short-lived certificate chain: a self-signed CA and a server certificate signed by it,
 * each with a new P-256 key. make_tls_identity() fills each certificate, adds its extensions and
 * signs it last, because the signature covers everything before it. The result holds both
 * certificates and the server key as PEM; the CA key is dropped, so nothing more can be issued
 * under that CA. Smart pointers own the OpenSSL objects, so a throw from require() releases them.
 */
#include "tls_identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QRegularExpression>
#include <memory>
#include <stdexcept>

namespace satsim {

namespace {

// Turns an OpenSSL free function into a deleter type, so the right one is bound to each pointer at
// compile time.
template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("sat-sim TLS: ") + what);
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

// For the CA, issuer is the certificate itself. The "hash" value is computed from the
// certificate's public key, so the key must already be set. X509_add_ext() stores a copy, which
// lets ext be freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    require(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A null issuer makes the certificate name itself as issuer, as a root does. It is returned
// unsigned.
CertPtr new_cert(EVP_PKEY* key, const char* common_name, X509* issuer) {
    CertPtr cert(X509_new());
    require(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit so the serial is a positive number that fits in 16 bytes: 0xff becomes
    // 0x7f.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // Valid from an hour ago, so a client whose clock runs slightly behind accepts it, until seven
    // days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("SAT SIMULADO"), -1, -1,
                               0);
    // The issuer name must equal the CA's subject, or a client cannot link the two.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

QByteArray pem_of(const CertPtr& cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM");
    // The memory belongs to the BIO, so it is copied into the QByteArray before the BIO is freed.
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray pem_of(const KeyPtr& key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and the server setup can read it
    // without a password.
    require(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

}  // namespace

TlsIdentity make_tls_identity(const QString& host) {
    KeyPtr ca_key = new_key();
    CertPtr ca = new_cert(ca_key.get(), "AC SAT SIMULADO", nullptr);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    KeyPtr server_key = new_key();
    CertPtr server = new_cert(server_key.get(), "localhost", ca.get());
    QString san_text = QStringLiteral("IP:127.0.0.1,DNS:localhost");
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost") && !host.isEmpty()) {
        const bool numeric = host.contains(QLatin1Char('.')) && host.count(QLatin1Char('.')) == 3 &&
                             !host.contains(QRegularExpression(QStringLiteral("[^0-9.]")));
        san_text += (numeric ? QStringLiteral(",IP:") : QStringLiteral(",DNS:")) + host;
    }
    const QByteArray san = san_text.toLatin1();
    add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(server.get(), ca.get(), NID_subject_alt_name, san.constData());
    require(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    return {pem_of(ca), pem_of(server), pem_of(server_key)};
}

}  // namespace satsim
