#include "ingest/xml_store.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "platform/store_files.h"

namespace quillan::ingest {

namespace {

const char* const MONTH_NAMES[12] = {"Enero", "Febrero", "Marzo",      "Abril",   "Mayo",      "Junio",
                                     "Julio", "Agosto",  "Septiembre", "Octubre", "Noviembre", "Diciembre"};

// A small matcher for the fixed date forms: digits are ASCII only, years four digits, the other fields
// one or two; the whole text must be consumed.
class Scanner {
public:
    explicit Scanner(QStringView text) : text_(text) {}
    std::optional<int> number(int min_digits, int max_digits) {
        int value = 0;
        int digits = 0;
        while (pos_ < text_.size() && digits < max_digits && text_[pos_] >= u'0' && text_[pos_] <= u'9') {
            value = value * 10 + (text_[pos_].unicode() - u'0');
            ++pos_;
            ++digits;
        }
        if (digits < min_digits) return std::nullopt;
        return value;
    }
    bool literal(char16_t c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }

private:
    QStringView text_;
    qsizetype pos_ = 0;
};

std::optional<std::pair<int, int>> valid_date(std::optional<int> y, std::optional<int> m, std::optional<int> d) {
    if (!y || !m || !d || !QDate(*y, *m, *d).isValid()) return std::nullopt;
    return std::pair{*y, *m};
}

bool valid_time(Scanner& s) {
    auto h = s.number(1, 2);
    if (!h || *h > 23 || !s.literal(u':')) return false;
    auto mi = s.number(1, 2);
    if (!mi || *mi > 59 || !s.literal(u':')) return false;
    auto se = s.number(1, 2);
    return se && *se <= 61;
}

// year-month-day, then `separator` and a time when separator is given.
std::optional<std::pair<int, int>> ymd(QStringView text, std::optional<char16_t> separator) {
    Scanner s(text);
    auto y = s.number(4, 4);
    if (!s.literal(u'-')) return std::nullopt;
    auto m = s.number(1, 2);
    if (!s.literal(u'-')) return std::nullopt;
    auto d = s.number(1, 2);
    if (separator && !(s.literal(*separator) && valid_time(s))) return std::nullopt;
    if (!s.at_end()) return std::nullopt;
    return valid_date(y, m, d);
}

std::optional<std::pair<int, int>> dmy(QStringView text) {
    Scanner s(text);
    auto d = s.number(1, 2);
    if (!s.literal(u'/')) return std::nullopt;
    auto m = s.number(1, 2);
    if (!s.literal(u'/')) return std::nullopt;
    auto y = s.number(4, 4);
    if (!s.at_end()) return std::nullopt;
    return valid_date(y, m, d);
}

std::optional<std::pair<int, int>> iso_8601(const QString& text) {
    QString t = text;
    t.remove(QLatin1Char('Z'));
    if (t.isEmpty()) return std::nullopt;
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (dt.isValid()) return std::pair{dt.date().year(), dt.date().month()};
    QDate date = QDate::fromString(t, Qt::ISODate);
    if (!date.isValid()) date = QDate::fromString(t, QStringLiteral("yyyyMMdd"));
    if (date.isValid()) return std::pair{date.year(), date.month()};
    return std::nullopt;
}

void check_rfc_component(const QString& rfc) {
    // One plain folder name: no separators, no drive letters, not "." or "..".
    if (rfc.isEmpty() || rfc == QStringLiteral(".") || rfc == QStringLiteral("..") || rfc.contains(QLatin1Char('/')) ||
        rfc.contains(QLatin1Char('\\')) || rfc.contains(QLatin1Char(':'))) {
        throw ValidationError(QStringLiteral("RFC no válido para el almacén XML: ") + rfc);
    }
}

// Another thread filing a document of the same month may make the same folders at the same moment; Qt's
// Windows mkpath then gives up on a folder that appeared meanwhile, so an existing folder counts as made.
void make_path(const QString& folder) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (QDir().mkpath(folder) || QFileInfo(folder).isDir()) return;
    }
    throw FileError(QStringLiteral("No se pudo crear la carpeta ") + folder);
}

// The path of `name` (one relative component) inside `dir`, as QDir(dir).filePath(name) gives it, without
// building a QDir for every step of every file's path.
QString child_path(const QString& dir, const QString& name) {
    QString d = dir.isEmpty() ? QStringLiteral(".") : QDir::fromNativeSeparators(dir);
    if (d.size() > 1 && d.endsWith(QLatin1Char('/'))) d.chop(1);
    if (!d.endsWith(QLatin1Char('/'))) d += QLatin1Char('/');
    return d + name;
}

QString last_component(const QString& name) {
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? name : name.mid(cut + 1);
}

bool same_file(const QString& a, const QString& b) {
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

struct StoredRow {
    std::int64_t id = 0;
    QString xml_path;
    QString fecha;
    QString uuid;
    QString rfc_emisor;
    QString rfc_receptor;
};

// Puts one row's file where the current layout wants it. Returns the path to store when it differs.
std::optional<QString> organize_row(const QString& xml_root, const QString& rfc, const StoredRow& row,
                                    OrganizeStats& stats) {
    const QString target = xml_target(xml_root, rfc, row.fecha, row.uuid, row.rfc_emisor, row.rfc_receptor);
    const bool source_exists = !row.xml_path.isEmpty() && QFileInfo(row.xml_path).isFile();
    if (source_exists) {
        if (!same_file(row.xml_path, target)) {
            // A copy already in place with the same bytes wins and the old one goes; one with other bytes
            // is never overwritten nor is the old one deleted (the row counts as an error). Across file
            // systems the move is a copy forced to disk before the old file is removed.
            (void)platform::move_into_store(row.xml_path, target);
            ++stats.moved;
        }
    } else if (!QFileInfo::exists(target)) {
        return std::nullopt;  // nothing to point at: the stale path stays as it is
    }
    if (row.xml_path != target) {
        ++stats.updated;
        return target;
    }
    return std::nullopt;
}

}  // namespace

std::pair<int, int> parse_year_month(const QString& value) {
    const QString text = value.trimmed();
    const QStringView v(text);
    if (auto r = ymd(v.left(19), u'T')) return *r;
    if (auto r = ymd(v.left(19), u' ')) return *r;
    if (auto r = ymd(v.left(10), std::nullopt)) return *r;
    if (auto r = dmy(v.left(10))) return *r;
    if (auto r = iso_8601(text)) return *r;
    const QDate today = Clock::now_local().date();
    return {today.year(), today.month()};
}

QString month_dir_name(int month) {
    if (month < 1 || month > 12) return QStringLiteral("%1").arg(month, 2, 10, QLatin1Char('0'));
    static const std::array<QString, 12> names = [] {
        std::array<QString, 12> out;
        for (int m = 1; m <= 12; ++m) {
            out[static_cast<std::size_t>(m - 1)] = QStringLiteral("%1").arg(m, 2, 10, QLatin1Char('0')) +
                                                   QLatin1Char('-') + QString::fromUtf8(MONTH_NAMES[m - 1]);
        }
        return out;
    }();
    return names[static_cast<std::size_t>(month - 1)];
}

QString direction_folder(const QString& rfc, const QString& rfc_emisor, const QString& rfc_receptor) {
    const QString owner = rfc.trimmed().toUpper();
    if (owner == rfc_emisor.trimmed().toUpper()) return QStringLiteral("Emitidas");
    if (owner == rfc_receptor.trimmed().toUpper()) return QStringLiteral("Recibidas");
    return QStringLiteral("Otros");
}

namespace {

// The month folder with '/' separators, `room` characters reserved after it for what goes inside.
QString month_folder_path(const QString& xml_root, const QString& rfc, const QString& fecha, qsizetype room) {
    check_rfc_component(rfc);
    const auto [year, month] = parse_year_month(fecha);
    const QString month_name = month_dir_name(month);
    // The RFC, the year and the month are single components (the RFC was just checked), so after the
    // root each is simply one more '/' and its name.
    QString folder = child_path(xml_root, rfc);
    folder.reserve(folder.size() + 6 + month_name.size() + 1 + room);
    folder += QLatin1Char('/');
    if (year >= 0 && year <= 9999) {
        for (int div = 1000; div > 0; div /= 10) folder += QLatin1Char(static_cast<char>('0' + year / div % 10));
    } else {
        folder += QStringLiteral("%1").arg(year, 4, 10, QLatin1Char('0'));
    }
    folder += QLatin1Char('/');
    folder += month_name;
    return folder;
}

}  // namespace

QString month_folder(const QString& xml_root, const QString& rfc, const QString& fecha, bool create) {
    const QString folder = month_folder_path(xml_root, rfc, fecha, 0);
    if (create) make_path(folder);
    return QDir::toNativeSeparators(folder);
}

QString xml_target(const QString& xml_root, const QString& rfc, const QString& fecha, const QString& uuid_or_name,
                   const QString& rfc_emisor, const QString& rfc_receptor, bool create) {
    QString name = uuid_or_name.trimmed();
    if (name.isEmpty()) name = QStringLiteral("CFDI");
    if (!name.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) name += QStringLiteral(".xml");
    name = last_component(name);
    const QString direction = direction_folder(rfc, rfc_emisor, rfc_receptor);
    QString path = month_folder_path(xml_root, rfc, fecha, 1 + direction.size() + 1 + name.size());
    path += QLatin1Char('/');
    path += direction;
    if (create) make_path(path);
    path += QLatin1Char('/');
    path += name;  // one component, never empty: it ends in ".xml"
    return QDir::toNativeSeparators(path);
}

ordered_json to_json(const OrganizeStats& stats) {
    return ordered_json{{"moved", stats.moved},
                        {"updated", stats.updated},
                        {"errors", stats.errors},
                        {"base", stats.base.toStdString()}};
}

OrganizeStats organize_existing(UnitOfWork& db, const QString& xml_root, const QString& rfc) {
    check_rfc_component(rfc);
    OrganizeStats stats;
    const QString base = QDir(xml_root).filePath(rfc);
    make_path(base);
    stats.base = QDir::toNativeSeparators(base);
    // Temporary files of writers that died mid-write are no CFDI: they go before the files are walked.
    platform::remove_store_leftovers(base);

    // Files are moved while reading; the new paths are written afterwards in one short transaction, so
    // imports running meanwhile are not kept waiting for the write lock.
    std::vector<std::pair<std::int64_t, QString>> new_paths;
    {
        auto rows =
            db.query("SELECT id, xml_path, fecha, uuid, rfc_emisor, rfc_receptor FROM cfdi WHERE rfc_owner = ?", {rfc});
        while (true) {
            StoredRow row;
            try {
                if (!rows->executeStep()) break;
                row = StoredRow{col_int(*rows, 0),  col_text(*rows, 1), col_text(*rows, 2),
                                col_text(*rows, 3), col_text(*rows, 4), col_text(*rows, 5)};
            } catch (const SQLite::Exception& e) {
                raise_database_error(e);
            }
            try {
                if (auto path = organize_row(xml_root, rfc, row, stats)) new_paths.emplace_back(row.id, *path);
            } catch (const std::exception&) {
                ++stats.errors;
            }
        }
    }
    if (!new_paths.empty()) {
        try {
            db.begin();
            for (const auto& [id, path] : new_paths) {
                try {
                    db.exec("UPDATE cfdi SET xml_path = ? WHERE id = ?", {path, id});
                } catch (const DatabaseError&) {
                    ++stats.errors;
                }
            }
            db.commit();
        } catch (const std::exception&) {
            // The files stay where they were moved; the next run repairs the paths from the targets.
            try {
                db.rollback();
            } catch (const std::exception&) {
            }
            ++stats.errors;
        }
    }
    _remove_empty_dirs(base);
    return stats;
}

int _remove_empty_dirs(const QString& base) {
    const QString root = QDir(base).absolutePath();
    std::vector<std::pair<qsizetype, QString>> folders;
    try {
        QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(root).relativeFilePath(path);
            const QString first = relative.section(QLatin1Char('/'), 0, 0).toUpper();
            if (first == QStringLiteral("RETENCIONES") || first == QStringLiteral("_INCOMING")) continue;
            folders.emplace_back(relative.count(QLatin1Char('/')), path);
        }
    } catch (const std::exception&) {
        return 0;
    }
    std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    int removed = 0;
    for (const auto& [depth, path] : folders) {
        // rmdir only ever removes an empty folder, which is exactly the check wanted.
        if (QDir().rmdir(path)) ++removed;
    }
    return removed;
}

bool xml_layout_current(const QString& rfc) {
    return config::settings()->value(config::key_xml_layout_v2(rfc), false).toBool();
}

OrganizeStats migrate_rfc_xml_layout(UnitOfWork& db, const QString& rfc) {
    try {
        const OrganizeStats stats = organize_existing(db, config::xml_dir(), rfc);
        if (stats.errors == 0) {
            auto settings = config::settings();
            settings->setValue(config::key_xml_layout_v2(rfc), true);
            settings->sync();
        }
        log_event(QStringLiteral("XML_ALMACEN"),
                  QStringLiteral("Almacén XML organizado en Emitidas/Recibidas para %1: %2")
                      .arg(rfc, QString::fromStdString(dumps(to_json(stats)))),
                  QStringLiteral("INFO"));
        return stats;
    } catch (const std::exception& e) {
        try {
            log_event(QStringLiteral("XML_ALMACEN"),
                      QString(QStringLiteral("No se pudo organizar el almacén XML: ") + error_message(e)),
                      QStringLiteral("WARNING"));
        } catch (const std::exception&) {
        }
        throw;
    }
}

QString rfc_xml_folder(const QString& rfc) {
    if (rfc.isEmpty()) return {};
    check_rfc_component(rfc);
    const QString folder = QDir(config::xml_dir()).filePath(rfc);
    make_path(folder);
    return QDir::toNativeSeparators(folder);
}

}  // namespace quillan::ingest
