/*
 * Reads certificates and encrypted private keys into Qt values, and signs and verifies with them
 * through OpenSSL. Loading tries DER, then PEM; a certificate is copied out completely into a
 * Certificate, while a private key stays inside OpenSSL behind a shared Impl. Certificates and
 * keys meet in the DER form of the public key, which spki_der produces for both sides so that
 * key_matches_certificate can compare bytes. Loading and signing failures throw CryptoError,
 * verification failures return false, and the OpenSSL error queue is cleared on the handled
 * failures so that later calls do not find old entries.
 */
#include "core/crypto_x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <ctime>

#include "core/crypto_openssl.h"
#include "core/errors.h"

namespace quillan::crypto {

// Sole owner of the EVP_PKEY. Copying is forbidden because two owners would free it twice;
// PrivateKey copies share one Impl instead.
struct PrivateKey::Impl {
    explicit Impl(EVP_PKEY* k) : key(k) {}
    ~Impl() { EVP_PKEY_free(key); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    EVP_PKEY* key;
};

namespace {

using namespace ::quillan::crypto::ossl;

const unsigned char* uc(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }

// PEM readers never ask for a password on the terminal: a file that wants one is simply refused.
int no_password(char*, int, int, void*) { return -1; }

// The BIO reads straight from the array without copying, so bytes must outlive it.
BioPtr memory_bio(const QByteArray& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

QByteArray bio_bytes(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(len));
}

// The PEM attempt starts again from the whole input. The queue is cleared on success too, since
// the failed DER attempt leaves entries behind. Data after a complete DER certificate is ignored.
X509Ptr parse_x509(const QByteArray& bytes) {
    const unsigned char* p = uc(bytes);
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    if (!x) {
        BioPtr bio = memory_bio(bytes);
        if (bio) x.reset(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
    }
    ERR_clear_error();
    if (!x) throw CryptoError(QStringLiteral("No se pudo leer el certificado."));
    return x;
}

// std::tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 mean January 2024.
// A null time is refused first because ASN1_TIME_to_tm would answer with the current time.
QDateTime utc_instant(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
        throw CryptoError(QStringLiteral("El certificado tiene una vigencia ilegible."));
    }
    return QDateTime(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), QTime(tm.tm_hour, tm.tm_min, tm.tm_sec),
                     Qt::UTC);
}

// RFC 2253 order is reversed: the last attribute of the certificate comes first, unlike in
// Certificate::subject. A failure gives an empty string instead of an exception.
QString name_text(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 form, but UTF-8 left as it is instead of \XX escapes.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        ERR_clear_error();
        return QString();
    }
    return QString::fromUtf8(bio_bytes(bio.get()));
}

// Converts from the string's own ASN.1 type; a type OpenSSL cannot convert, such as a BIT STRING,
// has its raw bytes read as UTF-8. The converted buffer belongs to the caller, hence OPENSSL_free.
QString entry_text(const ASN1_STRING* value) {
    unsigned char* out = nullptr;
    int len = ASN1_STRING_to_UTF8(&out, value);
    if (len < 0) {
        ERR_clear_error();
        return QString::fromUtf8(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                 ASN1_STRING_length(value));
    }
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(out), len);
    OPENSSL_free(out);
    return text;
}

// The first i2d call only measures, the second writes. It also advances the pointer it is given,
// so p is a separate variable and out keeps its start.
QByteArray spki_der(const EVP_PKEY* key) {
    int len = i2d_PUBKEY(key, nullptr);
    if (len <= 0) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral("No se pudo leer la llave pública."));
    }
    QByteArray out(len, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_PUBKEY(key, &p);
    return out;
}

// Whatever is not Sha1 maps to SHA-256, so a new Digest value needs its own case here.
const EVP_MD* md_for(Digest digest) { return digest == Digest::Sha1 ? EVP_sha1() : EVP_sha256(); }

}  // namespace

QStringList Certificate::subject_values(const QString& oid) const {
    QStringList out;
    for (const auto& [key, value] : subject) {
        if (key == oid) out << value;
    }
    return out;
}

Certificate load_certificate(const QByteArray& bytes) {
    X509Ptr x = parse_x509(bytes);
    Certificate c;

    int der_len = i2d_X509(x.get(), nullptr);
    if (der_len <= 0) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral("No se pudo leer el certificado."));
    }
    c.der.resize(der_len);
    auto* p = reinterpret_cast<unsigned char*>(c.der.data());
    i2d_X509(x.get(), &p);

    BnPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
    if (!serial) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral("El certificado tiene un número de serie ilegible."));
    }
    char* dec = BN_bn2dec(serial.get());
    c.serial_decimal = QString::fromLatin1(dec);
    OPENSSL_free(dec);
    // The same number in two forms: serial 12337 gives "12337" above and the bytes 0x30 0x31, the
    // ASCII text "01", here. Serial zero gives no bytes.
    c.serial_bytes.resize(BN_num_bytes(serial.get()));
    BN_bn2bin(serial.get(), reinterpret_cast<unsigned char*>(c.serial_bytes.data()));

    c.issuer_rfc2253 = name_text(X509_get_issuer_name(x.get()));
    const X509_NAME* subject = X509_get_subject_name(x.get());
    c.subject_rfc2253 = name_text(subject);
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        char oid[128] = {0};
        // The final 1 forces the dotted form even for OIDs OpenSSL has names for, which
        // subject_values depends on.
        OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
        c.subject.emplace_back(QString::fromLatin1(oid), entry_text(X509_NAME_ENTRY_get_data(entry)));
    }

    c.not_before = utc_instant(X509_get0_notBefore(x.get()));
    c.not_after = utc_instant(X509_get0_notAfter(x.get()));

    const EVP_PKEY* pub = X509_get0_pubkey(x.get());
    if (!pub) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral("No se pudo leer la llave pública del certificado."));
    }
    c.public_key_der = spki_der(pub);
    return c;
}

QByteArray certificate_pem(const QByteArray& der) {
    QByteArray b64 = der.toBase64();
    QByteArray out("-----BEGIN CERTIFICATE-----\n");
    // Base64 is cut into lines of 64 characters, the last one shorter: 100 bytes become 136
    // characters, in lines of 64, 64 and 8.
    for (qsizetype i = 0; i < b64.size(); i += 64) {
        out += b64.mid(i, 64) + '\n';
    }
    out += "-----END CERTIFICATE-----\n";
    return out;
}

PrivateKey::PrivateKey() = default;
PrivateKey::~PrivateKey() = default;
// Copies share the Impl, and the last one frees the key. No move members are declared, so
// std::move copies too and leaves its source usable.
PrivateKey::PrivateKey(const PrivateKey&) = default;
PrivateKey& PrivateKey::operator=(const PrivateKey&) = default;
PrivateKey::PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

QByteArray PrivateKey::public_key_der() const {
    if (!impl_) throw CryptoError(QStringLiteral("No hay llave privada."));
    return spki_der(impl_->key);
}

QByteArray PrivateKey::sign(Digest digest, const QByteArray& data) const {
    if (!impl_) throw CryptoError(QStringLiteral("No hay llave privada."));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md_for(digest), nullptr, impl_->key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, uc(data), static_cast<size_t>(data.size())) != 1) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral("No se pudo firmar con la llave privada."));
    }
    // The measuring call gives the largest possible length, 256 bytes for a 2048-bit RSA key; the
    // real length comes from the second call, hence the resize after it.
    QByteArray out(static_cast<qsizetype>(len), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, uc(data),
                       static_cast<size_t>(data.size())) != 1) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral("No se pudo firmar con la llave privada."));
    }
    out.resize(static_cast<qsizetype>(len));
    return out;
}

PrivateKey load_private_key(const QByteArray& bytes, const QByteArray& passphrase) {
    const unsigned char* p = uc(bytes);
    // X509_SIG has the same layout as EncryptedPrivateKeyInfo, an algorithm followed by encrypted
    // bytes. An unencrypted PKCS#8 key begins with a version number and does not parse as one.
    SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(bytes.size())));
    if (!sig) {
        BioPtr bio = memory_bio(bytes);
        if (bio) sig.reset(PEM_read_bio_PKCS8(bio.get(), nullptr, no_password, nullptr));
    }
    if (!sig) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral("El archivo no es una llave privada PKCS#8 cifrada."));
    }
    // A wrong passphrase shows up only as bad padding or unreadable contents, just like damage, so
    // one message covers both.
    P8Ptr info(PKCS8_decrypt(sig.get(), passphrase.constData(), static_cast<int>(passphrase.size())));
    if (!info) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral(
            "No se pudo abrir la llave privada: la contraseña no corresponde o el archivo está dañado."));
    }
    PKeyPtr key(EVP_PKCS82PKEY(info.get()));
    ERR_clear_error();
    if (!key) throw CryptoError(QStringLiteral("La llave privada está dañada."));
    return detail::adopt_native_key(key.release());
}

bool key_matches_certificate(const PrivateKey& key, const Certificate& certificate) {
    // Needed before the comparison: public_key_der throws on a null key, and this function answers
    // false instead.
    if (key.is_null() || certificate.public_key_der.isEmpty()) return false;
    return key.public_key_der() == certificate.public_key_der;
}

bool verify_signature(const QByteArray& certificate, Digest digest, const QByteArray& data,
                      const QByteArray& signature) {
    X509Ptr x;
    try {
        x = parse_x509(certificate);
    } catch (const CryptoError&) {
        return false;
    }
    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative number on
    // errors, so only 1 counts. pub is borrowed from x, which must stay alive until here.
    bool ok = pub && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md_for(digest), nullptr, pub) == 1 &&
              EVP_DigestVerify(ctx.get(), uc(signature), static_cast<size_t>(signature.size()), uc(data),
                               static_cast<size_t>(data.size())) == 1;
    ERR_clear_error();
    return ok;
}

namespace detail {

// Lends the handle without passing ownership; it is valid while some copy of key exists.
void* native_key(const PrivateKey& key) {
    if (key.is_null()) throw CryptoError(QStringLiteral("No hay llave privada."));
    return key.impl()->key;
}

// Takes over the caller's reference, which the caller must not free afterwards. The handle must
// not be null, because is_null() looks only at the Impl pointer.
PrivateKey adopt_native_key(void* evp_pkey) {
    return PrivateKey(std::make_shared<const PrivateKey::Impl>(static_cast<EVP_PKEY*>(evp_pkey)));
}

}  // namespace detail

}  // namespace quillan::crypto
