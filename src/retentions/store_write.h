#pragma once
// Small helpers for placing retention documents in the store: the checks an identity read from a document
// passes before it names a file, and the write that never leaves a half-written file under the final name.
#include <QByteArray>
#include <QString>
#include <optional>

#include "platform/file_copy.h"

namespace quillan::retentions {

// The UUID trimmed and upper-cased when it has the form 8-4-4-4-12 of hexadecimal digits; otherwise
// ValidationError "El UUID del XML de retenciones no es válido: {value}".
[[nodiscard]] QString canonical_uuid(const QString& value);

// The RFC trimmed and upper-cased when it can name a folder (letters, digits, Ñ and &, 13 at most);
// otherwise ValidationError "RFC inválido: {value}".
[[nodiscard]] QString canonical_rfc(const QString& value);

// Writes `bytes` to a temporary name of its own beside `target`, forces it to disk and renames it over
// `target` (creating the folders), then gives it the source's modification time when `stamp` is given. On
// failure the temporary file is removed and `target` is untouched (FileError).
void write_store_file(const QString& target, const QByteArray& bytes,
                      const std::optional<platform::FileStamp>& stamp = std::nullopt);

// SHA-256 (lower-case hexadecimal) of the file, or empty when it cannot be read or is over 16 MiB.
[[nodiscard]] QString file_sha256(const QString& path);

}  // namespace quillan::retentions
