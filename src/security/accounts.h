#pragma once
// The internal user and the RFC accounts.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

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

// One rfc_accounts row. Files live in data/fiel/{rfc}; key_path names the sealed key.
struct RfcAccount {
    std::int64_t id = 0;
    QString rfc;
    QString name;
    QString cer_path;
    QString key_path;
    QString encrypted_passphrase;
    int active = 1;
    QString created_at;
};

// Every account in database (id) order.
[[nodiscard]] std::vector<RfcAccount> list_rfc_accounts(UnitOfWork& uow);
// The active accounts ordered by RFC, as the choosers show them.
[[nodiscard]] std::vector<RfcAccount> active_rfc_accounts(UnitOfWork& uow);
[[nodiscard]] std::optional<RfcAccount> find_rfc_account(UnitOfWork& uow, std::int64_t id);
// By RFC text, compared as stored (upper case).
[[nodiscard]] std::optional<RfcAccount> find_rfc_account_by_rfc(UnitOfWork& uow, const QString& rfc);

// The RFC format the registration accepts, on the whole upper-cased text: 3 or 4 of A-Z, Ñ or &, 6 digits,
// 3 of A-Z or 0-9 (12 characters for a company, 13 for a person).
[[nodiscard]] bool rfc_format_valid(const QString& rfc);

// Registers an RFC with its e.firma, or renews the e.firma of an existing one (same id, so its requests and
// CFDI stay attached). Everything is validated before anything is copied; a failure afterwards rolls back
// and deletes the new files. Raises ValidationError with the user's message, or other errors. Commits.
RfcAccount add_rfc(UnitOfWork& uow, const QString& rfc, const QString& name, const QString& cer_path,
                   const QString& key_path, const QString& password);

}  // namespace quillan
