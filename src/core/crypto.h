#pragma once
// Small project-owned cryptographic primitives. This folder's crypto*.cpp files are the only code that
// talks to OpenSSL; everything else calls these functions.
#include <QByteArray>

namespace quillan::crypto {

[[nodiscard]] QByteArray random_bytes(int count);
[[nodiscard]] QByteArray sha256(const QByteArray& data);
[[nodiscard]] QByteArray sha1(const QByteArray& data);
[[nodiscard]] QByteArray hmac_sha256(const QByteArray& key, const QByteArray& data);
[[nodiscard]] bool constant_time_equal(const QByteArray& a, const QByteArray& b);

// AES-CBC with PKCS#7 padding; key of 16 or 32 bytes, 16-byte IV. Decryption throws CryptoError on bad padding.
[[nodiscard]] QByteArray aes_cbc_encrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain);
[[nodiscard]] QByteArray aes_cbc_decrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& cipher);

// AES-256-GCM; returns ciphertext followed by the 16-byte tag. Opening throws CryptoError when the tag fails.
[[nodiscard]] QByteArray aes_gcm_seal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plain,
                                      const QByteArray& aad);
[[nodiscard]] QByteArray aes_gcm_open(const QByteArray& key, const QByteArray& nonce, const QByteArray& cipher_and_tag,
                                      const QByteArray& aad);

[[nodiscard]] QByteArray hkdf_sha256(const QByteArray& key, const QByteArray& salt, const QByteArray& info, int length);
[[nodiscard]] QByteArray scrypt(const QByteArray& password, const QByteArray& salt, quint64 n, quint64 r, quint64 p,
                                int length);

// Ed25519: a fresh private key (32 raw bytes), its public key, and signature verification.
[[nodiscard]] QByteArray ed25519_generate_private();
[[nodiscard]] QByteArray ed25519_public_key(const QByteArray& private_key);
[[nodiscard]] QByteArray ed25519_sign(const QByteArray& private_key, const QByteArray& message);
[[nodiscard]] bool ed25519_verify(const QByteArray& public_key, const QByteArray& message, const QByteArray& signature);
// The raw 32-byte public key of a PEM "PUBLIC KEY" (SubjectPublicKeyInfo) holding an Ed25519 key. Throws
// CryptoError for anything else.
[[nodiscard]] QByteArray ed25519_public_key_from_pem(const QByteArray& pem);

// SHA-256 over pieces, for files too large to read whole.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(const char* data, qsizetype size);
    void update(const QByteArray& piece) { update(piece.constData(), piece.size()); }
    // The 32-byte digest; the stream is spent afterwards.
    [[nodiscard]] QByteArray finish();

private:
    void* ctx_;
};

}  // namespace quillan::crypto
