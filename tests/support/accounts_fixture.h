#pragma once
// An RFC account row written straight into the database, for tests that need an account but not its
// e.firma checks (those go through add_rfc).
#include <QString>
#include <cstdint>

namespace quillan {
class UnitOfWork;
}

namespace quillan::test {

struct AccountRow {
    QString rfc;
    QString name = QStringLiteral("Escuela");
    QString cer_path;
    QString key_path;
    bool active = true;
    QString created_at = QStringLiteral("2026-01-01 00:00:00.000000");
};

// Inserts the row (no commit) and returns its id.
std::int64_t insert_account(UnitOfWork& db, const AccountRow& row);

}  // namespace quillan::test
