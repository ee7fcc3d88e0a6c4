#pragma once
// An RFC account row written straight into the database, for tests that need an account but not its
// e.firma checks (those go through add_rfc).
#include <QString>
#include <cstdint>

namespace quillan {
class UnitOfWork;
}

namespace quillan::test {

// Inserts the row (no commit) and returns its id. The key path and passphrase are left empty and the
// creation time is a fixed one.
std::int64_t insert_account(UnitOfWork& db, const QString& rfc, const QString& name = QStringLiteral("Escuela"),
                            const QString& cer_path = QString(), bool active = true);

}  // namespace quillan::test
