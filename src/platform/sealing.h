#pragma once
// Per-user sealing of small secrets. On Windows this is the Data Protection API (current user scope).
// Elsewhere a 32-byte master key kept outside the data folder, mode 0600, plus AES-256-GCM under a key
// bound to the user and the machine: a data folder copied to another account or computer cannot be opened.
#include <QByteArray>
#include <QString>

namespace quillan::platform {

// Whether a sealing service exists on this system.
[[nodiscard]] bool sealing_available();

// Seals with the given description (kept in the blob, as the Windows API does). Raises ProtectionError when
// the system refuses: on Windows "Windows no pudo proteger/abrir secreto DPAPI (código N)"; elsewhere a text
// about this computer's protected key store that says what to do. Off Windows the master key is made by the
// first seal when there is none; unsealing never makes one.
[[nodiscard]] QByteArray seal(const QByteArray& data, const QString& description);
[[nodiscard]] QByteArray unseal(const QByteArray& blob);
// Reads a sealed file and unseals it; off Windows every refusal names the file.
[[nodiscard]] QByteArray unseal_file(const QString& path);

// Off Windows: no master key exists (a seal now would make a new one). Always false on Windows.
[[nodiscard]] bool sealing_key_missing();

// Where the master key lives (not under the data folder).
[[nodiscard]] QString sealing_key_file();

}  // namespace quillan::platform
