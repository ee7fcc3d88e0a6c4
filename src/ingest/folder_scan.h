#pragma once
// The folder scanner of the folder import: which XML of a folder tree belong to an RFC, and which SAT
// mass-download request ids other programs left in the tree's text files and SQLite databases.
//
// Every function here may run on any thread; none touches the program's database. Unreadable, oversized
// or odd files never make a scan fail: they are skipped (or counted, for XML that does not parse).
#include <QSet>
#include <QString>
#include <functional>
#include <vector>

namespace quillan::ingest {

// One request id and the first place it was seen: a file path, or "{path}::{table}.{column}".
struct FoundRequestId {
    QString id;
    QString source;
};

// An .xml file that could not be read as a CFDI, and why ("{error-kind}: {error-text}").
struct DamagedXml {
    QString path;
    QString reason;
};

// A scan names the first damaged files it meets, no more: the count covers them all.
inline constexpr int MAX_DAMAGED_NAMED = 50;

struct RfcXmlFiles {
    std::vector<QString> paths;       // the RFC's XML, in walk order
    QSet<QString> cfdi_uuids;         // every CFDI UUID seen (upper case), whatever its RFCs
    int invalid = 0;                  // .xml files that failed to parse
    std::vector<DamagedXml> damaged;  // the first MAX_DAMAGED_NAMED of them, in walk order
    int unrelated = 0;                // .xml files of other RFCs (or of none)
};

struct FolderScan {
    std::vector<QString> xml_files;
    std::vector<FoundRequestId> request_ids;  // in order of discovery, each id once
    int invalid_xml = 0;
    std::vector<DamagedXml> damaged_xml;  // the first MAX_DAMAGED_NAMED invalid ones, with the reason
    int unrelated_xml = 0;
};

// Limits of the request-id search.
inline constexpr qint64 MAX_TEXT_FILE_BYTES = 10'485'760;
inline constexpr qint64 MAX_DATABASE_FILE_BYTES = 314'572'800;
inline constexpr int MAX_DATABASE_TABLES = 200;
inline constexpr int MAX_HINTED_COLUMNS = 20;
inline constexpr int MAX_COLUMN_VALUES = 20'000;
inline constexpr int HINT_CONTEXT_CHARS = 180;

// Calls `visit` with the absolute path of every file below `folder`: a folder's files first, then its
// sub-folders in listing order. Folders that belong to tools (node_modules, .git, .svn, __pycache__) are
// not entered, nor are symbolic links to folders; folders that cannot be listed are skipped. Pipes, sockets
// and devices are left out.
void walk_files(const QString& folder, const std::function<void(const QString&)>& visit);

// Upper case, then only A-Z, 0-9, Ñ and &.
[[nodiscard]] QString normalize_rfc(const QString& rfc);
// Whether the text holds a request hint (IdSolicitud, id_de_consulta, request-id, Solicitud ID, sat_request…),
// anywhere, also inside a longer word.
[[nodiscard]] bool has_request_hint(const QString& text);
// Every UUID-shaped whole word of the text, upper-cased, in order.
[[nodiscard]] QStringList uuid_matches(const QString& text);
// The text of UTF-8 bytes with every undecodable byte sequence dropped.
[[nodiscard]] QString decode_utf8_dropping_invalid(const QByteArray& bytes);

// Pass one: the .xml files in which the normalised `rfc` is emitter or receiver.
[[nodiscard]] RfcXmlFiles find_cfdi_xml_for_rfc(const QString& folder, const QString& rfc);
// Pass two: request ids found in the tree, never one of `cfdi_uuids` (upper case); first source kept.
[[nodiscard]] std::vector<FoundRequestId> discover_sat_request_ids(const QString& folder,
                                                                   const QSet<QString>& cfdi_uuids);
// Pass two for one file, for a run that meets the files one at a time: the request ids of `path` in the
// order pass two finds them, appended to `out` before the folder's CFDI UUIDs are known (the caller drops
// those, and the ids already found, once it knows them). `bytes`, when given, are the file's contents
// already read; otherwise the file is read here when its kind is searched.
void collect_request_candidates(const QString& path, const QByteArray* bytes, std::vector<FoundRequestId>& out);
// Both passes.
[[nodiscard]] FolderScan scan_folder(const QString& folder, const QString& rfc);

}  // namespace quillan::ingest
