#pragma once
// The start-up error log data/error_inicio.log: text entries appended, never rotated.
#include <QString>
#include <exception>
#include <utility>

namespace quillan {

// Full description of an error for the log: type, message and, where one exists, where it happened.
[[nodiscard]] QString describe_error(const std::exception& e);

// Appends one entry and returns (log path, "ETAPA: {stage}\n\n{description}"). Write failures are swallowed.
std::pair<QString, QString> write_startup_error(const QString& stage, const QString& description);
std::pair<QString, QString> write_startup_error(const QString& stage, const std::exception& e);

}  // namespace quillan
