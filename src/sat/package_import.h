#pragma once
// SAT packages: the ZIP files the mass-download service hands out, kept in PACKAGES_DIR / RFC and imported
// XML by XML into the archive. Every limit is checked from the archive's central directory before anything
// is extracted; entries are streamed one at a time to XML_DIR / RFC / "_incoming" and moved into the store.
// Any worker thread may call these, each with its own unit of work.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/json.h"
#include "sat/requests.h"
#include "sat/zip_reader.h"
#include "security/accounts.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

inline const QString INCOMING_FOLDER = QStringLiteral("_incoming");

// What one package import did.
struct PackageStats {
    QString package_id;
    QString path;  // the package file
    int imported = 0;
    int duplicates = 0;
    int bad = 0;
};
[[nodiscard]] ordered_json to_json(const PackageStats& stats);

// PACKAGES_DIR / rfc / package_id + ".zip" (the id must already be checked).
[[nodiscard]] QString package_path(const QString& rfc, const QString& package_id);

// Checks the id, keeps `raw` as the package file (forced to disk) and imports every XML entry for the
// account. Limit and format failures raise ZipError before any entry is extracted; each XML commits on its
// own, so those imported before a later failure stay.
PackageStats _import_package_bytes(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                                   const QString& package_id);

// Keeps `raw` as the package file before anything else is done with it: the id and the size limit are
// checked, the bytes written to a temporary name, forced to disk and renamed into place. Returns its path.
QString keep_package_file(const RfcAccount& account, const QByteArray& raw, const QString& package_id);
// Imports bytes already kept by keep_package_file, without writing the package file again.
PackageStats import_kept_bytes(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                               const QString& package_id);

// The package file already kept for this id, when it is there and opens as a ZIP: imported again from disk
// (the SAT allows only two downloads of a package, so one that arrived is never fetched again). Absent when
// there is no usable file; import failures are raised as by _import_package_bytes.
// `alive` is called after each entry (see import_heartbeat).
std::optional<PackageStats> import_kept_package(UnitOfWork& db, const RfcAccount& account, const QString& package_id,
                                                const std::function<void()>& alive = {});

// An external ZIP's import shows it is alive by stamping its "IMPORTANDO" row's updated_at at least this
// often (committed between entries); a row left longer without a stamp has no live importer (killed,
// crashed) and is resumed from its kept package (sat/import_recovery.h).
inline constexpr int IMPORT_HEARTBEAT_SECONDS = 20;
[[nodiscard]] std::function<void()> import_heartbeat(UnitOfWork& db, std::int64_t request_id);
// "ZIP externo importado. XML nuevos: N | Duplicados: N | No procesados: N".
[[nodiscard]] QString external_zip_done_message(const PackageStats& stats);

// "IMPORTADO_{yyyyMMdd_HHmmss}_{file name without extension, runs of other characters as "_", 50 at most}".
[[nodiscard]] QString local_package_name(const QString& file_name, const QDateTime& local_time);

struct ExternalZipImport {
    DownloadRequest row;
    PackageStats stats;
};
// A ZIP brought from another computer, imported as a package under its local name with a row of its own
// ("ZIP_OTRO_EQUIPO"). A failed import leaves the row in "ERROR_LOCAL" and is raised again.
ExternalZipImport import_external_zip(UnitOfWork& db, std::int64_t rfc_id, const QString& zip_path,
                                      std::int64_t requested_by);

}  // namespace quillan::sat
