#pragma once
// AES-256-GCM over a stream of pieces: one nonce, one tag, any length. For files too large to hold in
// memory (backups); small messages use aes_gcm_seal/aes_gcm_open.
#include <QByteArray>
#include <memory>

namespace quillan::crypto {

class GcmStream {
public:
    enum class Mode { Encrypt, Decrypt };
    // Key of 32 bytes, nonce of 12; `aad` is authenticated but not encrypted. Raises CryptoError.
    GcmStream(Mode mode, const QByteArray& key, const QByteArray& nonce, const QByteArray& aad);
    ~GcmStream();
    GcmStream(const GcmStream&) = delete;
    GcmStream& operator=(const GcmStream&) = delete;

    // Encrypts or decrypts one piece; the output has the input's length.
    [[nodiscard]] QByteArray update(const QByteArray& piece);
    [[nodiscard]] QByteArray update(const char* data, qsizetype size);
    // Encryption: completes the message and returns the 16-byte tag.
    [[nodiscard]] QByteArray finish_encrypt();
    // Decryption: checks the 16-byte tag; false when the message or its additional data was altered.
    [[nodiscard]] bool finish_decrypt(const QByteArray& tag);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
    Mode mode_;
    bool finished_ = false;
};

}  // namespace quillan::crypto
