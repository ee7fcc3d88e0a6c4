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

bool is_admin(const std::optional<User>& user) {
    return user && user->username.toLower() == QStringLiteral("admin") && user->role.toLower() == QStringLiteral("admin");
}

}  // namespace quillan
