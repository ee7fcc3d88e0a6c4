/*
 * Turns secrets into blobs and back. Windows hands both directions to DPAPI; other systems load a
 * master key from disk under a mutex, derive a working key from it with the user and machine ids,
 * and run AES-GCM over the data and a readable header. Sealing may create the master key but
 * opening may not, so the order matters on a new computer. Refusals reach the caller as
 * ProtectionError with a text for the user.
 */
#include "platform/sealing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>
#include <QtEndian>
#include <mutex>

#include "core/crypto.h"
#include "core/errors.h"
#include "platform/files.h"

#if defined(_WIN32)
// <windows.h> first: <dpapi.h> needs its definitions.
#include <windows.h>

#include <dpapi.h>
#else
#include <unistd.h>
#endif

namespace quillan::platform {

namespace {

#if defined(_WIN32)
[[noreturn]] void refuse(unsigned long code) {
    throw ProtectionError(QStringLiteral("Windows no pudo proteger/abrir secreto DPAPI (código %1)").arg(code));
}
#else
const QByteArray MAGIC = QByteArrayLiteral("QSEAL1");
const QString STORE = QStringLiteral("el almacén de llaves protegido de esta computadora");
const QString ADVICE = QStringLiteral(
    "Registre de nuevo la e.firma (Cuentas RFC) o restaure un respaldo de la carpeta de datos y de esa "
    "llave.");

// What is being opened, for the texts: a sealed file by its path, or a secret handed over in memory.
QString subject(const QString& file) { return file.isEmpty() ? QStringLiteral("el secreto sellado") : file; }

enum class Failure { KeyMissing, KeyDamaged, KeyUnwritable, SealDamaged, FileMissing, FileUnreadable };

[[noreturn]] void refuse(Failure failure, const QString& file = QString()) {
    const QString key = sealing_key_file();
    switch (failure) {
        case Failure::KeyMissing:
            throw ProtectionError(
                QStringLiteral("No se puede abrir %1: falta la llave de %2 (%3). No se crea una nueva "
                               "porque lo ya sellado no se abriría con ella. ")
                    .arg(subject(file), STORE, key) +
                ADVICE);
        case Failure::KeyDamaged:
            throw ProtectionError(
                QStringLiteral("No se puede abrir %1: la llave de %2 (%3) está dañada o no se puede leer, "
                               "y no se reemplazará porque lo ya sellado depende de ella. ")
                    .arg(subject(file), STORE, key) +
                ADVICE);
        case Failure::KeyUnwritable:  // `file` holds the cause here
            throw ProtectionError(
                QStringLiteral("No se pudo crear la llave de %1 en %2 (%3). Revise el espacio en disco y "
                               "los permisos de esa carpeta.")
                    .arg(STORE, key, file));
        case Failure::SealDamaged:
            throw ProtectionError(
                QStringLiteral("No se puede abrir %1 con %2: está dañado o se selló con otro usuario o en "
                               "otra computadora. ")
                    .arg(subject(file), STORE) +
                ADVICE);
        case Failure::FileMissing:
            throw ProtectionError(QStringLiteral("Falta %1, guardado con %2. ").arg(subject(file), STORE) + ADVICE);
        case Failure::FileUnreadable:
            throw ProtectionError(QStringLiteral("No se puede leer %1, guardado con %2. ").arg(subject(file), STORE) +
                                  ADVICE);
    }
    throw ProtectionError(ADVICE);
}

// Held across the whole look, create and write sequence in master_key, so two threads sealing for
// the first time cannot each make a key and leave one blob sealed under a key that was
// overwritten.
std::mutex g_key_mutex;

// The master key. It is made only when sealing (`create`) and only where none exists; opening never makes
// one, and a damaged one is never replaced: every existing seal depends on it.
QByteArray master_key(bool create, const QString& file) {
    std::lock_guard lock(g_key_mutex);
    const QString path = sealing_key_file();
    QFile key_file(path);
    if (key_file.exists()) {
        if (!key_file.open(QIODevice::ReadOnly)) refuse(Failure::KeyDamaged, file);
        QByteArray key = key_file.readAll();
        // Any other length counts as damage: a file cut to 20 bytes, or an empty one, is refused
        // and left as it is.
        if (key.size() != 32) refuse(Failure::KeyDamaged, file);
        return key;
    }
    if (!create) refuse(Failure::KeyMissing, file);
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) refuse(Failure::KeyUnwritable, QStringLiteral("carpeta"));
    QByteArray key = crypto::random_bytes(32);
    try {
        write_file_atomic(path, key, true);
    } catch (const FileError& e) {
        refuse(Failure::KeyUnwritable, e.message());
    }
    return key;
}

// Derives the key that actually encrypts from the master key and a context such as
// `uid:1000;machine:abc`. Another uid or machine id gives a different key, and so would any edit
// to these literals or their order: existing seals would then fail as SealDamaged.
QByteArray bound_key(const QByteArray& master) {
    QByteArray machine = QSysInfo::machineUniqueId();
    QByteArray info = QByteArrayLiteral("uid:") + QByteArray::number(static_cast<qulonglong>(::getuid())) +
                      QByteArrayLiteral(";machine:") + machine;
    return crypto::hkdf_sha256(master, QByteArrayLiteral("quillan-sealing-v1"), info, 32);
}

// Checks the blob's shape before asking for the key, so malformed input is reported as SealDamaged
// even when the key is missing too.
QByteArray unseal_named(const QByteArray& blob, const QString& file) {
    if (!blob.startsWith(MAGIC) || blob.size() < MAGIC.size() + 2) refuse(Failure::SealDamaged, file);
    quint16 desc_len = qFromBigEndian<quint16>(blob.constData() + MAGIC.size());
    qsizetype header_len = MAGIC.size() + 2 + desc_len;
    // The stored length counts only if the blob can hold it plus the nonce and the tag: a 5-byte
    // description gives a 13-byte header, so at least 41 bytes are needed, and exactly 41 means
    // empty data.
    if (blob.size() < header_len + 12 + 16) refuse(Failure::SealDamaged, file);
    QByteArray header = blob.left(header_len);
    QByteArray nonce = blob.mid(header_len, 12);
    QByteArray body = blob.mid(header_len + 12);
    QByteArray key = bound_key(master_key(false, file));
    try {
        // The header goes in as associated data, so magic, length and description must match byte
        // for byte what seal() wrote; an altered description fails here although it is stored
        // unencrypted.
        return crypto::aes_gcm_open(key, nonce, body, header);
    } catch (const CryptoError&) {
        refuse(Failure::SealDamaged, file);
    }
}
#endif

}  // namespace

// Off Windows, changing this path separates existing seals from their key: opening them reports
// KeyMissing, and the next seal starts a new key.
QString sealing_key_file() {
    QString root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir(root).filePath(QStringLiteral("Tovik/CFDI_Quillan_PRO/sealing.key"));
}

#if defined(_WIN32)
bool sealing_available() { return true; }

QByteArray seal(const QByteArray& data, const QString& description) {
    DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.constData()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, reinterpret_cast<LPCWSTR>(description.utf16()), nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        refuse(GetLastError());
    }
    // The API allocated the output, so it is copied into the QByteArray before LocalFree releases
    // it.
    QByteArray result(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData));
    LocalFree(out.pbData);
    return result;
}

QByteArray unseal(const QByteArray& blob) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.constData()))};
    DATA_BLOB out{0, nullptr};
    // The description is not requested; it would come back as a second buffer to release with
    // LocalFree.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        refuse(GetLastError());
    }
    QByteArray result(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData));
    LocalFree(out.pbData);
    return result;
}
QByteArray unseal_file(const QString& path) {
    // A missing or unreadable seal is a refusal of the protected store too, as elsewhere, not a plain file error.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ProtectionError(QStringLiteral("No se puede leer %1, protegido con DPAPI: %2")
                                  .arg(QDir::toNativeSeparators(path), file.errorString()));
    }
    return unseal(file.readAll());
}

bool sealing_key_missing() { return false; }
#else
// Not a pure query: it creates the key's folder when absent, and that success is the answer. No
// key is made.
bool sealing_available() {
    const QString dir = QFileInfo(sealing_key_file()).absolutePath();
    return QDir().mkpath(dir);
}

// Blob: "QSEAL1" | u16 description length | description (UTF-8) | 12-byte nonce | ciphertext | 16-byte tag.
QByteArray seal(const QByteArray& data, const QString& description) {
    QByteArray key = bound_key(master_key(true, QString()));
    QByteArray desc = description.toUtf8();
    // The limit counts UTF-8 bytes, not characters, because the length field has 16 bits: 40,000
    // letters ñ take 80,000 bytes and are refused.
    if (desc.size() > 0xffff)
        throw ProtectionError(QStringLiteral("La descripción del secreto sellado es demasiado larga."));
    // Fresh for each seal, because the bound key stays the same and GCM must not see a nonce twice
    // under one key. Sealing the same data again therefore gives a different blob.
    QByteArray nonce = crypto::random_bytes(12);
    QByteArray header = MAGIC;
    char len[2];
    qToBigEndian<quint16>(static_cast<quint16>(desc.size()), len);
    header.append(len, 2).append(desc);
    return header + nonce + crypto::aes_gcm_seal(key, nonce, data, header);
}

QByteArray unseal(const QByteArray& blob) { return unseal_named(blob, QString()); }

QByteArray unseal_file(const QString& path) {
    QFile file(path);
    // Tested before open() so that an absent file gets its own message.
    if (!file.exists()) refuse(Failure::FileMissing, path);
    if (!file.open(QIODevice::ReadOnly)) refuse(Failure::FileUnreadable, path);
    return unseal_named(file.readAll(), path);
}

bool sealing_key_missing() { return !QFile::exists(sealing_key_file()); }
#endif

}  // namespace quillan::platform
