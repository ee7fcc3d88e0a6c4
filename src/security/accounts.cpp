#include "security/accounts.h"

#include "core/clock.h"
#include "core/crypto.h"
#include "core/db.h"
#include "security/secrets.h"

namespace quillan {

std::optional<User> find_user(UnitOfWork& uow, const QString& username) {
    auto stmt = uow.query(
        "SELECT id, username, password_hash, full_name, role, active, created_at FROM users WHERE username = ?",
        {username});
    if (!stmt->executeStep()) {
        return std::nullopt;
    }
    return User{col_int(*stmt, 0),    col_text(*stmt, 1), col_text(*stmt, 2),
                col_text(*stmt, 3),   col_text(*stmt, 4), static_cast<int>(col_int(*stmt, 5)),
                col_text(*stmt, 6)};
}

User ensure_admin(UnitOfWork& uow) {
    const QString admin = QStringLiteral("admin");
    if (auto existing = find_user(uow, admin)) {
        return *existing;
    }
    // A random password that is never shown or used: the row exists to own requests and records.
    QString token = QString::fromLatin1(
        crypto::random_bytes(24).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    uow.exec(
        "INSERT INTO users (username, password_hash, full_name, role, active, created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {admin, hash_password(token), QString(), admin, 1, db_timestamp_now()});
    uow.commit();
    return *find_user(uow, admin);
}

namespace {

const char* const ACCOUNT_COLUMNS = "SELECT id, rfc, name, cer_path, key_path, encrypted_passphrase, active, created_at "
                                    "FROM rfc_accounts ";

RfcAccount account_row(const SQLite::Statement& stmt) {
    return RfcAccount{col_int(stmt, 0),  col_text(stmt, 1), col_text(stmt, 2),
                      col_text(stmt, 3), col_text(stmt, 4), col_text(stmt, 5),
                      static_cast<int>(col_int(stmt, 6)), col_text(stmt, 7)};
}

std::vector<RfcAccount> account_rows(UnitOfWork& uow, const std::string& tail,
                                     std::initializer_list<SqlValue> values = {}) {
    auto stmt = uow.query(ACCOUNT_COLUMNS + tail, values);
    std::vector<RfcAccount> rows;
    while (stmt->executeStep()) rows.push_back(account_row(*stmt));
    return rows;
}

}  // namespace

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

bool is_admin(const std::optional<User>& user) {
    return user && user->username.toLower() == QStringLiteral("admin") && user->role.toLower() == QStringLiteral("admin");
}

}  // namespace quillan
