#pragma once
// The SAT response journal: data/sat_responses.jsonl, one JSON object per line
// {"at": …, "request_id": …, "stage": …, "payload": {…}}, appended under a process-wide lock.
#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <exception>

#include "core/json.h"

namespace quillan::sat {

// Stages written by the download flow.
inline const QString STAGE_SOLICITUD = QStringLiteral("SOLICITUD");
inline const QString STAGE_VERIFICACION = QStringLiteral("VERIFICACION");
inline const QString STAGE_ERROR_LOCAL = QStringLiteral("ERROR_LOCAL");
[[nodiscard]] QString stage_descarga_paquete(const QString& package_id);   // "DESCARGA_PAQUETE:{id}"
[[nodiscard]] QString stage_recuperar_paquete(const QString& package_id);  // "RECUPERAR_PAQUETE:{id}"

// Appends one line (creating the data folder when missing). Write failures raise FileError.
void journal_sat_response(std::int64_t request_id, const QString& stage, const ordered_json& payload);
// A mapping payload; values without a JSON form are written as their text.
void journal_sat_response(std::int64_t request_id, const QString& stage, const QVariantMap& payload);

// {"tipo": the error's class name, "mensaje": its message}, the payload of ERROR_LOCAL.
[[nodiscard]] ordered_json local_error_payload(const std::exception& error);

// The "at" form: ISO 8601 UTC, "T" between date and time, six decimals unless they are all zero, then "Z".
[[nodiscard]] QString journal_time(const QDateTime& utc);

}  // namespace quillan::sat
