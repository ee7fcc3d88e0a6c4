/*
 * Runs one AES-256-GCM message through an OpenSSL cipher context, holding one piece at a time. The
 * constructor fixes the direction and loads key, nonce and additional data; update transforms the
 * pieces in order, and the finish call of the same direction makes or checks the tag and ends the
 * stream. Decrypted pieces come out before the tag is checked, so callers must not rely on them
 * until finish_decrypt returns true.
 */
#include "core/crypto_stream.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/errors.h"

namespace quillan::crypto {

struct GcmStream::Ctx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw CryptoError(QString::fromLatin1(what));
}

auto uc(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace

GcmStream::GcmStream(Mode mode, const QByteArray& key, const QByteArray& nonce, const QByteArray& aad)
    : ctx_(std::make_unique<Ctx>()), mode_(mode) {
    if (key.size() != 32) throw CryptoError(QStringLiteral("AES-GCM key must be 32 bytes"));
    if (nonce.size() != 12) throw CryptoError(QStringLiteral("AES-GCM nonce must be 12 bytes"));
    const int enc = mode == Mode::Encrypt ? 1 : 0;
    EVP_CIPHER_CTX* c = ctx_->ctx;
    // The nonce length can be set only once the cipher is chosen, and must be set before the nonce
    // is loaded, hence two init calls around the ctrl call.
    if (!c || EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_CipherInit_ex(c, nullptr, nullptr, uc(key.constData()), uc(nonce.constData()), enc) != 1) {
        fail("GCM init failed");
    }
    int len = 0;
    // A null output pointer marks the input as additional data, which has to go in before the
    // first piece.
    if (!aad.isEmpty() && EVP_CipherUpdate(c, nullptr, &len, uc(aad.constData()), static_cast<int>(aad.size())) != 1) {
        fail("GCM aad failed");
    }
}

GcmStream::~GcmStream() = default;

QByteArray GcmStream::update(const QByteArray& piece) { return update(piece.constData(), piece.size()); }

QByteArray GcmStream::update(const char* data, qsizetype size) {
    if (finished_) throw CryptoError(QStringLiteral("GCM stream already finished"));
    QByteArray out;
    qsizetype done = 0;
    // EVP takes int lengths: feed very large pieces in slices.
    constexpr qsizetype SLICE = 1 << 30;
    out.resize(size);
    while (done < size) {
        // GCM holds back no partial block, so each call must write exactly n bytes. An input of
        // 2.5 GiB goes through as slices of 1, 1 and 0.5 GiB.
        const int n = static_cast<int>(std::min(SLICE, size - done));
        int len = 0;
        if (EVP_CipherUpdate(ctx_->ctx, reinterpret_cast<unsigned char*>(out.data()) + done, &len, uc(data) + done,
                             n) != 1 ||
            len != n) {
            fail("GCM update failed");
        }
        done += n;
    }
    return out;
}

QByteArray GcmStream::finish_encrypt() {
    if (mode_ != Mode::Encrypt || finished_) throw CryptoError(QStringLiteral("GCM stream misuse"));
    finished_ = true;
    unsigned char tail[16];
    int len = 0;
    // GCM writes nothing into tail; the call completes the tag, which can be read only afterwards.
    if (EVP_EncryptFinal_ex(ctx_->ctx, tail, &len) != 1) fail("GCM final failed");
    QByteArray tag(16, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx_->ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) fail("GCM tag failed");
    return tag;
}

bool GcmStream::finish_decrypt(const QByteArray& tag) {
    if (mode_ != Mode::Decrypt || finished_) throw CryptoError(QStringLiteral("GCM stream misuse"));
    // Set before the size check, so a tag of the wrong length also ends the stream.
    finished_ = true;
    if (tag.size() != 16) return false;
    QByteArray t = tag;
    if (EVP_CIPHER_CTX_ctrl(ctx_->ctx, EVP_CTRL_GCM_SET_TAG, 16, t.data()) != 1) fail("GCM tag failed");
    unsigned char tail[16];
    int len = 0;
    const bool ok = EVP_DecryptFinal_ex(ctx_->ctx, tail, &len) == 1;
    ERR_clear_error();
    return ok;
}

}  // namespace quillan::crypto
