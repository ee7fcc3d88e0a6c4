/*
 * Hashes and checks login passwords with bcrypt, holds the application key for the process, and
 * uses that key to encrypt stored secrets. The key itself rests on disk under the platform's
 * sealing, which protect and unprotect also offer for private key files. At start-up
 * load_application_key must run first and its result go to set_application_key; until then
 * encrypt_secret and decrypt_secret fail in application_key.
 */
#include "security/secrets.h"

#include <crypt.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <mutex>

#include "core/config.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "platform/files.h"
#include "platform/sealing.h"
#include "security/fernet.h"

namespace quillan {

namespace {

// Guards g_application_key, so a thread that reads the key while another sets it gets one whole
// value.
std::mutex g_key_mutex;
QByteArray g_application_key;

const QString PASSPHRASE_MESSAGE = QStringLiteral(
    "No se pudo descifrar la contraseña de e.firma. Verifique que se haya migrado también data\\.fernet_key "
    "desde "
    "la versión anterior.");

void require_protection() {
    if (!platform::sealing_available()) {
        throw ProtectionError(QStringLiteral("DPAPI requiere Windows; no se puede almacenar la llave sin protección"));
    }
}

// The application key's seal or any sealed private key, whichever is found first; empty when none exists.
QString first_sealed_file() {
    // One hit is enough, since protect only needs a file to name in its refusal; the key's own
    // seal is tried first and spares the folder walk.
    if (QFile::exists(config::fernet_key_sealed_file())) return config::fernet_key_sealed_file();
    QDirIterator it(config::cert_dir(), {QStringLiteral("*.key.dpapi")}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

}  // namespace

// bcrypt takes a 16-byte salt. The 12 is the cost exponent, 2^12 = 4096 rounds; raising it slows
// each new hash, while old ones still verify because the cost is stored in their text.
QByteArray bcrypt_salt() {
    QByteArray entropy = crypto::random_bytes(16);
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 12, entropy.constData(), static_cast<int>(entropy.size()), salt, sizeof salt)) {
        throw CryptoError(QStringLiteral("no se pudo generar la sal bcrypt"));
    }
    return QByteArray(salt);
}

QString hash_password(const QString& password) {
    QByteArray salt = bcrypt_salt();
    QByteArray pw = password.toUtf8();
    struct crypt_data data {};
    const char* out = crypt_r(pw.constData(), salt.constData(), &data);
    // crypt_r can report failure through a string that starts with "*" as well as through null;
    // without this test that string would be stored as a hash.
    if (!out || out[0] == '*') {
        throw CryptoError(QStringLiteral("no se pudo calcular el hash bcrypt"));
    }
    return QString::fromLatin1(out);
}

// Hashes the password again with the stored hash as the setting, which carries version, cost and
// salt, and compares the results. A bcrypt text has 60 characters; an empty or foreign value is
// answered with false, as is any exception.
bool verify_password(const QString& password, const QString& hashed) {
    try {
        QByteArray h = hashed.toLatin1();
        if (!h.startsWith("$2") || h.size() != 60) {
            return false;
        }
        QByteArray pw = password.toUtf8();
        struct crypt_data data {};
        const char* out = crypt_r(pw.constData(), h.constData(), &data);
        if (!out || out[0] == '*') {
            return false;
        }
        return crypto::constant_time_equal(QByteArray(out), h);
    } catch (...) {
        return false;
    }
}

void set_application_key(const QByteArray& key) {
    // Checked before the lock and the assignment, so a refused key leaves the one already held in
    // place.
    fernet::check_key(key);
    std::lock_guard lock(g_key_mutex);
    g_application_key = key;
}

QByteArray application_key() {
    std::lock_guard lock(g_key_mutex);
    if (g_application_key.isEmpty()) {
        throw Error(QStringLiteral("La llave de cifrado de la aplicación no está cargada."));
    }
    return g_application_key;
}

QString encrypt_secret(const QString& value) {
    return QString::fromLatin1(fernet::encrypt(application_key(), value.toUtf8()));
}

QString decrypt_secret(const QString& token) {
    // Fetched outside the try: a key that was not loaded is reported as such and not as a
    // passphrase that cannot be decrypted.
    QByteArray key = application_key();
    try {
        return QString::fromUtf8(fernet::decrypt(key, token.toLatin1()));
    } catch (const CryptoError&) {
        throw ValidationError(PASSPHRASE_MESSAGE);
    }
}

QByteArray protect(const QByteArray& data) {
    require_protection();
    // A seal made now with a fresh master key would leave every file sealed under the lost one unreadable,
    // and hide that it was lost: refused while any sealed file exists.
    if (platform::sealing_key_missing()) {
        if (const QString sealed = first_sealed_file(); !sealed.isEmpty()) {
            throw ProtectionError(
                QStringLiteral(
                    "Falta la llave del almacén de llaves protegido de esta computadora (%1), con la que se "
                    "selló %2; no se crea una nueva porque lo ya sellado no se abriría con ella. Registre de "
                    "nuevo la e.firma (Cuentas RFC) o restaure un respaldo de la carpeta de datos y de esa "
                    "llave.")
                    .arg(platform::sealing_key_file(), sealed));
        }
    }
    return platform::seal(data, PROTECT_DESCRIPTION);
}

QByteArray unprotect(const QByteArray& blob) {
    require_protection();
    return platform::unseal(blob);
}

void safe_write(const QString& path, const QByteArray& data) { platform::write_file_atomic(path, data, true); }

// The sealed file wins over a plain one. Without it, a plain key is adopted and sealed, and a new
// key is made only when the database is absent or empty.
QByteArray load_application_key() {
    const QString sealed_path = config::fernet_key_sealed_file();
    const QString plain_path = config::fernet_key_plain_file();
    const bool has_plain = QFile::exists(plain_path);

    if (QFile::exists(sealed_path)) {
        require_protection();
        QByteArray key = platform::unseal_file(sealed_path);
        fernet::check_key(key);
        // Covers a run that stopped after writing the seal but before deleting the plain file. A
        // plain file with a different key is kept, since it may be the only copy of that key.
        if (has_plain && platform::read_file(plain_path).trimmed() == key) {
            QFile::remove(plain_path);
        }
        return key;
    }

    QByteArray key;
    if (has_plain) {
        key = platform::read_file(plain_path).trimmed();
        fernet::check_key(key);
    } else {
        QFileInfo db(config::db_path());
        // A database with content may hold secrets encrypted under the lost key; a new key could
        // not open them, so none is made.
        if (db.exists() && db.size() > 0) {
            throw ValidationError(
                QStringLiteral("Falta la llave de cifrado histórica: restaurarla antes de continuar."));
        }
        key = fernet::generate_key();
    }

    QByteArray sealed = protect(key);
    // The order protects the only copy of the key: the seal is proved to open, then written, and
    // the plain file is deleted last. A failure at an earlier step leaves the plain file for the
    // next start.
    if (unprotect(sealed) != key) {
        throw ValidationError(QStringLiteral("Error verificando DPAPI; no se cambió la llave original."));
    }
    safe_write(sealed_path, sealed);
    if (has_plain) {
        QFile::remove(plain_path);
    }
    return key;
}

}  // namespace quillan
