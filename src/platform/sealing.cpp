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
#include <windows.h>
#include <dpapi.h>
#else
#include <unistd.h>
#endif

namespace quillan::platform {

namespace {

[[noreturn]] void refuse(unsigned long code) {
    throw ProtectionError(QStringLiteral("Windows no pudo proteger/abrir secreto DPAPI (código %1)").arg(code));
}

#if !defined(_WIN32)
// Codes mirror the Windows ones a caller may recognise: 13 invalid data, 5 access denied.
constexpr unsigned long CODE_INVALID_DATA = 13;
constexpr unsigned long CODE_ACCESS_DENIED = 5;
const QByteArray MAGIC = QByteArrayLiteral("QSEAL1");

std::mutex g_key_mutex;

QByteArray master_key() {
    std::lock_guard lock(g_key_mutex);
    const QString path = sealing_key_file();
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) refuse(CODE_ACCESS_DENIED);
        QByteArray key = file.readAll();
        // A damaged master key is never replaced: every existing seal depends on it.
        if (key.size() != 32) refuse(CODE_INVALID_DATA);
        return key;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) refuse(CODE_ACCESS_DENIED);
    QByteArray key = crypto::random_bytes(32);
    write_file_atomic(path, key, true);
    return key;
}

QByteArray bound_key(const QByteArray& master) {
    QByteArray machine = QSysInfo::machineUniqueId();
    QByteArray info = QByteArrayLiteral("uid:") + QByteArray::number(static_cast<qulonglong>(::getuid())) +
                      QByteArrayLiteral(";machine:") + machine;
    return crypto::hkdf_sha256(master, QByteArrayLiteral("quillan-sealing-v1"), info, 32);
}
#endif

}  // namespace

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
    QByteArray result(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData));
    LocalFree(out.pbData);
    return result;
}

QByteArray unseal(const QByteArray& blob) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.constData()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        refuse(GetLastError());
    }
    QByteArray result(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData));
    LocalFree(out.pbData);
    return result;
}
#else
bool sealing_available() {
    const QString dir = QFileInfo(sealing_key_file()).absolutePath();
    return QDir().mkpath(dir);
}

// Blob: "QSEAL1" | u16 description length | description (UTF-8) | 12-byte nonce | ciphertext | 16-byte tag.
QByteArray seal(const QByteArray& data, const QString& description) {
    QByteArray key = bound_key(master_key());
    QByteArray desc = description.toUtf8();
    if (desc.size() > 0xffff) refuse(CODE_INVALID_DATA);
    QByteArray nonce = crypto::random_bytes(12);
    QByteArray header = MAGIC;
    char len[2];
    qToBigEndian<quint16>(static_cast<quint16>(desc.size()), len);
    header.append(len, 2).append(desc);
    return header + nonce + crypto::aes_gcm_seal(key, nonce, data, header);
}

QByteArray unseal(const QByteArray& blob) {
    if (!blob.startsWith(MAGIC) || blob.size() < MAGIC.size() + 2) refuse(CODE_INVALID_DATA);
    quint16 desc_len = qFromBigEndian<quint16>(blob.constData() + MAGIC.size());
    qsizetype header_len = MAGIC.size() + 2 + desc_len;
    if (blob.size() < header_len + 12 + 16) refuse(CODE_INVALID_DATA);
    QByteArray header = blob.left(header_len);
    QByteArray nonce = blob.mid(header_len, 12);
    QByteArray body = blob.mid(header_len + 12);
    QByteArray key = bound_key(master_key());
    try {
        return crypto::aes_gcm_open(key, nonce, body, header);
    } catch (const CryptoError&) {
        refuse(CODE_INVALID_DATA);
    }
}
#endif

}  // namespace quillan::platform
