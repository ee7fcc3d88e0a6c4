#pragma once
// The XML store: every archived CFDI is a plain file under XML_DIR, in
// RFC / yyyy / MM-Mes / Emitidas|Recibidas|Otros / UUID.xml. These functions say where a file goes,
// and reorganise an RFC folder of the earlier RFC / yyyy / MM layout into the current one.
#include <QString>
#include <utility>

#include "core/json.h"

namespace quillan {
class UnitOfWork;
}

namespace quillan::ingest {

// (year, month) of a date text in any of the forms CFDI and older stores use; never fails: an unreadable
// date gives the current local year and month.
[[nodiscard]] std::pair<int, int> parse_year_month(const QString& value);

// "01-Enero" ... "12-Diciembre".
[[nodiscard]] QString month_dir_name(int month);

// "Emitidas" when the RFC is the emitter (also when it is both), "Recibidas" when it is the receiver,
// otherwise "Otros". RFCs are compared trimmed and upper-cased.
[[nodiscard]] QString direction_folder(const QString& rfc, const QString& rfc_emisor, const QString& rfc_receptor);

// xml_root / rfc / yyyy / MM-Mes, created with its parents when `create` is true. The RFC must be a
// single folder name (ValidationError otherwise) so that no RFC text can point outside the store.
QString month_folder(const QString& xml_root, const QString& rfc, const QString& fecha, bool create = true);

// Full path of a file in the store; creates its direction folder when `create` is true. The name is `uuid_or_name`
// trimmed
// ("CFDI" when empty), with ".xml" appended unless present, reduced to its last path component.
QString xml_target(const QString& xml_root, const QString& rfc, const QString& fecha, const QString& uuid_or_name,
                   const QString& rfc_emisor, const QString& rfc_receptor, bool create = true);

struct OrganizeStats {
    int moved = 0;
    int updated = 0;
    int errors = 0;
    QString base;
};
[[nodiscard]] ordered_json to_json(const OrganizeStats& stats);

// Moves one RFC's archived files into the current layout and updates their xml_path; one failed row is
// counted and never stops the others. Empty folders left behind are removed.
OrganizeStats organize_existing(UnitOfWork& db, const QString& xml_root, const QString& rfc);

// Deletes the empty folders below `base` (deepest first), never those under RETENCIONES or _incoming and
// never `base` itself. Failures are ignored. Returns how many were deleted.
int _remove_empty_dirs(const QString& base);

// The layout-version flag of an RFC: true once its folder was reorganised without errors.
[[nodiscard]] bool xml_layout_current(const QString& rfc);

// The one-time reorganisation of an RFC in XML_DIR: organize_existing, then the flag when it ran without
// errors, and the process-log event "XML_ALMACEN". A failure is logged as a warning and raised again.
OrganizeStats migrate_rfc_xml_layout(UnitOfWork& db, const QString& rfc);

// XML_DIR / rfc, created if missing; empty when rfc is empty.
[[nodiscard]] QString rfc_xml_folder(const QString& rfc);

}  // namespace quillan::ingest
