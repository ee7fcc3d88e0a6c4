#pragma once
// The internal user and the RFC accounts.
#include <QString>
#include <cstdint>
#include <optional>

namespace quillan {

class UnitOfWork;

struct User {
    std::int64_t id = 0;
    QString username;
    QString password_hash;
    QString full_name;
    QString role;
    int active = 1;
    QString created_at;
};

// The internal administrator, created (and committed) first when it does not exist.
User ensure_admin(UnitOfWork& uow);
[[nodiscard]] std::optional<User> find_user(UnitOfWork& uow, const QString& username);
[[nodiscard]] bool is_admin(const std::optional<User>& user);

}  // namespace quillan
