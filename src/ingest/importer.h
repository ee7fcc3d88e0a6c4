#pragma once
// Storing one CFDI file in the archive of one owner RFC: the copy in the XML store and the rows of
// cfdi, cfdi_concepts, payment_details and cfdi_relations, in one transaction.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "ingest/cfdi_parser.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::ingest {

struct ImportResult {
    bool ok = false;
    std::optional<QString> reason;   // absent when stored
    std::optional<QString> uuid;     // absent for an unstamped file
    std::optional<std::int64_t> id;  // the new cfdi row, when stored
};

// True when the file was refused because the owner already has it ("Duplicado" in any case).
[[nodiscard]] bool is_duplicate(const ImportResult& result);

// Imports `source` for `rfc_owner` (kept exactly as given). Commits on success; a uniqueness conflict
// (another writer won the race) is rolled back and reported as "Duplicado". Parser, folder and copy
// errors propagate before anything is written; other database errors propagate without rollback.
ImportResult import_xml_file(UnitOfWork& db, const QString& source, const QString& rfc_owner);
inline ImportResult import_xml(UnitOfWork& db, const QString& source, const QString& rfc_owner) {
    return import_xml_file(db, source, rfc_owner);
}

// Inserts the header row and its concepts, payment documents and relations (no commit) and returns the
// new id. Raises IntegrityError when (rfc_owner, uuid) is already archived.
std::int64_t insert_parsed_cfdi(UnitOfWork& db, const ParsedCfdi& parsed, const QString& rfc_owner,
                                const QString& xml_path);

// The text an amount is stored as: `value` at `scale` decimals, rounded half to even from the shortest
// decimal that reads back as `value` (which is the amount as written in the XML).
[[nodiscard]] std::string amount_text(double value, int scale);

// Writes `bytes` (the content of `source` as read, so the file is not read twice) over `target`, keeping
// the source's modification time and permission bits.
}  // namespace quillan::ingest
