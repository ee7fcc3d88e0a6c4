#pragma once
// Retention documents inside ZIP archives (the SAT's packages and ZIP files the user picks). Members are
// extracted into a temporary folder of their own within the limits of the CFDI package import, then the
// folder is imported; the folder is removed on every path, errors included.
#include <QByteArray>
#include <QString>

#include "retentions/retention_import.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::retentions {

struct ExtractedMembers {
    int extracted = 0;
    int oversize = 0;     // XML members over 16 MiB, skipped and not counted
    QStringList refused;  // member names that could lead out of the folder
};

// Writes every member whose name ends in ".xml" (any case) into `folder` under its base name; members with
// the same base name get distinct names. A name with "..", ":" or a leading slash of either kind is
// refused. Raises ZipError when the bytes are not a ZIP, when the archive is over the package limits, or
// when a member's compression is anomalous (nothing is extracted then).
ExtractedMembers extract_retention_members(const QByteArray& zip, const QString& folder);

// Extracts into a new temporary folder named `prefix`… and imports it for the RFC. Refused names count as
// invalid, each with a message.
RetentionCounters import_retention_zip_bytes(UnitOfWork& db, const QByteArray& zip, const QString& rfc_owner,
                                             const QString& prefix);

// A ZIP file the user picked. Raises ZipError "El archivo seleccionado no es un ZIP válido." for a file
// that is not one and FileError when it cannot be read.
RetentionCounters import_retentions_zip(UnitOfWork& db, const QString& zip_path, const QString& rfc_owner);

}  // namespace quillan::retentions
