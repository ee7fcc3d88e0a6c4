/*
 * Checks the hashes, key derivation and Ed25519 keys against fixed answers, and AES-GCM and
 * signatures by round trip. Failures come in two forms: opening altered sealed data or reading an
 * unsuitable PEM key throws CryptoError, while ed25519_verify returns false.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/errors.h"

namespace quillan::crypto {
namespace {

QByteArray hex(const char* h) { return QByteArray::fromHex(h); }

TEST(CryptoTest, KnownAnswers) {
    EXPECT_EQ(sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha1("abc").toHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // RFC 4231 test case 2
    EXPECT_EQ(hmac_sha256("Jefe", "what do ya want for nothing?").toHex(),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // RFC 5869 test case 1
    EXPECT_EQ(hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                          hex("f0f1f2f3f4f5f6f7f8f9"), 42)
                  .toHex(),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // RFC 7914 scrypt vector 2
    EXPECT_EQ(
        scrypt("password", "NaCl", 1024, 8, 16, 64).toHex(),
        "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94"
        "a83ee6d8360cbdfa2cc0640");
}

TEST(CryptoTest, Sha256OverPiecesAndEd25519PublicKeyPem) {
    Sha256Stream stream;
    stream.update("a");
    // An empty piece must leave the running digest as it was, so the result is still that of
    // "abc".
    stream.update(QByteArray());
    stream.update("bc");
    EXPECT_EQ(stream.finish().toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // RFC 8032 test 1: the public key inside its SubjectPublicKeyInfo, as PEM.
    const QByteArray pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // The 12-byte header and 32-byte key make 44 bytes, or 60 base64 characters, which fit on one
    // PEM line of at most 64.
    const QByteArray pem = "-----BEGIN PUBLIC KEY-----\n" +
                           QByteArray(hex("302a300506032b6570032100") + pub).toBase64() +
                           "\n-----END PUBLIC KEY-----\n";
    EXPECT_EQ(ed25519_public_key_from_pem(pem), pub);
    EXPECT_EQ(ed25519_public_key(hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")), pub);
    EXPECT_THROW((void)ed25519_public_key_from_pem("no es PEM"), CryptoError);
    // An X25519 key has the same length but is no signing key.
    const QByteArray x25519 = "-----BEGIN PUBLIC KEY-----\n" +
                              QByteArray(hex("302a300506032b656e032100") + pub).toBase64() +
                              "\n-----END PUBLIC KEY-----\n";
    // This header differs from the Ed25519 one in a single byte, 6e for 70, so the algorithm has
    // to be checked and not only the length.
    EXPECT_THROW((void)ed25519_public_key_from_pem(x25519), CryptoError);
}

TEST(CryptoTest, AesGcmRoundTripAndTamperRefused) {
    QByteArray key = random_bytes(32), nonce = random_bytes(12);
    QByteArray sealed = aes_gcm_seal(key, nonce, "secreto ñ", "aad");
    EXPECT_EQ(aes_gcm_open(key, nonce, sealed, "aad"), QByteArray("secreto ñ"));
    // Tried while the sealed bytes are still intact, so only the additional data can cause the
    // refusal; the next step restores it and alters the ciphertext instead.
    EXPECT_THROW((void)aes_gcm_open(key, nonce, sealed, "otro"), CryptoError);
    sealed[0] = static_cast<char>(sealed[0] ^ 1);
    EXPECT_THROW((void)aes_gcm_open(key, nonce, sealed, "aad"), CryptoError);
}

TEST(CryptoTest, Ed25519SignAndVerify) {
    QByteArray priv = ed25519_generate_private();
    QByteArray pub = ed25519_public_key(priv);
    QByteArray sig = ed25519_sign(priv, "catalogo");
    EXPECT_TRUE(ed25519_verify(pub, "catalogo", sig));
    EXPECT_FALSE(ed25519_verify(pub, "catalogo2", sig));
    // A public key of the wrong length is a failed verification, not an exception.
    EXPECT_FALSE(ed25519_verify("short", "catalogo", sig));
}

}  // namespace
}  // namespace quillan::crypto
