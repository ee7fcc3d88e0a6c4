#include "support/accounts_fixture.h"

#include "core/db.h"

namespace quillan::test {

std::int64_t insert_account(UnitOfWork& db, const AccountRow& row) {
    db.exec("INSERT INTO rfc_accounts (rfc, name, cer_path, key_path, encrypted_passphrase, active, created_at) "
            "VALUES (?, ?, ?, ?, '', ?, ?)",
            {row.rfc, row.name, row.cer_path, row.key_path, row.active ? 1 : 0, row.created_at});
    return db.last_insert_id();
}

}  // namespace quillan::test
