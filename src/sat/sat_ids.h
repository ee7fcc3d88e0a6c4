#pragma once
// The check every SAT id (request or package) passes before it is stored or sent.
#include <QString>

namespace quillan::sat {

inline constexpr int MAX_SAT_ID_LENGTH = 180;

// The trimmed id. Raises ValidationError "{label} es obligatorio." when it is empty (a null text counts as
// empty) and "{label} contiene caracteres no válidos." when it is longer than 180 characters or holds
// anything but A-Z, a-z, 0-9 and { } _ . : -
[[nodiscard]] QString _normalize_sat_id(const QString& value, const QString& label = QStringLiteral("ID SAT"));

}  // namespace quillan::sat
