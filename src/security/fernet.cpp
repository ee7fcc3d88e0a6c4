/*
 * Builds and opens authenticated tokens under a key whose first 16 bytes sign and last 16 encrypt.
 * encrypt supplies the clock and a random IV to encrypt_at, which lays out the fields and signs
 * them; decrypt checks the layout, then the signature, and only then deciphers. The functions
 * share no state.
 */
#include "security/fernet.h"

#include <QtEndian>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/errors.h"

namespace quillan::fernet {

namespace {

// Trims outer whitespace, such as a final newline, and stops at an invalid character instead of
// skipping it.
QByteArray decode_urlsafe(const QByteArray& text, bool* ok) {
    auto result = QByteArray::fromBase64Encoding(
        text.trimmed(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    *ok = static_cast<bool>(result);
    return result.decoded;
}

QByteArray raw_key(const QByteArray& key) {
    bool ok = false;
    QByteArray raw = decode_urlsafe(key, &ok);
    if (!ok || raw.size() != 32) {
        throw ValidationError(QStringLiteral("La llave de cifrado no es válida: debe ser de 32 bytes en base64 URL."));
    }
    return raw;
}

}  // namespace

QByteArray generate_key() { return crypto::random_bytes(32).toBase64(QByteArray::Base64UrlEncoding); }

bool is_valid_key(const QByteArray& key) {
    bool ok = false;
    QByteArray raw = decode_urlsafe(key, &ok);
    // The length test also demands the padding: 32 bytes make 43 base64 characters plus one "=".
    return ok && raw.size() == 32 && key.trimmed().size() == 44;
}

void check_key(const QByteArray& key) {
    if (!is_valid_key(key)) {
        throw ValidationError(QStringLiteral("La llave de cifrado no es válida: debe ser de 32 bytes en base64 URL."));
    }
}

// The IV must be 16 bytes, because decrypt takes bytes 9 to 24 as the IV and the rest as
// ciphertext.
QByteArray encrypt_at(const QByteArray& key, const QByteArray& plain, std::uint64_t timestamp, const QByteArray& iv) {
    QByteArray raw = raw_key(key);
    QByteArray signing = raw.left(16), encryption = raw.mid(16);
    QByteArray token(1, static_cast<char>(0x80));
    char ts[8];
    qToBigEndian<quint64>(timestamp, ts);
    token.append(ts, 8).append(iv).append(crypto::aes_cbc_encrypt(encryption, iv, plain));
    // The HMAC is computed over the token as it stands, version to ciphertext, before its own 32
    // bytes are appended.
    token.append(crypto::hmac_sha256(signing, token));
    return token.toBase64(QByteArray::Base64UrlEncoding);
}

QByteArray encrypt(const QByteArray& key, const QByteArray& plain) {
    auto now = static_cast<std::uint64_t>(Clock::now_utc().toSecsSinceEpoch());
    return encrypt_at(key, plain, now, crypto::random_bytes(16));
}

QByteArray decrypt(const QByteArray& key, const QByteArray& token) {
    QByteArray raw = raw_key(key);
    bool ok = false;
    QByteArray data = decode_urlsafe(token, &ok);
    // version(1) + timestamp(8) + iv(16) + at least one block(16) + hmac(32)
    if (!ok || data.size() < 73 || static_cast<unsigned char>(data[0]) != 0x80 || (data.size() - 57) % 16 != 0) {
        throw CryptoError(QStringLiteral("token Fernet inválido"));
    }
    QByteArray body = data.left(data.size() - 32);
    QByteArray mac = data.right(32);
    // Verified before deciphering, so altered data never reaches the AES step.
    if (!crypto::constant_time_equal(crypto::hmac_sha256(raw.left(16), body), mac)) {
        throw CryptoError(QStringLiteral("token Fernet inválido"));
    }
    try {
        return crypto::aes_cbc_decrypt(raw.mid(16), body.mid(9, 16), body.mid(25));
    } catch (const CryptoError&) {
        // Same text as the other refusals, so the caller cannot tell which step failed.
        throw CryptoError(QStringLiteral("token Fernet inválido"));
    }
}

}  // namespace quillan::fernet
