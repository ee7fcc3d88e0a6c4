#pragma once
// Scheduling a restore: a backup is checked (a portable one converted into a local one for this user)
// and a marker names it for the next start, which applies it before anything opens the data folder.
#include <QString>
#include <optional>

namespace quillan::backup {

// Converts a portable backup into a new "CFDI_IMPORTADO_{YYYYMMDD}_{HHMMSS}.cfdbak" in the backup
// folder, its sealed secrets sealed again for the current user; checked before it takes its name.
[[nodiscard]] QString _portable_to_local(const QString& src, const QString& password);

// Checks (or converts) the backup, writes the restore marker atomically and returns the local container
// the next start will restore. No marker is written when anything fails.
QString schedule_restore(const QString& path, const std::optional<QString>& password = std::nullopt);

// schedule_restore of a name relative to the backup folder, or of an absolute path, without password.
QString restore_backup(const QString& name);

}  // namespace quillan::backup
