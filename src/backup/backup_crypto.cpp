/*
 * Writes and reads the two encrypted containers, one keyed by the current user's sealing and one
 * by a password. GCMZipWriter builds the header, then encrypts each piece as it arrives and
 * appends the tag in finish(). decrypt_to() rebuilds that header byte for byte from the file,
 * recovers the key and streams the plaintext out, keeping it only if the tag verifies.
 * seal_secret() and open_secret() protect small values under the same content key, with their own
 * nonce and label.
 */
#include "backup/backup_crypto.h"

#include <QFileInfo>

#include "core/crypto.h"
#include "core/crypto_stream.h"
#include "core/errors.h"
#include "platform/files.h"
#include "platform/sealing.h"

namespace quillan::backup {

namespace {

constexpr int SALT_SIZE = 16;
constexpr int NONCE_SIZE = 12;
constexpr int TAG_SIZE = 16;
constexpr int KEY_SIZE = 32;
const QString KEY_DESCRIPTION = QStringLiteral("CFDI Quillan PRO respaldo");

// Being noreturn, it can end a branch of a function that returns a value, as in backup_kind() and
// open_secret().
[[noreturn]] void refuse(const QString& message) { throw ValidationError(message); }

QString truncated() { return QStringLiteral("Respaldo truncado"); }

// High byte first: 300 becomes 0x01 0x2C. Values above 65535 would lose their upper bits, so the
// caller checks the range beforehand.
QByteArray big_endian16(int value) {
    QByteArray out(2, '\0');
    out[0] = static_cast<char>((value >> 8) & 0xff);
    out[1] = static_cast<char>(value & 0xff);
    return out;
}

// Reads exactly `size` bytes or fails as a truncated container.
QByteArray read_exact(QFile& file, qint64 size) {
    QByteArray out = file.read(size);
    if (out.size() != size) refuse(truncated());
    return out;
}

}  // namespace

QByteArray derive_key(const QString& password, const QByteArray& salt) {
    if (password.isEmpty()) refuse(QStringLiteral("Capture la contraseña del respaldo portátil."));
    // These cost parameters are not stored in the container, so changing them makes existing
    // portable backups impossible to open. With N=32768 and r=8, scrypt needs about 32 MiB (128 *
    // N * r).
    return crypto::scrypt(password.toUtf8(), salt, 32768, 8, 1, KEY_SIZE);
}

QByteArray seal_secret(const QByteArray& key, const QByteArray& data) {
    // A fresh nonce for each call, because one key seals several secrets and the ZIP stream too;
    // GCM loses its protection when a nonce repeats under one key.
    const QByteArray nonce = crypto::random_bytes(NONCE_SIZE);
    return nonce + crypto::aes_gcm_seal(key, nonce, data, SEALED_SECRET_LABEL);
}

QByteArray open_secret(const QByteArray& key, const QByteArray& blob) {
    const QString wrong = QStringLiteral("Contraseña incorrecta o respaldo alterado.");
    // A blob under 28 bytes cannot hold even the nonce and tag. It gets the same message as a
    // failed authentication.
    if (key.size() != KEY_SIZE || blob.size() < NONCE_SIZE + TAG_SIZE) refuse(wrong);
    try {
        return crypto::aes_gcm_open(key, blob.left(NONCE_SIZE), blob.mid(NONCE_SIZE), SEALED_SECRET_LABEL);
    } catch (const CryptoError&) {
        refuse(wrong);
    }
}

GCMZipWriter::GCMZipWriter(const QString& target, const std::optional<QString>& password) : file_(target) {
    QByteArray header;
    if (password) {
        const QByteArray salt = crypto::random_bytes(SALT_SIZE);
        key_ = derive_key(*password, salt);
        header = PORTABLE_MAGIC + salt;
    } else {
        key_ = crypto::random_bytes(KEY_SIZE);
        const QByteArray wrapped = platform::seal(key_, KEY_DESCRIPTION);
        // Keeps the length within what decrypt_to() accepts; a longer wrapped key would give a
        // backup that could not be restored.
        if (wrapped.isEmpty() || wrapped.size() > MAX_WRAPPED_KEY) {
            throw CryptoError(QStringLiteral("llave sellada de tamaño inesperado"));
        }
        header = LOCAL_MAGIC + big_endian16(static_cast<int>(wrapped.size())) + wrapped;
    }
    const QByteArray nonce = crypto::random_bytes(NONCE_SIZE);
    header += nonce;
    // Opened only once the key exists, so an empty password or a sealing failure leaves an
    // existing target untouched.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileError(QStringLiteral("No se pudo crear el respaldo %1: %2").arg(target, file_.errorString()));
    }
    if (file_.write(header) != header.size()) {
        throw FileError(QStringLiteral("No se pudo escribir el respaldo: %1").arg(file_.errorString()));
    }
    // The header is authenticated, not encrypted: altering its salt, wrapped key or nonce makes
    // the final tag check fail.
    gcm_ = std::make_unique<crypto::GcmStream>(crypto::GcmStream::Mode::Encrypt, key_, nonce, header);
}

GCMZipWriter::~GCMZipWriter() { abort(); }

qint64 GCMZipWriter::write(const char* data, qint64 size) {
    if (finished_ || closed_) refuse(QStringLiteral("Respaldo cerrado"));
    const QByteArray cipher = gcm_->update(data, size);
    if (file_.write(cipher) != cipher.size()) {
        throw FileError(QStringLiteral("No se pudo escribir el respaldo: %1").arg(file_.errorString()));
    }
    return size;
}

void GCMZipWriter::flush() {
    if (!closed_) file_.flush();
}

void GCMZipWriter::finish() {
    if (finished_) return;
    if (closed_) refuse(QStringLiteral("Respaldo cerrado"));
    const QByteArray tag = gcm_->finish_encrypt();
    if (file_.write(tag) != tag.size() || !file_.flush()) {
        throw FileError(QStringLiteral("No se pudo escribir el respaldo: %1").arg(file_.errorString()));
    }
    file_.close();
    closed_ = true;
    // Runs after close() because it works by file name. finished_ is set last, so if this throws,
    // a later finish() refuses instead of reporting success.
    platform::sync_file(file_.fileName());
    finished_ = true;
}

void GCMZipWriter::abort() {
    // Makes the destructor's call harmless after finish(), which has already set closed_.
    if (closed_) return;
    closed_ = true;
    file_.close();
}

QString backup_kind(const QString& path) {
    QFile file(path);
    QByteArray head;
    // A file that cannot be opened leaves head empty and is refused below as not being a backup.
    if (file.open(QIODevice::ReadOnly)) head = file.read(9);
    if (head == LOCAL_MAGIC) return QStringLiteral("local");
    if (head == PORTABLE_MAGIC) return QStringLiteral("portable");
    refuse(QStringLiteral("El archivo no es un respaldo de CFDI Quillan PRO."));
}

QByteArray decrypt_to(const QString& src, const QString& target, const std::optional<QString>& password) {
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly)) {
        throw FileError(QStringLiteral("No se pudo abrir el respaldo %1: %2").arg(src, in.errorString()));
    }
    const QByteArray magic = in.read(9);
    QByteArray header = magic;
    QByteArray key;
    QString tag_failure;
    if (magic == LOCAL_MAGIC) {
        const QByteArray len_bytes = read_exact(in, 2);
        header += len_bytes;
        // The unsigned casts matter where char is signed: a byte of 0x80 or more would otherwise
        // turn negative and spoil the length.
        const int len = (static_cast<unsigned char>(len_bytes[0]) << 8) | static_cast<unsigned char>(len_bytes[1]);
        if (len < 1 || len > MAX_WRAPPED_KEY) refuse(QStringLiteral("Encabezado de respaldo inválido"));
        const QByteArray wrapped = read_exact(in, len);
        header += wrapped + read_exact(in, NONCE_SIZE);
        try {
            key = platform::unseal(wrapped);
        } catch (const ProtectionError&) {
            refuse(
                QStringLiteral("Este respaldo se creó con otro usuario de Windows. Use un respaldo portátil "
                               "(con contraseña) para cambiar de equipo."));
        }
        tag_failure =
            QStringLiteral("No se pudo autenticar el respaldo: está alterado o pertenece a otro usuario Windows");
    } else if (magic == PORTABLE_MAGIC) {
        const QByteArray salt = read_exact(in, SALT_SIZE);
        header += salt + read_exact(in, NONCE_SIZE);
        // A missing password becomes an empty one, which derive_key() refuses with a request to
        // type it.
        key = derive_key(password.value_or(QString()), salt);
        tag_failure = QStringLiteral("Contraseña incorrecta o respaldo alterado.");
    } else {
        refuse(QStringLiteral("Formato de respaldo no reconocido"));
    }
    if (key.size() != KEY_SIZE) refuse(QStringLiteral("Llave de respaldo inválida"));
    // For a portable file of 1000 bytes the header takes 9 + 16 + 12 = 37, leaving 1000 - 37 - 16
    // = 947. Zero is accepted as an empty ciphertext.
    const qint64 cipher_len = in.size() - header.size() - TAG_SIZE;
    if (cipher_len < 0) refuse(truncated());

    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw FileError(QStringLiteral("No se pudo crear %1: %2").arg(target, out.errorString()));
    }
    try {
        // The nonce is the last 12 bytes of the header in both formats.
        crypto::GcmStream gcm(crypto::GcmStream::Mode::Decrypt, key, header.right(NONCE_SIZE), header);
        qint64 left = cipher_len;
        while (left > 0) {
            const QByteArray piece = in.read(std::min(left, DECRYPT_PIECE));
            if (piece.isEmpty()) refuse(tag_failure);  // the file shrank while being read
            const QByteArray plain = gcm.update(piece);
            if (out.write(plain) != plain.size()) {
                throw FileError(QStringLiteral("No se pudo escribir %1: %2").arg(target, out.errorString()));
            }
            left -= piece.size();
        }
        const QByteArray tag = in.read(TAG_SIZE);
        // By now the whole plaintext is in target but unauthenticated; it may be used only after
        // this check passes.
        if (!gcm.finish_decrypt(tag)) refuse(tag_failure);
        if (!out.flush()) throw FileError(QStringLiteral("No se pudo escribir %1: %2").arg(target, out.errorString()));
        out.close();
    } catch (...) {
        // Closed before removal because Windows does not normally delete a file that is still
        // open.
        out.close();
        QFile::remove(target);
        throw;
    }
    // For a portable backup, this is the key open_secret() needs for the secrets stored inside the
    // ZIP.
    return key;
}

}  // namespace quillan::backup
