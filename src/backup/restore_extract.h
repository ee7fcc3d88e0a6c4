#pragma once
// The pieces of a restore that work on the backup's plain content: extracting the checked ZIP into the
// work folder and rewriting the absolute paths the restored database stores when the backup was made in
// another data folder (another user, another computer).
#include <QString>
#include <functional>
#include <vector>

#include "backup/zip_check.h"

namespace quillan::backup {

// Called with the number of files written so far and the number of files in the archive.
using ExtractProgress = std::function<void(qint64 done, qint64 total)>;

// Extracts every entry (already checked by validate_zip) under `dest`. The real inflated bytes are
// counted while writing: an entry longer than it declared, or a total past the restore limit, fails with
// the restore limit's message; a CRC mismatch with "ZIP interno dañado". Free space is checked first.
void extract_zip(const QString& zip_path, const std::vector<ZipEntry>& entries, const QString& dest,
                 const ExtractProgress& progress = {});

// The stored path `value` moved from the data folder `old_prefix` to `new_prefix`, or `value` itself
// when it does not lie under `old_prefix`. Both "\" and "/" separate folders in `value` and
// `old_prefix` (a backup made on Windows); letters compare without case, as Windows compares paths; the
// prefix matches only whole folder names ("…\data" is not a prefix of "…\data2\x"). The rewritten path
// uses "/" throughout, as the program's own paths do.
[[nodiscard]] QString moved_path(const QString& value, const QString& old_prefix, const QString& new_prefix);

// Rewrites cfdi.xml_path, retention_documents.xml_path, rfc_accounts.cer_path and rfc_accounts.key_path
// of the database file at `db_file` (tables that do not exist are skipped) in one transaction. Nothing is
// done when `old_prefix` is empty or names `new_prefix` (ignoring case and separators). Returns how many
// values changed.
int rewrite_stored_paths(const QString& db_file, const QString& old_prefix, const QString& new_prefix);

}  // namespace quillan::backup
