#pragma once
// Per-user sealing of small secrets. On Windows this is the Data Protection API (current user scope).
// Elsewhere a 32-byte master key kept outside the data folder, mode 0600, plus AES-256-GCM under a key
// bound to the user and the machine: a data folder copied to another account or computer cannot be opened.
#include <QByteArray>
#include <QString>

namespace quillan::platform {

// Whether a sealing service exists on this system.
[[nodiscard]] bool sealing_available();

// Seals with the given description (kept in the blob, as the Windows API does).
// Raises ProtectionError "Windows no pudo proteger/abrir secreto DPAPI (código N)" when the system refuses.
[[nodiscard]] QByteArray seal(const QByteArray& data, const QString& description);
[[nodiscard]] QByteArray unseal(const QByteArray& blob);

// Where the master key lives (not under the data folder).
[[nodiscard]] QString sealing_key_file();

}  // namespace quillan::platform
