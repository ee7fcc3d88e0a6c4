#pragma once
// Protection of secrets at rest: e.firma passphrases (Fernet under the application key), sealed files,
// password hashes, and the atomic write used by every sealed file.
#include <QByteArray>
#include <QString>

namespace quillan {

inline const QString PROTECT_DESCRIPTION = QStringLiteral("Tovik CFDI PRO");

[[nodiscard]] QString hash_password(const QString& password);
// Any failure (a malformed hash included) gives false.
[[nodiscard]] bool verify_password(const QString& password, const QString& hashed);
// A fresh bcrypt 2b salt at cost 12.
[[nodiscard]] QByteArray bcrypt_salt();

// The application key, loaded once at start-up and held for the life of the process.
void set_application_key(const QByteArray& key);
[[nodiscard]] QByteArray application_key();

[[nodiscard]] QString encrypt_secret(const QString& value);
// Raises ValidationError with the passphrase message when the token does not verify under the current key.
[[nodiscard]] QString decrypt_secret(const QString& token);

// Sealing with the per-user protection service; errors as the service raises them.
[[nodiscard]] QByteArray protect(const QByteArray& data);
[[nodiscard]] QByteArray unprotect(const QByteArray& blob);

// ".new" in the same folder, fsync, atomic rename over the target.
void safe_write(const QString& path, const QByteArray& data);

// Loads (creating on a clean installation) the application key: data/.fernet_key.dpapi, migrating an older
// plain data/.fernet_key. Raises ValidationError with the refusal text; nothing is written on refusal.
[[nodiscard]] QByteArray load_application_key();

}  // namespace quillan
