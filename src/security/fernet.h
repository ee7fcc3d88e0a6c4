#pragma once
// Fernet tokens (version 0x80, AES-128-CBC + HMAC-SHA256), interoperable with every standard implementation.
#include <QByteArray>
#include <QString>
#include <cstdint>

namespace quillan::fernet {

// A new key: 32 random bytes in URL-safe base64 (44 ASCII characters).
[[nodiscard]] QByteArray generate_key();
// Whether `key` is URL-safe base64 of exactly 32 bytes.
[[nodiscard]] bool is_valid_key(const QByteArray& key);
// Raises ValidationError when the key is not a valid Fernet key.
void check_key(const QByteArray& key);

[[nodiscard]] QByteArray encrypt(const QByteArray& key, const QByteArray& plain);
// Deterministic variant for test vectors.
[[nodiscard]] QByteArray encrypt_at(const QByteArray& key, const QByteArray& plain, std::uint64_t timestamp,
                                    const QByteArray& iv);
// Raises CryptoError when the token is malformed or does not verify under the key. No expiry.
[[nodiscard]] QByteArray decrypt(const QByteArray& key, const QByteArray& token);

}  // namespace quillan::fernet
