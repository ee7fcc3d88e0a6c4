#include "ingest/folder_scan.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <QByteArrayView>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/per_thread.h"
#include "ingest/cfdi_parser.h"
#include "platform/folder_listing.h"

namespace quillan::ingest {

namespace {

// Folders of tools and runtimes that never hold the user's documents.
bool skipped_folder(const QString& name) {
    static const QStringList names = {QStringLiteral("node_modules"), QStringLiteral(".git"), QStringLiteral(".svn"),
                                      QStringLiteral("__pycache__")};
    for (const QString& skip : names) {
        if (name.compare(skip, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

bool has_suffix(const QString& name, const QStringList& suffixes) {
    for (const QString& suffix : suffixes) {
        if (name.endsWith(suffix, Qt::CaseInsensitive)) return true;
    }
    return false;
}

const QStringList& text_suffixes() {
    static const QStringList suffixes = {QStringLiteral(".csv"), QStringLiteral(".dat"), QStringLiteral(".ini"),
                                         QStringLiteral(".log"), QStringLiteral(".out"), QStringLiteral(".txt"),
                                         QStringLiteral(".xml"), QStringLiteral(".yml"), QStringLiteral(".json"),
                                         QStringLiteral(".yaml")};
    return suffixes;
}

const QStringList& database_suffixes() {
    static const QStringList suffixes = {QStringLiteral(".db"), QStringLiteral(".sqlite"), QStringLiteral(".sqlite3")};
    return suffixes;
}

// Compiled once per thread: scans of different folders may run side by side.
const QRegularExpression& uuid_pattern() {
    static PerThread<QRegularExpression> per_thread;
    return per_thread.get([] {
        return QRegularExpression(
            QStringLiteral("\\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\b"),
            QRegularExpression::UseUnicodePropertiesOption);
    });
}

const QRegularExpression& hint_pattern() {
    static PerThread<QRegularExpression> per_thread;
    return per_thread.get([] {
        return QRegularExpression(
            QStringLiteral("id[\\s_-]*(?:de[\\s_-]*)?(?:solicitud|consulta)"
                           "|(?:solicitud|consulta)[\\s_-]*id"
                           "|request[\\s_-]*id"
                           "|sat[\\s_-]*(?:request|solicitud)"),
            QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    });
}

// Moves `index` back (or forward) by `count` characters, a surrogate pair counting as one.
qsizetype step_back(const QString& text, qsizetype index, int count) {
    while (count-- > 0 && index > 0) {
        --index;
        if (index > 0 && text.at(index).isLowSurrogate() && text.at(index - 1).isHighSurrogate()) --index;
    }
    return index;
}

qsizetype step_forward(const QString& text, qsizetype index, int count) {
    const qsizetype size = text.size();
    while (count-- > 0 && index < size) {
        if (index + 1 < size && text.at(index).isHighSurrogate() && text.at(index + 1).isLowSurrogate()) ++index;
        ++index;
    }
    return index;
}

// The ids already found, in discovery order; the first source of each is kept.
class Collector {
public:
    explicit Collector(const QSet<QString>& cfdi_uuids) : cfdi_uuids_(cfdi_uuids) {}

    void add(const QString& id, const QString& source) {
        if (cfdi_uuids_.contains(id) || seen_.contains(id)) return;
        seen_.insert(id);
        found_.push_back({id, source});
    }
    [[nodiscard]] bool is_cfdi(const QString& id) const { return cfdi_uuids_.contains(id); }
    std::vector<FoundRequestId> take() { return std::move(found_); }

private:
    const QSet<QString>& cfdi_uuids_;
    QSet<QString> seen_;
    std::vector<FoundRequestId> found_;
};

// Whether the text of `bytes` certainly holds no request hint, told from the bytes alone: every hint has
// one of the words "solicitud", "consulta" or "request", which a text of well-formed UTF-8 holds in some
// ASCII case when it holds them at all, unless it has one of the few letters outside ASCII that match an
// ASCII one regardless of case (the long s, the Kelvin sign, the dotted and dotless i). Text with any of
// those, or with broken bytes (dropping them can join a word), is searched the long way.
bool surely_without_hint(const QByteArray& bytes) {
    if (!QByteArrayView(bytes).isValidUtf8()) return false;
    std::string lower(static_cast<std::size_t>(bytes.size()), '\0');
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        lower[static_cast<std::size_t>(i)] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    const std::string_view text(lower);
    for (const std::string_view word :
         {std::string_view("solicitud"), std::string_view("consulta"), std::string_view("request"),
          std::string_view("\xC5\xBF"), std::string_view("\xE2\x84\xAA"), std::string_view("\xC4\xB0"),
          std::string_view("\xC4\xB1")}) {
        if (text.find(word) != std::string_view::npos) return false;
    }
    return true;
}

void scan_text_bytes(const QString& path, const QByteArray& bytes, Collector& found) {
    // No hint anywhere: none near any id either (a hint found in a part of the text is one in the text).
    if (surely_without_hint(bytes)) return;
    const QString text = decode_utf8_dropping_invalid(bytes);

    QRegularExpressionMatchIterator it = uuid_pattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString id = match.captured(0).toUpper();
        if (found.is_cfdi(id)) continue;
        const qsizetype from = step_back(text, match.capturedStart(0), HINT_CONTEXT_CHARS);
        const qsizetype to = step_forward(text, match.capturedEnd(0), HINT_CONTEXT_CHARS);
        if (has_request_hint(QStringView(text).mid(from, to - from).toString())) found.add(id, path);
    }
}

void scan_text_file(const QString& path, Collector& found) {
    QFile file(path);
    if (file.size() > MAX_TEXT_FILE_BYTES) return;
    if (!file.open(QIODevice::ReadOnly)) return;
    // Read at most one byte past the ceiling: a file that grew since the size check is skipped too.
    const QByteArray bytes = file.read(MAX_TEXT_FILE_BYTES + 1);
    if (bytes.size() > MAX_TEXT_FILE_BYTES || file.error() != QFileDevice::NoError) return;
    scan_text_bytes(path, bytes, found);
}

QString quoted_identifier(const std::string& name) {
    QString quoted = QString::fromStdString(name);
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

std::vector<std::string> database_tables(SQLite::Database& db) {
    std::vector<std::string> tables;
    SQLite::Statement stmt(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (stmt.executeStep() && static_cast<int>(tables.size()) < MAX_DATABASE_TABLES) {
        tables.push_back(stmt.getColumn(0).getString());
    }
    return tables;
}

std::vector<std::string> hinted_columns(SQLite::Database& db, const std::string& table) {
    std::vector<std::string> columns;
    SQLite::Statement stmt(db, "SELECT name FROM pragma_table_info(?)");
    stmt.bind(1, table);
    while (stmt.executeStep()) {
        const std::string name = stmt.getColumn(0).getString();
        if (static_cast<int>(columns.size()) < MAX_HINTED_COLUMNS && has_request_hint(QString::fromStdString(name))) {
            columns.push_back(name);
        }
    }
    return columns;
}

void scan_column(SQLite::Database& db, const std::string& table, const std::string& column, const QString& source,
                 Collector& found) {
    const QString col = quoted_identifier(column);
    const QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE %1 IS NOT NULL LIMIT %3")
                            .arg(col, quoted_identifier(table), QString::number(MAX_COLUMN_VALUES));
    SQLite::Statement stmt(db, sql.toStdString());
    while (stmt.executeStep()) {
        const SQLite::Column value = stmt.getColumn(0);
        // The blob pointer first: asking for the size before it would measure another conversion.
        const auto* data = static_cast<const char*>(value.getBlob());
        const QByteArray bytes(data, value.getBytes());
        for (const QString& id : uuid_matches(decode_utf8_dropping_invalid(bytes))) found.add(id, source);
    }
}

void scan_database_file(const QString& path, Collector& found) {
    if (QFileInfo(path).size() > MAX_DATABASE_FILE_BYTES) return;
    try {
        // Another program's file: read-only, and never waiting long for its writer.
        // SQLite takes file names in UTF-8 on every system (on Windows too, not in the ANSI code page).
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY, 1000);
        std::vector<std::string> tables;
        try {
            tables = database_tables(db);
        } catch (const std::exception&) {
            return;
        }
        for (const std::string& table : tables) {
            std::vector<std::string> columns;
            try {
                columns = hinted_columns(db, table);
            } catch (const std::exception&) {
                continue;
            }
            for (const std::string& column : columns) {
                const QString source = path + QStringLiteral("::") + QString::fromStdString(table) + QLatin1Char('.') +
                                       QString::fromStdString(column);
                try {
                    scan_column(db, table, column, source, found);
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception&) {
        // Not a database, locked, or unreadable: nothing to learn from it.
    }
}

void scan_file_name(const QString& path, Collector& found) {
    const QString name = QFileInfo(path).fileName();
    if (!has_request_hint(name)) return;
    for (const QString& id : uuid_matches(name)) found.add(id, path);
}

}  // namespace

namespace {

void walk_folder(const QString& folder, const std::function<void(const QString&)>& visit) {
    std::vector<QString> subfolders;
    // A folder that cannot be listed is skipped.
    (void)platform::list_folder(folder, [&](const QString& path, const QString& name, platform::EntryKind kind) {
        switch (kind) {
            case platform::EntryKind::File: visit(path); break;
            case platform::EntryKind::Folder:
                if (!skipped_folder(name)) subfolders.push_back(path);
                break;
            case platform::EntryKind::Other: break;
        }
    });
    for (const QString& sub : subfolders) walk_folder(sub, visit);
}

}  // namespace

// One listing per folder and no look at the files themselves: the kind of each entry comes with the
// listing, so a tree of a million files costs a million names, not a million system calls.
void walk_files(const QString& folder, const std::function<void(const QString&)>& visit) { walk_folder(folder, visit); }

QString normalize_rfc(const QString& rfc) {
    const QString upper = rfc.toUpper();
    QString out;
    out.reserve(upper.size());
    for (const QChar c : upper) {
        const char16_t u = c.unicode();
        if ((u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'Ñ' || u == u'&') out.append(c);
    }
    return out;
}

bool has_request_hint(const QString& text) { return hint_pattern().match(text).hasMatch(); }

QStringList uuid_matches(const QString& text) {
    QStringList ids;
    QRegularExpressionMatchIterator it = uuid_pattern().globalMatch(text);
    while (it.hasNext()) ids.append(it.next().captured(0).toUpper());
    return ids;
}

QString decode_utf8_dropping_invalid(const QByteArray& bytes) {
    if (QByteArrayView(bytes).isValidUtf8()) return QString::fromUtf8(bytes);
    // Keep every well-formed sequence; drop each maximal ill-formed part.
    QByteArray clean;
    clean.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            clean.append(static_cast<char>(lead));
            ++i;
            continue;
        }
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            ++i;  // a byte that cannot start a character
            continue;
        }
        qsizetype j = i + 1;
        bool ok = true;
        for (int k = 1; k < length; ++k, ++j) {
            const unsigned char lo = (k == 1) ? low : 0x80;
            const unsigned char hi = (k == 1) ? high : 0xBF;
            if (j >= n || p[j] < lo || p[j] > hi) {
                ok = false;
                break;
            }
        }
        if (ok) clean.append(bytes.constData() + i, length);
        i = j;  // an ill-formed part ends before the byte that broke it
    }
    return QString::fromUtf8(clean);
}

RfcXmlFiles find_cfdi_xml_for_rfc(const QString& folder, const QString& rfc) {
    RfcXmlFiles result;
    const QString wanted = normalize_rfc(rfc);
    walk_files(folder, [&](const QString& path) {
        if (!path.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) return;
        ParsedCfdi parsed;
        try {
            parsed = parse_cfdi(path);
        } catch (const std::exception& e) {
            ++result.invalid;
            if (static_cast<int>(result.damaged.size()) < MAX_DAMAGED_NAMED) {
                result.damaged.push_back(DamagedXml{path, error_kind(e) + QStringLiteral(": ") + error_message(e)});
            }
            return;
        }
        const QString uuid = parsed.cfdi.uuid.trimmed().toUpper();
        if (!uuid.isEmpty()) result.cfdi_uuids.insert(uuid);
        if (!wanted.isEmpty() &&
            (normalize_rfc(parsed.cfdi.rfc_emisor) == wanted || normalize_rfc(parsed.cfdi.rfc_receptor) == wanted)) {
            result.paths.push_back(path);
        } else {
            ++result.unrelated;
        }
    });
    return result;
}

std::vector<FoundRequestId> discover_sat_request_ids(const QString& folder, const QSet<QString>& cfdi_uuids) {
    Collector found(cfdi_uuids);
    walk_files(folder, [&](const QString& path) {
        const QString name = QFileInfo(path).fileName();
        if (has_suffix(name, text_suffixes())) {
            scan_text_file(path, found);
        } else if (has_suffix(name, database_suffixes())) {
            scan_database_file(path, found);
        }
        scan_file_name(path, found);
    });
    return found.take();
}

void collect_request_candidates(const QString& path, const QByteArray* bytes, std::vector<FoundRequestId>& out) {
    const QSet<QString> none;
    Collector found(none);
    const QString name = QFileInfo(path).fileName();
    if (has_suffix(name, text_suffixes())) {
        if (bytes == nullptr) {
            scan_text_file(path, found);
        } else if (bytes->size() <= MAX_TEXT_FILE_BYTES) {
            scan_text_bytes(path, *bytes, found);
        }
    } else if (has_suffix(name, database_suffixes())) {
        scan_database_file(path, found);
    }
    scan_file_name(path, found);
    for (FoundRequestId& id : found.take()) out.push_back(std::move(id));
}

FolderScan scan_folder(const QString& folder, const QString& rfc) {
    RfcXmlFiles xml = find_cfdi_xml_for_rfc(folder, rfc);
    FolderScan scan;
    scan.request_ids = discover_sat_request_ids(folder, xml.cfdi_uuids);
    scan.xml_files = std::move(xml.paths);
    scan.invalid_xml = xml.invalid;
    scan.damaged_xml = std::move(xml.damaged);
    scan.unrelated_xml = xml.unrelated;
    return scan;
}

}  // namespace quillan::ingest
