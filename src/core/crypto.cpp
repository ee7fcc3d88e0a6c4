/*
 * Wraps OpenSSL hashing, ciphers, key derivation and Ed25519 in functions that take and return
 * byte arrays. Apart from the streaming hash, a call builds the context it needs, runs it to the
 * end and frees it through a smart pointer, even when an exception leaves halfway. Failed OpenSSL
 * calls mostly end in fail(), which turns the library's error queue into a CryptoError; signature
 * verification answers false instead. That queue is state shared by calls on the same thread, so
 * paths that bypass fail() after an OpenSSL error clear it themselves. The streaming hash keeps
 * its context between calls and must be fed before it is finished.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>

#include "core/errors.h"

namespace quillan::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

// Takes the oldest queued OpenSSL error for the message and then empties the queue, so a later
// failure can't report a leftover from this one. With nothing queued, the message is just the
// given text.
[[noreturn]] void fail(const char* what) {
    unsigned long code = ERR_get_error();
    char buf[256] = {0};
    if (code != 0) {
        ERR_error_string_n(code, buf, sizeof buf);
    }
    ERR_clear_error();
    throw CryptoError(QString::fromLatin1(what) +
                      (code ? QStringLiteral(" (") + QString::fromLatin1(buf) + QStringLiteral(")") : QString()));
}

auto uc(const QByteArray& b) { return reinterpret_cast<const unsigned char*>(b.constData()); }
// The non-const data() detaches a shared array first, so writing through this pointer doesn't
// alter other copies. The pointer is good only until the array is resized.
auto uc(QByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

QByteArray digest(const EVP_MD* md, const QByteArray& data) {
    // The buffer takes its size from the algorithm, 32 bytes for SHA-256 and 20 for SHA-1, so the
    // result needs no trimming.
    QByteArray out(EVP_MD_get_size(md), '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), uc(out), &len, md, nullptr) != 1) {
        fail("digest failed");
    }
    return out;
}

// The key length alone picks the AES variant. A 24-byte key is refused, although AES itself has
// that size.
const EVP_CIPHER* cbc_for(const QByteArray& key) {
    if (key.size() == 16) return EVP_aes_128_cbc();
    if (key.size() == 32) return EVP_aes_256_cbc();
    throw CryptoError(QStringLiteral("AES key must be 16 or 32 bytes"));
}

// Shared body of both CBC directions: enc is 1 to encrypt and 0 to decrypt. PKCS#7 padding is left
// at OpenSSL's default, which is on.
QByteArray cbc(const QByteArray& key, const QByteArray& iv, const QByteArray& in, int enc) {
    // OpenSSL gets only a pointer and reads 16 bytes from it, so a shorter IV would be read past
    // its end.
    if (iv.size() != 16) throw CryptoError(QStringLiteral("AES-CBC IV must be 16 bytes"));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cbc_for(key), nullptr, uc(key), uc(iv), enc) != 1) {
        fail("cipher init failed");
    }
    // Padding adds 1 to 16 bytes, hence the spare block. Encrypting 20 bytes uses a 36-byte
    // buffer: update writes 16, final writes 16, and the result is cut to 32. Decrypting those 32
    // gives 16 and then 4.
    QByteArray out(in.size() + 16, '\0');
    int len = 0, total = 0;
    if (EVP_CipherUpdate(ctx.get(), uc(out), &len, uc(in), static_cast<int>(in.size())) != 1) {
        fail("cipher update failed");
    }
    total = len;
    if (EVP_CipherFinal_ex(ctx.get(), uc(out) + total, &len) != 1) {
        // Decryption also ends here when the input is empty or not a multiple of 16 bytes. A wrong
        // key usually does too, but not surely, so success doesn't prove that the key was right.
        fail(enc ? "cipher final failed" : "invalid padding");
    }
    total += len;
    out.resize(total);
    return out;
}

}  // namespace

// A count of zero or less gives an empty array without asking the generator.
QByteArray random_bytes(int count) {
    QByteArray out(count, '\0');
    if (count > 0 && RAND_bytes(uc(out), count) != 1) {
        fail("random generator failed");
    }
    return out;
}

QByteArray sha256(const QByteArray& data) {
    // Fetched once: looking the algorithm up again costs as much as hashing a CFDI.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // If the fetch gave null, that null stays for the life of the process and each call uses the
    // built-in EVP_sha256() instead.
    return digest(md != nullptr ? md : EVP_sha256(), data);
}
QByteArray sha1(const QByteArray& data) { return digest(EVP_sha1(), data); }

QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data) {
    QByteArray out(32, '\0');
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()), uc(data), static_cast<size_t>(data.size()),
              uc(out), &len)) {
        fail("HMAC failed");
    }
    return out;
}

// Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
// Its running time doesn't depend on where the contents differ.
bool constant_time_equal(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

QByteArray aes_cbc_encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain) {
    return cbc(key, iv, plain, 1);
}
QByteArray aes_cbc_decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher) {
    return cbc(key, iv, cipher, 0);
}

// The caller supplies the nonce and must never repeat one under the same key, which would break
// GCM's guarantees. The nonce isn't part of the result, so it has to be kept for opening, along
// with the same aad.
QByteArray aes_gcm_seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain,
                        const QByteArray& aad) {
    if (key.size() != 32) throw CryptoError(QStringLiteral("AES-GCM key must be 32 bytes"));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Set up in two steps: the cipher first, then the nonce length, and only then key and nonce,
    // because the last call reads as many nonce bytes as were configured.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, uc(key), uc(nonce)) != 1) {
        fail("GCM init failed");
    }
    int len = 0;
    // A null output buffer marks this input as additional data: it is covered by the tag but not
    // encrypted. It must go in before the plaintext.
    if (!aad.isEmpty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, uc(aad), static_cast<int>(aad.size())) != 1) {
        fail("GCM aad failed");
    }
    // GCM ciphertext is as long as the plaintext, so the 16 extra bytes hold the tag: 20 bytes of
    // plaintext give 36 bytes of output.
    QByteArray out(plain.size() + 16, '\0');
    if (EVP_EncryptUpdate(ctx.get(), uc(out), &len, uc(plain), static_cast<int>(plain.size())) != 1) {
        fail("GCM update failed");
    }
    int total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), uc(out) + total, &len) != 1) fail("GCM final failed");
    total += len;
    // The tag exists only after the final call, and it is written directly behind the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, uc(out) + total) != 1) fail("GCM tag failed");
    out.resize(total + 16);
    return out;
}

QByteArray aes_gcm_open(const QByteArray& key, const QByteArray& nonce, const QByteArray& cipher_and_tag,
                        const QByteArray& aad) {
    if (key.size() != 32) throw CryptoError(QStringLiteral("AES-GCM key must be 32 bytes"));
    // Exactly 16 bytes is accepted: that is a tag alone, the sealed form of an empty plaintext.
    if (cipher_and_tag.size() < 16) throw CryptoError(QStringLiteral("GCM data too short"));
    QByteArray cipher = cipher_and_tag.left(cipher_and_tag.size() - 16);
    QByteArray tag = cipher_and_tag.right(16);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, uc(key), uc(nonce)) != 1) {
        fail("GCM init failed");
    }
    int len = 0;
    if (!aad.isEmpty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, uc(aad), static_cast<int>(aad.size())) != 1) {
        fail("GCM aad failed");
    }
    QByteArray out(cipher.size() + 16, '\0');
    if (EVP_DecryptUpdate(ctx.get(), uc(out), &len, uc(cipher), static_cast<int>(cipher.size())) != 1) {
        fail("GCM update failed");
    }
    int total = len;
    // The expected tag has to be set before the final call, which is where the comparison takes
    // place.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) fail("GCM tag failed");
    // Until this check passes, the decrypted bytes in out are unverified. Throwing here discards
    // them, so the caller never sees plaintext whose key, nonce, aad or tag didn't match.
    if (EVP_DecryptFinal_ex(ctx.get(), uc(out) + total, &len) != 1) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral("authentication tag mismatch"));
    }
    total += len;
    out.resize(total);
    return out;
}

QByteArray hkdf_sha256(const QByteArray& key, const QByteArray& salt, const QByteArray& info, int length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    if (!kdf) fail("HKDF unavailable");
    KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    // The parameter list stores pointers, not copies, and its constructors want non-const memory.
    // These local copies provide that and must live until the derivation is done.
    QByteArray k = key, s = salt, i = info;
    char md[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", md, 0),
        OSSL_PARAM_construct_octet_string("key", k.data(), static_cast<size_t>(k.size())),
        OSSL_PARAM_construct_octet_string("salt", s.data(), static_cast<size_t>(s.size())),
        OSSL_PARAM_construct_octet_string("info", i.data(), static_cast<size_t>(i.size())),
        OSSL_PARAM_construct_end(),
    };
    // HKDF with SHA-256 can yield at most 255 blocks of 32 bytes, 8160 in all; a longer request
    // fails in the derivation.
    QByteArray out(length, '\0');
    if (!ctx || EVP_KDF_derive(ctx.get(), uc(out), static_cast<size_t>(length), params) != 1) fail("HKDF failed");
    return out;
}

// scrypt needs about 128 * n * r bytes: n=2^15 with r=8 takes 32 MiB and n=2^17 takes 128 MiB.
// With r=8, n=2^20 would pass the 1 GiB ceiling and fail. n must be a power of two above 1.
QByteArray scrypt(const QByteArray& password, const QByteArray& salt, quint64 n, quint64 r, quint64 p, int length) {
    QByteArray out(length, '\0');
    // Memory ceiling generous enough for the backup parameters (n=2^15..2^17, r=8).
    if (EVP_PBE_scrypt(password.constData(), static_cast<size_t>(password.size()), uc(salt),
                       static_cast<size_t>(salt.size()), n, r, p, 1024ULL * 1024 * 1024, uc(out),
                       static_cast<size_t>(length)) != 1) {
        fail("scrypt failed");
    }
    return out;
}

QByteArray ed25519_generate_private() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        fail("Ed25519 key generation failed");
    }
    // Key generation hands over ownership through the raw pointer, so it is wrapped before
    // anything else can throw.
    PKeyPtr key(raw, EVP_PKEY_free);
    QByteArray out(32, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t len = 32;
    if (EVP_PKEY_get_raw_private_key(key.get(), uc(out), &len) != 1) fail("Ed25519 export failed");
    return out;
}

QByteArray ed25519_public_key(const QByteArray& private_key) {
    PKeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, uc(private_key),
                                             static_cast<size_t>(private_key.size())),
                EVP_PKEY_free);
    // A private key that isn't 32 bytes long is refused by OpenSSL and ends here.
    if (!key) fail("invalid Ed25519 private key");
    QByteArray out(32, '\0');
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), uc(out), &len) != 1) fail("Ed25519 export failed");
    return out;
}

QByteArray ed25519_sign(const QByteArray& private_key, const QByteArray& message) {
    PKeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, uc(private_key),
                                             static_cast<size_t>(private_key.size())),
                EVP_PKEY_free);
    if (!key) fail("invalid Ed25519 private key");
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    QByteArray sig(64, '\0');
    size_t len = 64;
    // Ed25519 hashes internally, so no digest is named, and the message must be passed whole in
    // one call rather than in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), uc(sig), &len, uc(message), static_cast<size_t>(message.size())) != 1) {
        fail("Ed25519 sign failed");
    }
    return sig;
}

// A malformed key, a signature of the wrong length and a plain mismatch all give false, so callers
// can't tell them apart.
bool ed25519_verify(const QByteArray& public_key, const QByteArray& message, const QByteArray& signature) {
    PKeyPtr key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, uc(public_key), static_cast<size_t>(public_key.size())),
        EVP_PKEY_free);
    if (!key) {
        ERR_clear_error();
        return false;
    }
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The result is compared with 1 because OpenSSL may report errors as negative values, which
    // would otherwise count as true.
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), uc(signature), static_cast<size_t>(signature.size()), uc(message),
                               static_cast<size_t>(message.size())) == 1;
    ERR_clear_error();
    return ok;
}

QByteArray ed25519_public_key_from_pem(const QByteArray& pem) {
    // The BIO reads straight from the caller's bytes without copying them, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio) fail("BIO_new_mem_buf failed");
    PKeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key) fail("not a PEM public key");
    // The PEM reader accepts other key types as well, such as RSA, so the type is checked before
    // the raw bytes are taken.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        ERR_clear_error();
        throw CryptoError(QStringLiteral("the public key is not an Ed25519 key"));
    }
    QByteArray out(32, '\0');
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), uc(out), &len) != 1 || len != 32) fail("Ed25519 export failed");
    return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        // A destructor doesn't run when its constructor throws, so the context is freed by hand
        // here. Freeing null is harmless.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        fail("SHA-256 init failed");
    }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// Pieces may be cut anywhere: "ab" followed by "c" gives the same digest as "abc". A size of zero
// or less is ignored.
void Sha256Stream::update(const char* data, qsizetype size) {
    if (size > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, static_cast<size_t>(size)) != 1) {
        fail("SHA-256 update failed");
    }
}

// Nothing sets the context up again after this, so another file needs a new object.
QByteArray Sha256Stream::finish() {
    QByteArray out(32, '\0');
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), uc(out), &len) != 1) fail("SHA-256 final failed");
    return out;
}

}  // namespace quillan::crypto
