#pragma once
// Retention documents into the archive: one file into XML_DIR / RFC / "RETENCIONES" / yyyy / MM /
// {UUID}.xml with its `retention_documents` row, and whole folder trees with counters. Any worker thread
// may call these with its own unit of work; a single file commits on its own, a folder's files each in a
// savepoint of their own inside group commits (the import pipeline), so a later failure never undoes an
// earlier file.
#include <QString>
#include <QStringList>
#include <cstdint>

#include "core/json.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::retentions {

inline const QString RETENTIONS_FOLDER = QStringLiteral("RETENCIONES");
inline const QString REASON_OTHER_RFC = QStringLiteral("otro_rfc");
inline const QString REASON_DUPLICATE = QStringLiteral("duplicado");

struct RetentionImport {
    bool ok = false;
    QString uuid;
    std::int64_t id = 0;  // the new row, when ok
    QString reason;       // REASON_OTHER_RFC or REASON_DUPLICATE, when not ok
};
[[nodiscard]] ordered_json to_json(const RetentionImport& result);

struct RetentionCounters {
    int imported = 0;
    int duplicates = 0;
    int other_rfc = 0;
    int invalid = 0;
    QStringList messages;  // kept empty

    RetentionCounters& operator+=(const RetentionCounters& other);
};
[[nodiscard]] ordered_json to_json(const RetentionCounters& counters);
// "Nuevas: {imported} · Duplicadas: {duplicates} · De otros RFC: {other_rfc} · Inválidas: {invalid}"
[[nodiscard]] QString counters_message(const RetentionCounters& counters);

// XML_DIR / RFC / RETENCIONES (the RFC put in canonical form and checked).
[[nodiscard]] QString retention_folder(const QString& rfc);
// Where a document is stored: year and month from `fecha_exp` read as an ISO date-time, else the current
// local month. The UUID must already be canonical.
[[nodiscard]] QString retention_target(const QString& rfc, const QString& fecha_exp, const QString& uuid);

// Imports one file for the owner RFC. Parse failures, a UUID that is not of the 8-4-4-4-12 form, disk and
// database failures are raised (nothing written for a refused document).
RetentionImport import_retention_xml(UnitOfWork& db, const QString& path, const QString& rfc_owner);

// Imports every file below `folder` whose name ends in ".xml" (any case); never fails because of one file.
// Files that are XML of another kind (ordinary CFDI) are not counted.
RetentionCounters import_retentions_from_folder(UnitOfWork& db, const QString& folder, const QString& rfc_owner);

}  // namespace quillan::retentions
