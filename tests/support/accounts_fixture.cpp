/*
 * Writes one rfc_accounts row directly with bound values, storing the flag as 1 or 0, and reads
 * the new id from the same unit of work.
 */
#include "support/accounts_fixture.h"

#include "core/db.h"

namespace quillan::test {

std::int64_t insert_account(UnitOfWork& db, const QString& rfc, const QString& name, const QString& cer_path,
                            bool active) {
    db.exec(
        "INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, created_at) "
        "VALUES (?, ?, ?, '', '', ?, '2026-01-01 00:00:00.000000')",
        {rfc, name, cer_path, active ? 1 : 0});
    return db.last_insert_id();
}

}  // namespace quillan::test
