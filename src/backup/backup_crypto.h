#pragma once
// The encrypted backup containers. A backup is one ZIP stream encrypted as a single AES-256-GCM message:
// the container's header (every byte before the ciphertext) is the additional authenticated data and the
// 16-byte tag closes the file.
//
//   local    ".cfdbak":  "TOVKCFDI" 0x02 | L (2 bytes, big-endian, 1..8192) | content key sealed for the
//                        current user (L bytes) | nonce (12) | ciphertext | tag (16)
//   portable ".cfdport": "TOVKCFDP" 0x01 | scrypt salt (16) | nonce (12) | ciphertext | tag (16)
//
// The portable key is scrypt(UTF-8 password, salt, N=32768, r=8, p=1, 32 bytes). Nothing here knows the
// program's folders, settings or database: the restore at start-up uses it before those exist.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>
#include <optional>

namespace quillan::crypto {
class GcmStream;
}

namespace quillan::backup {

inline const QByteArray LOCAL_MAGIC = QByteArrayLiteral("TOVKCFDI\x02");
inline const QByteArray PORTABLE_MAGIC = QByteArrayLiteral("TOVKCFDP\x01");
constexpr int MAX_WRAPPED_KEY = 8192;
constexpr qint64 DECRYPT_PIECE = 1 << 20;
// Additional data of every sealed secret inside a portable backup; never change it, or older backups
// cannot be opened.
inline const QByteArray SEALED_SECRET_LABEL = QByteArrayLiteral("QLNSECRETv1");

[[nodiscard]] QByteArray derive_key(const QString& password, const QByteArray& salt);
[[nodiscard]] QByteArray seal_secret(const QByteArray& key, const QByteArray& data);
[[nodiscard]] QByteArray open_secret(const QByteArray& key, const QByteArray& blob);

// A write-only, forward-only sink a ZIP writer streams into. Without a password it makes a local
// container, with one a portable container. Every write is encrypted and appended at once.
class GCMZipWriter {
public:
    GCMZipWriter(const QString& target, const std::optional<QString>& password = std::nullopt);
    ~GCMZipWriter();  // aborts when not finished
    GCMZipWriter(const GCMZipWriter&) = delete;
    GCMZipWriter& operator=(const GCMZipWriter&) = delete;

    [[nodiscard]] const QByteArray& key() const { return key_; }
    qint64 write(const char* data, qint64 size);
    qint64 write(const QByteArray& data) { return write(data.constData(), data.size()); }
    void flush();
    void finish();  // tag, flush, fsync, close; a second call does nothing
    void abort();   // closes without a tag; the caller deletes the file

private:
    QFile file_;
    QByteArray key_;
    std::unique_ptr<crypto::GcmStream> gcm_;
    bool finished_ = false;
    bool closed_ = false;
};

// "local" or "portable" by the first 9 bytes.
[[nodiscard]] QString backup_kind(const QString& path);

// Decrypts and authenticates a container into a plain ZIP at `target` and returns the content key. On any
// failure `target` does not exist afterwards.
QByteArray decrypt_to(const QString& src, const QString& target, const std::optional<QString>& password);

}  // namespace quillan::backup
