#pragma once
// Storing one CFDI file in the archive of one owner RFC: the copy in the XML store and the rows of
// cfdi, cfdi_concepts, payment_details and cfdi_relations, in one transaction.
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ingest/cfdi_parser.h"
#include "ingest/import_pipeline.h"
#include "platform/file_copy.h"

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

// One file of a bulk import (see import_pipeline.h), prepared on a worker thread: `source` is checked to be
// a regular file, read, parsed and checked for `rfc_owner` as import_xml_file does, and, when its place in
// the store under `xml_root` is free, its copy is written in that folder without its final name. The
// writer then inserts the rows and names the copy inside the file's savepoint; a duplicate, a failure or
// an item dropped unstored leaves no copy. Read and parse errors are raised here.
[[nodiscard]] std::unique_ptr<PipelineItem> prepare_xml_file(const QString& source, const QString& rfc_owner,
                                                             const QString& xml_root);

// As prepare_xml_file, for a file the caller has already read (`read`, from `source`) and parsed.
[[nodiscard]] std::unique_ptr<PipelineItem> prepare_read_xml_file(const QString& source, const QString& rfc_owner,
                                                                  const QString& xml_root, platform::ReadResult read,
                                                                  ParsedCfdi parsed);

// The text an amount is stored as: `value` at `scale` decimals, rounded half to even from the shortest
// decimal that reads back as `value` (which is the amount as written in the XML).
[[nodiscard]] std::string amount_text(double value, int scale);

}  // namespace quillan::ingest
