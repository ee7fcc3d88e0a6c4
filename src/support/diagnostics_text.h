#pragma once
// What the diagnostics do to the program's own logs before they leave the computer: only the end of each
// log is read, package contents are dropped and every RFC and UUID is hidden.
#include <QString>

namespace quillan::support {

// How much of each log a diagnostic package keeps, in characters.
inline constexpr qsizetype LOG_TAIL_CHARS = 60000;

// Replaces every RFC with "[RFC_OCULTO]" and every UUID with "[UUID_OCULTO]": whole words only (a
// candidate glued to a letter or a digit stays), in either case; an RFC may begin with "&" or "Ñ".
[[nodiscard]] QString mask_sensitive(const QString& text);

// Replaces package contents (the value of a "paquete_b64" or "Paquete" member, and any long base64 run,
// which is what a line cut in the middle of a package leaves) with "[contenido omitido: n]", n being the
// number of characters dropped.
[[nodiscard]] QString omit_package_contents(const QString& text);

// The last `max_chars` characters of a UTF-8 text file (undecodable bytes replaced), read by seeking near
// its end, never the whole file. When the cut falls inside the file it moves forward to the next
// character and, when the kept text holds one, to the start of the next line. Raises FileError when the
// file cannot be read.
[[nodiscard]] QString read_tail(const QString& path, qsizetype max_chars = LOG_TAIL_CHARS);

}  // namespace quillan::support
