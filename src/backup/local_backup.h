#pragma once
// What a backup holds and where it lives: the daily local backups (the newest seven are kept), portable
// exports protected by a password, and the check of either kind. Everything runs on the caller's thread;
// callers run it off the GUI thread.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace quillan::backup {

constexpr int KEEP_LOCAL_BACKUPS = 7;

// Makes a local backup of the data folder and returns its path. It is written under a ".part" name,
// forced to disk and checked before it takes its listed name, so a listed backup is always complete.
[[nodiscard]] QString create_backup();

// The "CFDI_LOCAL_*.cfdbak" files of the backup folder (created if missing), newest first.
[[nodiscard]] QStringList list_backups();

// Deletes listed backups beyond the newest `keep`, and snapshots and unfinished backups left for more
// than an hour. Returns how many files it deleted.
int prune_backups(int keep = KEEP_LOCAL_BACKUPS);

// Verifies a backup of either kind (tag, restore limits, database entry, every entry's CRC and real size)
// and returns its number of ZIP entries. The plain ZIP exists only inside a private folder under the base
// folder while the check runs.
[[nodiscard]] int check_backup(const QString& path, const std::optional<QString>& password = std::nullopt);

// Writes a portable backup at `target`; an existing target is replaced only by a checked backup.
[[nodiscard]] QString export_portable(const QString& target, const QString& password);

// The hourly trigger's test: true unless the newest listed backup was modified less than 20 hours ago.
// Unfinished ".part" files are not listed, so they never count; a failure of the test counts as due.
[[nodiscard]] bool auto_backup_due();

// The private folder (owner only) under the base folder where a check or a conversion keeps its decrypted
// ZIP while it runs; created on demand.
[[nodiscard]] QString check_folder();

namespace restore_testing {
// Called with each data file's relative path just before a backup reads it (tests remove files there, as
// the store reorganisation does while a backup runs).
void set_backup_file_hook(std::function<void(const QString& rel)> hook);
}  // namespace restore_testing

// Removes what an interrupted check or export left in its private folder more than an hour ago (at
// start-up).
void sweep_check_folders();

}  // namespace quillan::backup
