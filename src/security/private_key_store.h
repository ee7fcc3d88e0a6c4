#pragma once
// e.firma private key files, kept only in sealed form ("{stem}.key.dpapi").
#include <QByteArray>
#include <QString>

namespace quillan {

class UnitOfWork;

// Seals the bytes of `original` into "{destination_dir}/{stem}.key.dpapi" and returns that path.
// The original file is not touched.
[[nodiscard]] QString store_key(const QString& original, const QString& destination_dir, const QString& stem);

// The private key's bytes: unsealed for "*.key.dpapi", as they are for a legacy plain key file.
[[nodiscard]] QByteArray read_key(const QString& path);

// Seals every account's legacy plain key file in place; returns how many were migrated.
// Commits each row before deleting its plain file; the first error is raised after rolling back.
int migrate_legacy_keys(UnitOfWork& uow);

}  // namespace quillan
