/*
 * Builds X.509 certificates and encrypted private keys with OpenSSL, in the forms that the loading
 * code of crypto_x509 reads back. Keys travel as PrivateKey objects: generate_rsa_key gives a new
 * handle to one, and the other functions borrow that handle while they work. A certificate is
 * filled in field by field and signed last, and each failed OpenSSL step ends in a CryptoError,
 * with the temporary objects released by their owning pointers.
 */
#include "core/crypto_testing.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/crypto_openssl.h"
#include "core/errors.h"

namespace quillan::crypto::testing {

namespace {

using namespace ::quillan::crypto::ossl;

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw CryptoError(QString::fromLatin1(what));
}

// The handle is borrowed: it lives as long as the key does and must not be freed here. A null key
// throws.
EVP_PKEY* native(const PrivateKey& key) { return static_cast<EVP_PKEY*>(detail::native_key(key)); }

// Tests for the PrintableString alphabet, which lacks '@', '&', '_' and accented letters: "AC DE
// PRUEBA" passes, "PEÑA" does not. An empty value passes.
bool printable(const QString& value) {
    for (QChar ch : value) {
        ushort u = ch.unicode();
        bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                  QStringLiteral(" '()+,-./:=?").contains(ch);
        if (!ok) return false;
    }
    return true;
}

// X509_add_ext stores a copy, so ext is still freed here; -1 appends, which keeps the extensions
// in call order.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("cannot add certificate extension");
}

}  // namespace

PrivateKey generate_rsa_key(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!key) fail("RSA key generation failed");
    return detail::adopt_native_key(key);
}

QByteArray make_test_certificate(const CertificateTemplate& cert_template, const PrivateKey& subject_key,
                                 const PrivateKey& issuer_key, const QByteArray& issuer_certificate_der) {
    if (cert_template.serial.isEmpty()) fail("certificate serial is empty");
    X509Ptr cert(X509_new());
    // Version numbers are stored from zero: 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1) fail("cannot create certificate");

    // The bytes are read as one big-endian number, so the ASCII digits "01" (0x30 0x31) become
    // serial 12337. Leading zero bytes do not survive.
    BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(cert_template.serial.constData()),
                       static_cast<int>(cert_template.serial.size()), nullptr));
    IntPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
    if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) fail("cannot set serial");

    NamePtr name(X509_NAME_new());
    for (const auto& [field, value] : cert_template.subject) {
        ObjPtr obj(OBJ_txt2obj(field.toLatin1().constData(), 0));
        QByteArray bytes = value.toUtf8();
        int type = printable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
        // -1 appends and 0 starts a new name component, so the attributes keep the template's
        // order and a repeated field is kept twice.
        if (!obj || X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), type,
                                               reinterpret_cast<const unsigned char*>(bytes.constData()),
                                               static_cast<int>(bytes.size()), -1, 0) != 1) {
            fail("cannot add subject attribute");
        }
    }
    if (X509_set_subject_name(cert.get(), name.get()) != 1) fail("cannot set subject");

    X509Ptr issuer;
    if (!issuer_certificate_der.isEmpty()) {
        const auto* p = reinterpret_cast<const unsigned char*>(issuer_certificate_der.constData());
        issuer.reset(d2i_X509(nullptr, &p, static_cast<long>(issuer_certificate_der.size())));
        if (!issuer) fail("cannot read issuer certificate");
    }
    // Without an issuer certificate the subject name serves as issuer too; for the signature to
    // verify, the caller must then pass the same key as subject_key and issuer_key.
    if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer.get()) : name.get()) != 1) {
        fail("cannot set issuer");
    }

    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                       static_cast<time_t>(cert_template.not_before.toSecsSinceEpoch())) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                       static_cast<time_t>(cert_template.not_after.toSecsSinceEpoch()))) {
        fail("cannot set validity");
    }
    if (X509_set_pubkey(cert.get(), native(subject_key)) != 1) fail("cannot set public key");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The "hash" value of the subject key identifier is computed from the public key of the
    // certificate in this context, so the public key has to be set before the extensions are
    // added.
    X509V3_set_ctx(&ctx, issuer ? issuer.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
    if (cert_template.ca) {
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), &ctx, NID_key_usage, "digitalSignature,nonRepudiation,dataEncipherment,keyAgreement");
        add_extension(cert.get(), &ctx, NID_netscape_cert_type, "client,email");
        add_extension(cert.get(), &ctx, NID_ext_key_usage, "emailProtection,clientAuth");
    }
    // Signing covers all the fields above, so it comes last: a later change would make the
    // signature invalid.
    if (X509_sign(cert.get(), native(issuer_key), EVP_sha256()) <= 0) fail("cannot sign certificate");

    int len = i2d_X509(cert.get(), nullptr);
    if (len <= 0) fail("cannot encode certificate");
    QByteArray der(len, '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert.get(), &out);
    return der;
}

QByteArray encrypt_private_key(const PrivateKey& key, const QByteArray& passphrase, bool pem) {
    P8Ptr info(EVP_PKEY2PKCS8(native(key)));
    if (!info) fail("cannot export private key");
    // The null salt (8 bytes) and null IV make OpenSSL draw random ones, so encrypting the same
    // key twice gives different bytes.
    AlgPtr pbe(PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), 2048, nullptr, 8, nullptr, NID_hmacWithSHA1));
    if (!pbe) fail("cannot set key encryption");
    SigPtr sig(PKCS8_set0_pbe(passphrase.constData(), static_cast<int>(passphrase.size()), info.get(), pbe.get()));
    // On failure pbe still belongs to AlgPtr and is freed by it; that is why it is released only
    // after this check.
    if (!sig) fail("cannot encrypt private key");
    (void)pbe.release();  // owned by sig now

    if (pem) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio || PEM_write_bio_PKCS8(bio.get(), sig.get()) != 1) fail("cannot write PEM key");
        char* data = nullptr;
        // data points into the memory of bio, so the bytes are copied into the result before bio
        // is destroyed.
        long n = BIO_get_mem_data(bio.get(), &data);
        return QByteArray(data, static_cast<qsizetype>(n));
    }
    int len = i2d_X509_SIG(sig.get(), nullptr);
    if (len <= 0) fail("cannot encode private key");
    QByteArray der(len, '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509_SIG(sig.get(), &out);
    return der;
}

}  // namespace quillan::crypto::testing
