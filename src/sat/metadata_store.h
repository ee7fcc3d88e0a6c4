#pragma once
// The SAT's metadata of an account kept in `sat_metadata`: one row per owner RFC and UUID, inserted the first
// time a package names the CFDI and updated in place by every later one (a value a later package leaves empty
// is kept; a cancellation is final). A cancellation the metadata reports for an archived CFDI marks its
// `cfdi.estado` and writes a row of the status history saying where it was learned. Any worker thread, each
// with its own unit of work.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "sat/package_import.h"
#include "security/accounts.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::sat {

struct MetadataRecord;

inline const QString METADATA_VIGENTE = QStringLiteral("VIGENTE");
inline const QString METADATA_CANCELADO = QStringLiteral("CANCELADO");
// The code written in the status history for a cancellation learned from metadata.
inline const QString METADATA_STATUS_SOURCE = QStringLiteral("Metadatos SAT");

struct MetadataImport {
    std::int64_t records = 0;
    std::int64_t inserted = 0;
    std::int64_t updated = 0;
    std::int64_t bad = 0;            // no valid UUID or date
    std::int64_t foreign = 0;        // neither issued nor received by the account
    std::int64_t cancellations = 0;  // archived CFDI newly marked cancelled
};

// Writes metadata records for the account in batches, each batch one transaction. `request_id` names the
// request the package came from (0 when none).
class MetadataWriter {
public:
    MetadataWriter(UnitOfWork& db, const QString& rfc_owner, std::int64_t request_id);
    ~MetadataWriter();
    MetadataWriter(const MetadataWriter&) = delete;
    MetadataWriter& operator=(const MetadataWriter&) = delete;

    void add(const MetadataRecord& record);
    // Commits what is pending and applies the cancellations; returns the totals.
    MetadataImport finish();

private:
    void flush();

    UnitOfWork& db_;
    QString owner_;
    std::int64_t request_id_;
    QString now_;
    int pending_ = 0;
    MetadataImport stats_;
};

// Reads a metadata package (bytes of a ZIP) into the account's metadata. Limit and format failures raise
// ZipError; batches written before a failure stay.
MetadataImport import_metadata_zip(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                                   std::int64_t request_id);

// The same, with the totals in the form the request's message uses.
PackageStats import_metadata_bytes(UnitOfWork& db, const RfcAccount& account, const QByteArray& raw,
                                   const QString& package_id, std::int64_t request_id);
// A metadata package already kept on disk for this id, read again; absent when there is no usable file.
std::optional<PackageStats> import_kept_metadata(UnitOfWork& db, const RfcAccount& account, const QString& package_id,
                                                 std::int64_t request_id);

// Links the owner's metadata rows not yet linked to the archived CFDI of the same UUID, where there is one now
// (after XML arrived by any way); commits. The completeness view looks up only the rows left unlinked. Returns
// how many were linked.
std::int64_t link_archived_metadata(UnitOfWork& db, const QString& rfc_owner);

// Marks every archived CFDI of the owner that the metadata says is cancelled, with a history row for each;
// commits. Returns how many were marked.
std::int64_t apply_metadata_cancellations(UnitOfWork& db, const QString& rfc_owner);

}  // namespace quillan::sat
