/*
 * Looks up users and RFC accounts, creates the admin user and registers an RFC with its e.firma. A
 * registration validates the pair first, then puts copies under fresh random names, and only then
 * writes and commits the row; a failure on the way rolls back and removes the new files. The
 * account lookups share one column list and one row mapper. `ensure_admin` and `add_rfc` end the
 * caller's transaction themselves: when it has to insert, the first commits whatever was pending,
 * while the second discards it before writing.
 */
#include "security/accounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include "core/clock.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/errors.h"
#include "security/efirma.h"
#include "security/private_key_store.h"
#include "security/secrets.h"

namespace quillan {

// Columns are read by position, so the SELECT list, the `col_` calls and the field order of User
// must change together.
std::optional<User> find_user(UnitOfWork& uow, const QString& username) {
    auto stmt = uow.query(
        "SELECT id, username, password_hash, full_name, role, active, created_at FROM users WHERE username = "
        "?",
        {username});
    if (!stmt->executeStep()) {
        return std::nullopt;
    }
    return User{col_int(*stmt, 0),  col_text(*stmt, 1), col_text(*stmt, 2),
                col_text(*stmt, 3), col_text(*stmt, 4), static_cast<int>(col_int(*stmt, 5)),
                col_text(*stmt, 6)};
}

// Can be called repeatedly: an existing row is returned as it is, with nothing reset or committed.
User ensure_admin(UnitOfWork& uow) {
    const QString admin = QStringLiteral("admin");
    if (auto existing = find_user(uow, admin)) {
        return *existing;
    }
    // A random password that is never shown or used: the row exists to own requests and records.
    QString token = QString::fromLatin1(
        crypto::random_bytes(24).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    uow.exec(
        "INSERT INTO users (username, password_hash, full_name, role, active, created_at) VALUES (?, ?, ?, "
        "?, ?, ?)",
        {admin, hash_password(token), QString(), admin, 1, db_timestamp_now()});
    uow.commit();
    // Read back to obtain the id the database assigned.
    return *find_user(uow, admin);
}

namespace {

// `account_row` reads these columns by number, so a new one goes at the end or the numbers there
// shift too. The trailing space lets a tail be appended directly.
const char* const ACCOUNT_COLUMNS =
    "SELECT id, rfc, name, cer_path, key_path, encrypted_passphrase, active, created_at "
    "FROM rfc_accounts ";

RfcAccount account_row(const SQLite::Statement& stmt) {
    return RfcAccount{col_int(stmt, 0),
                      col_text(stmt, 1),
                      col_text(stmt, 2),
                      col_text(stmt, 3),
                      col_text(stmt, 4),
                      col_text(stmt, 5),
                      static_cast<int>(col_int(stmt, 6)),
                      col_text(stmt, 7)};
}

// `tail` becomes part of the SQL text, so it must be fixed text from this file; anything variable
// goes through `values` and a placeholder.
std::vector<RfcAccount> account_rows(UnitOfWork& uow, const std::string& tail,
                                     std::initializer_list<SqlValue> values = {}) {
    auto stmt = uow.query(ACCOUNT_COLUMNS + tail, values);
    std::vector<RfcAccount> rows;
    while (stmt->executeStep()) rows.push_back(account_row(*stmt));
    return rows;
}

}  // namespace

// Includes inactive accounts, unlike `active_rfc_accounts`.
std::vector<RfcAccount> list_rfc_accounts(UnitOfWork& uow) { return account_rows(uow, "ORDER BY id"); }

std::vector<RfcAccount> active_rfc_accounts(UnitOfWork& uow) {
    return account_rows(uow, "WHERE active = 1 ORDER BY rfc");
}

std::optional<RfcAccount> find_rfc_account(UnitOfWork& uow, std::int64_t id) {
    auto rows = account_rows(uow, "WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

std::optional<RfcAccount> find_rfc_account_by_rfc(UnitOfWork& uow, const QString& rfc) {
    auto rows = account_rows(uow, "WHERE rfc = ?", {rfc});
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

namespace {

QString absolute_path(const QString& path) {
    QString p = path;
    // Qt does not expand the tilde, so "~/certs/a.cer" becomes the home folder plus
    // "/certs/a.cer". A form such as "~ana/a.cer" is left alone and taken as a relative path.
    if (p == QStringLiteral("~") || p.startsWith(QStringLiteral("~/"))) p = QDir::homePath() + p.mid(1);
    return QFileInfo(p).absoluteFilePath();
}

// A copy that keeps the original's times, as the user's file manager would show them.
void copy_keeping_times(const QString& from, const QString& to) {
    // QFile::copy refuses to overwrite, so an earlier file of that name has to go first.
    QFile::remove(to);
    if (!QFile::copy(from, to)) {
        QFile::remove(to);
        const QString folder = QFileInfo(to).absolutePath();
        // Chooses only the message, after any partial copy is gone. For a 2,000-byte certificate,
        // less than 6,096 free bytes is reported as a full disk.
        if (QStorageInfo(folder).bytesAvailable() < QFileInfo(from).size() + 4096) {
            throw FileError(QStringLiteral("No hay espacio en disco para copiar el certificado a ") + to);
        }
        throw FileError(QStringLiteral("No se pudo copiar el certificado a ") + to);
    }
    QFile copy(to);
    QFileInfo original(from);
    // ReadWrite gives the access needed to set times without truncating the copy. If it cannot be
    // opened the times are simply not kept; the copy itself is still good.
    if (copy.open(QIODevice::ReadWrite)) {
        copy.setFileTime(original.lastModified(), QFileDevice::FileModificationTime);
        copy.setFileTime(original.lastRead(), QFileDevice::FileAccessTime);
    }
}

}  // namespace

// Accepts 12 or 13 characters in either case, such as "ABC010203XY9", but no surrounding spaces.
// The six digits are not checked as a real date. `\z` also rejects a trailing newline, which `$`
// would let through.
bool rfc_format_valid(const QString& rfc) {
    static const QRegularExpression re(QStringLiteral("\\A[A-ZÑ&]{3,4}[0-9]{6}[A-Z0-9]{3}\\z"));
    return re.match(rfc.toUpper()).hasMatch();
}

// Adds the account, or renews it when the RFC is already registered. ValidationError covers empty
// fields and missing files, before anything is written.
RfcAccount add_rfc(UnitOfWork& uow, const QString& rfc_text, const QString& name_text, const QString& cer_path,
                   const QString& key_path, const QString& password) {
    const QString rfc = rfc_text.trimmed().toUpper();
    const QString name = name_text.trimmed();
    if (rfc.isEmpty() || name.isEmpty()) {
        throw ValidationError(QStringLiteral("Capture el RFC y el nombre o razón social."));
    }
    if (cer_path.trimmed().isEmpty() || key_path.trimmed().isEmpty()) {
        throw ValidationError(QStringLiteral("Seleccione los archivos .cer y .key."));
    }
    const QString cer = absolute_path(cer_path.trimmed());
    const QString key = absolute_path(key_path.trimmed());
    if (!QFileInfo(cer).isFile() || !QFileInfo(key).isFile()) {
        throw ValidationError(QStringLiteral("No se encontraron los archivos .cer o .key seleccionados."));
    }
    // Only an RFC found in the certificate passes, so it is a safe folder name below.
    validate_efirma(rfc, cer, key, password);
    // Done before any file is created, so a failure here leaves nothing to clean up.
    const QString token = encrypt_secret(password);

    const QString folder = QDir(config::cert_dir()).filePath(rfc);
    QDir().mkpath(folder);
    // A fresh tag for each registration keeps the new files apart from those an existing row
    // points at, so that row still works if this attempt fails.
    const QString tag = QString::fromLatin1(crypto::random_bytes(16).toHex());
    const QString new_cer = QDir(folder).filePath(tag + QStringLiteral(".cer"));
    // Used only for cleanup; the row stores the path `store_key` returns.
    const QString new_key = QDir(folder).filePath(tag + QStringLiteral(".key.dpapi"));
    try {
        copy_keeping_times(cer, new_cer);
        QString sealed = store_key(key, folder, tag);
        // The registration is a transaction of its own: nothing half-done from before goes in with it.
        if (uow.in_transaction()) uow.rollback();
        std::int64_t id = 0;
        // Updating in place keeps the account's id and creation date, so records that refer to the
        // id stay attached. It also makes an inactive account active again.
        if (auto existing = find_rfc_account_by_rfc(uow, rfc)) {
            id = existing->id;
            uow.exec(
                "UPDATE rfc_accounts SET name = ?, cer_path = ?, key_path = ?, encrypted_passphrase = ?, "
                "active = 1 "
                "WHERE id = ?",
                {name, new_cer, sealed, token, id});
        } else {
            uow.exec(
                "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, "
                "created_at) "
                "VALUES (?, ?, ?, ?, ?, 1, ?)",
                {rfc, name, new_cer, sealed, token, db_timestamp_now()});
            id = uow.last_insert_id();
        }
        // Comes after both files are in place, so a committed row never names files that were not
        // yet written.
        uow.commit();
        return *find_rfc_account(uow, id);
    } catch (...) {
        // A failing rollback is swallowed so that the files are still removed and the caller gets
        // the original error.
        try {
            uow.rollback();
        } catch (...) {
        }
        // Removing a name that was never created does nothing, so one list serves a failure at any
        // step.
        for (const QString& path : QStringList{new_cer, new_key, new_key + QStringLiteral(".new")}) QFile::remove(path);
        QDir().rmdir(folder);  // only when nothing else is in it
        throw;
    }
}

// Both the username and the role must be "admin", in any case; an absent user gives false before
// anything is read from it.
bool is_admin(const std::optional<User>& user) {
    return user && user->username.toLower() == QStringLiteral("admin") &&
           user->role.toLower() == QStringLiteral("admin");
}

}  // namespace quillan
