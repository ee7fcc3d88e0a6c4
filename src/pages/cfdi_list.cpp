#include "pages/cfdi_list.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "core/cfdi_search.h"
#include "core/cfdi_totals.h"
#include "core/display.h"
#include "core/errors.h"

namespace quillan::pages {

namespace {

QString two_digits(int n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }
QString four_digits(int n) { return QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0')); }

// "fecha starts with prefix" as a text range, so the (rfc_owner, fecha) index serves it: every text that
// starts with the prefix sorts between the prefix and the prefix with its last character raised by one.
void starts_with(reports::CfdiQuery& q, const QString& prefix) {
    QString upper = prefix;
    upper[upper.size() - 1] = QChar(upper.back().unicode() + 1);
    q.where("cfdi.fecha >= ? AND cfdi.fecha < ?", {prefix, upper});
}

// Peso amounts go in whole cents, summed exactly as integers; converted amounts are products of two
// stored decimals and are summed as the floating values amount_mxn gives.
const char* const PESO_CASE =
    "(UPPER(TRIM(COALESCE(cfdi.moneda, ''))) IN ('', 'MXN', 'XXX') "
    "OR COALESCE(CAST(cfdi.tipo_cambio AS REAL), 0) <= 0)";

// The page's filters other than the text, as conditions on cfdi.
reports::CfdiQuery unsearched_query(UnitOfWork& db, const CfdiFilter& f) {
    reports::CfdiQuery q = reports::query_cfdi(db, f.rfc_owner, QString(), QString(), f.tipo);
    if (f.direction == Direction::Emitidos) q.where("cfdi.rfc_emisor = ?", {f.rfc_owner});
    if (f.direction == Direction::Recibidos) q.where("cfdi.rfc_receptor = ?", {f.rfc_owner});
    if (f.year > 0 && f.month > 0) {
        starts_with(q, four_digits(f.year) + QLatin1Char('-') + two_digits(f.month));
    } else if (f.year > 0) {
        starts_with(q, four_digits(f.year) + QLatin1Char('-'));
    } else if (f.month > 0) {
        q.where("substr(cfdi.fecha, 6, 2) = ?", {two_digits(f.month)});
    }
    return q;
}

struct CountAndTotal {
    std::int64_t count = 0;
    Decimal total;
};

Decimal pesos(std::int64_t cents, double converted) {
    // A group whose foreign amounts were all taken out again keeps a rounding residue, not an amount.
    if (std::abs(converted) < 1e-6) converted = 0;
    return Decimal(static_cast<long long>(cents)) / Decimal(100) + Decimal::from_double(converted);
}

// The count and the total of every match of the filters without a text, from the archive's kept totals
// (the same conditions on the groups' day, type and role columns): a few groups per day, not the rows.
CountAndTotal kept_count_and_total(UnitOfWork& db, const CfdiFilter& f) {
    std::string sql = std::string(
                          "SELECT COALESCE(SUM(n), 0), COALESCE(SUM(CASE WHEN cancelled = 0 THEN cents END), 0), "
                          "COALESCE(SUM(CASE WHEN cancelled = 0 THEN converted END), 0.0) FROM ") +
                      cfdi_totals_groups() + " WHERE 1";
    std::vector<SqlValue> values;
    auto where = [&](const char* condition, std::initializer_list<SqlValue> v) {
        sql += std::string(" AND ") + condition;
        values.insert(values.end(), v);
    };
    if (!f.rfc_owner.isEmpty()) where("rfc_owner = ?", {f.rfc_owner});
    if (!f.tipo.isEmpty()) where("tipo = ?", {f.tipo});
    if (f.direction == Direction::Emitidos) where("emitted = 1", {});
    if (f.direction == Direction::Recibidos) where("received = 1", {});
    // ym holds the first seven characters of fecha, all that each period condition looks at.
    auto prefix = [&](const QString& p) {
        QString upper = p;
        upper[upper.size() - 1] = QChar(upper.back().unicode() + 1);
        where("ym >= ? AND ym < ?", {p, upper});
    };
    if (f.year > 0 && f.month > 0) {
        prefix(four_digits(f.year) + QLatin1Char('-') + two_digits(f.month));
    } else if (f.year > 0) {
        prefix(four_digits(f.year) + QLatin1Char('-'));
    } else if (f.month > 0) {
        where("substr(ym, 6, 2) = ?", {two_digits(f.month)});
    }
    auto stmt = db.query(sql, values);
    try {
        if (!stmt->executeStep()) return {};
        return {col_int(*stmt, 0), pesos(col_int(*stmt, 1), stmt->getColumn(2).getDouble())};
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
}

// The count, the peso cents and the converted sum of the matches, before they become a Decimal.
struct Sums {
    std::int64_t count = 0;
    std::int64_t cents = 0;
    double converted = 0;
};

std::string sums_sql(const std::string& from, const reports::CfdiQuery& q, bool id_range) {
    return std::string("SELECT COUNT(*), COALESCE(SUM(CASE WHEN COALESCE(cfdi.estado, '') <> 'CANCELADO' AND ") +
           PESO_CASE +
           " THEN CAST(ROUND(COALESCE(CAST(cfdi.total AS REAL), 0) * 100) AS INTEGER) END), 0), "
           "COALESCE(SUM(CASE WHEN COALESCE(cfdi.estado, '') <> 'CANCELADO' AND NOT " +
           PESO_CASE + " THEN COALESCE(CAST(cfdi.total AS REAL), 0) * CAST(cfdi.tipo_cambio AS REAL) END), 0.0) FROM " +
           from + (q.where_clause().empty() ? std::string(" WHERE 1") : q.where_clause()) +
           (id_range ? " AND cfdi.id >= ? AND cfdi.id < ?" : "");
}

Sums read_sums(UnitOfWork& db, const std::string& sql, const std::vector<SqlValue>& values) {
    auto stmt = db.query(sql, values);
    try {
        if (!stmt->executeStep()) return {};
        return {col_int(*stmt, 0), col_int(*stmt, 1), stmt->getColumn(2).getDouble()};
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
}

std::int64_t data_version(UnitOfWork& db) { return db.scalar_int("PRAGMA data_version").value_or(0); }

// The table read straight through in `parts` ranges of id, side by side, each on a connection of its own
// whose read transaction began while no other connection committed (the data version read before and
// after the last one began is the same), so every part reads the same state of the archive. Empty when a
// commit came in between or the caller's connection is inside a transaction: then one pass does it.
std::optional<Sums> split_sums(UnitOfWork& db, const std::string& from, const reports::CfdiQuery& q, int parts) {
    if (db.in_transaction()) return std::nullopt;
    const std::int64_t last_id = db.scalar_int("SELECT COALESCE(MAX(id), 0) FROM cfdi").value_or(0);
    const std::int64_t before = data_version(db);
    std::vector<std::unique_ptr<UnitOfWork>> readers;
    for (int i = 0; i < parts; ++i) {
        readers.push_back(std::make_unique<UnitOfWork>(db.path()));
        readers.back()->begin();
        (void)readers.back()->scalar_int("SELECT COUNT(*) FROM (SELECT 1 FROM cfdi LIMIT 1)");  // the snapshot
    }
    if (data_version(db) != before) return std::nullopt;

    const std::string sql = sums_sql(from, q, true);
    const std::int64_t step = last_id / parts + 1;
    std::vector<Sums> sums(static_cast<std::size_t>(parts));
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(parts));
    std::vector<std::thread> threads;
    for (int i = 0; i < parts; ++i) {
        threads.emplace_back([&, i] {
            try {
                std::vector<SqlValue> values = q.values();
                values.emplace_back(step * i);
                values.emplace_back(i + 1 == parts ? std::numeric_limits<std::int64_t>::max() : step * (i + 1));
                sums[static_cast<std::size_t>(i)] = read_sums(*readers[static_cast<std::size_t>(i)], sql, values);
            } catch (...) {
                errors[static_cast<std::size_t>(i)] = std::current_exception();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    Sums total;
    for (const Sums& part : sums) {
        total.count += part.count;
        total.cents += part.cents;
        total.converted += part.converted;
    }
    return total;
}

// One pass over the matches for both the count and the total; over the whole table (`from` NOT INDEXED)
// of a large archive, in parts side by side.
CountAndTotal counted_and_summed(UnitOfWork& db, const std::string& from, const reports::CfdiQuery& q,
                                 std::int64_t rows_read = 0, std::int64_t split_rows = 0) {
    std::optional<Sums> sums;
    const int parts = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, SPLIT_SCAN_PARTS);
    if (parts > 1 && split_rows > 0 && rows_read >= split_rows) sums = split_sums(db, from, q, parts);
    if (!sums) sums = read_sums(db, sums_sql(from, q, false), q.values());
    return {sums->count, pesos(sums->cents, sums->converted)};
}

std::vector<reports::CfdiRow> read_rows(UnitOfWork& db, const std::string& sql, const std::vector<SqlValue>& values) {
    auto stmt = db.query(sql, values);
    std::vector<reports::CfdiRow> rows;
    try {
        while (stmt->executeStep()) rows.push_back(reports::read_cfdi_row(*stmt));
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    return rows;
}

// The query's order (fecha's bytes, then id, both descending) on rows read in it or nearly in it.
void newest_first(std::vector<reports::CfdiRow>& rows) {
    std::vector<std::pair<QByteArray, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(rows[i].fecha.toUtf8(), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return rows[a.second].id > rows[b.second].id;
    });
    std::vector<reports::CfdiRow> sorted;
    sorted.reserve(rows.size());
    for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
    rows = std::move(sorted);
}

// The newest `limit` matches of `q`, read from `from`.
std::vector<reports::CfdiRow> newest(UnitOfWork& db, const std::string& from, const reports::CfdiQuery& q,
                                     std::int64_t limit) {
    std::vector<SqlValue> values = q.values();
    values.emplace_back(limit);
    return read_rows(db,
                     "SELECT " + reports::cfdi_columns() + " FROM " + from + q.where_clause() +
                         reports::CfdiQuery::order_clause() + " LIMIT ?",
                     values);
}

}  // namespace

reports::CfdiQuery cfdi_list_query(UnitOfWork& db, const CfdiFilter& f) {
    reports::CfdiQuery q = unsearched_query(db, f);
    const QString text = f.text.trimmed();
    if (!text.isEmpty()) {
        const SqlCondition c = cfdi_text_condition(text);
        q.where(c.sql, c.values);
    }
    return q;
}

std::string total_mxn_sql(const reports::CfdiQuery& query) {
    const std::string where = query.where_clause();
    return std::string("SELECT COALESCE(SUM(CASE WHEN ") + PESO_CASE +
           " THEN CAST(ROUND(COALESCE(CAST(cfdi.total AS REAL), 0) * 100) AS INTEGER) END), 0), "
           "COALESCE(SUM(CASE WHEN NOT " +
           PESO_CASE +
           " THEN COALESCE(CAST(cfdi.total AS REAL), 0) * CAST(cfdi.tipo_cambio AS REAL) END), 0.0) "
           "FROM cfdi" +
           (where.empty() ? std::string(" WHERE ") : where + " AND ") + "COALESCE(cfdi.estado, '') <> 'CANCELADO'";
}

Decimal total_mxn(UnitOfWork& db, const reports::CfdiQuery& query) {
    auto stmt = db.query(total_mxn_sql(query), query.values());
    try {
        if (!stmt->executeStep()) return Decimal();
        const Decimal cents(static_cast<long long>(stmt->getColumn(0).getInt64()));
        return cents / Decimal(100) + Decimal::from_double(stmt->getColumn(1).getDouble());
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
}

Decimal total_mxn(const std::vector<reports::CfdiRow>& rows) {
    Decimal total;
    for (const reports::CfdiRow& row : rows) {
        if (row.estado == QStringLiteral("CANCELADO")) continue;
        const bool pesos = FOREIGN_FREE.contains(row.moneda.trimmed().toUpper()) || row.tipo_cambio.is_zero() ||
                           row.tipo_cambio.is_negative();
        total += pesos ? row.total : row.total * row.tipo_cambio;
    }
    return total;
}

std::string sat_statuses_sql(std::size_t count) {
    std::string marks;
    for (std::size_t i = 0; i < count; ++i) marks += i ? ", ?" : "?";
    return "SELECT cfdi_id, estado, es_cancelable, checked_at FROM cfdi_sat_status WHERE cfdi_id IN (" + marks + ")";
}

std::unordered_map<std::int64_t, CfdiStatusCells> sat_statuses(UnitOfWork& db, const std::vector<std::int64_t>& ids) {
    std::unordered_map<std::int64_t, CfdiStatusCells> out;
    if (ids.empty()) return out;
    std::vector<SqlValue> values(ids.begin(), ids.end());
    auto stmt = db.query(sat_statuses_sql(ids.size()), values);
    try {
        while (stmt->executeStep()) {
            out[col_int(*stmt, 0)] = CfdiStatusCells{col_text(*stmt, 1), col_text(*stmt, 2), col_text(*stmt, 3)};
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    return out;
}

CfdiListing list_cfdi(UnitOfWork& db, const CfdiFilter& filter) { return list_cfdi(db, filter, SearchLimits{}); }

CfdiListing list_cfdi(UnitOfWork& db, const CfdiFilter& filter, const SearchLimits& limits) {
    CfdiListing listing;
    const std::int64_t wanted = MAX_SHOWN + 1;
    const QString text = filter.text.trimmed();
    // How the count and the total are had once more rows match than are shown.
    std::function<CountAndTotal()> count_and_total;
    if (text.isEmpty()) {
        // Through the (rfc_owner, fecha) or month index, newest first: it stops at the rows shown.
        listing.rows = newest(db, "cfdi", unsearched_query(db, filter), wanted);
        // The groups know each row's direction towards its own RFC: without a working RFC (every RFC's
        // rows) the direction compares with an empty text, so the rows are counted instead.
        count_and_total = [&] {
            return filter.rfc_owner.isEmpty() ? counted_and_summed(db, "cfdi", unsearched_query(db, filter))
                                              : kept_count_and_total(db, filter);
        };
    } else {
        const std::optional<std::int64_t> candidates = cfdi_search_candidates(db, text, limits.candidates_cap);
        if (candidates && *candidates < limits.candidates_cap) {
            // Few rows hold the text's trigrams: read just those (by rowid, no other index), then sort them.
            const reports::CfdiQuery q = cfdi_list_query(db, filter);
            const std::string from = "cfdi NOT INDEXED";
            listing.rows = newest(db, from, q, wanted);
            count_and_total = [&db, q, from] { return counted_and_summed(db, from, q); };
        } else {
            // The text is common (or too short for the index), which would then name most of the archive.
            // The newest rows of the other filters come first: when enough of them match, those are the
            // rows shown; otherwise every row is read once.
            reports::CfdiQuery q = unsearched_query(db, filter);
            const reports::CfdiQuery window = q;
            const SqlCondition like = cfdi_text_like(text);
            q.where(like.sql, like.values);
            // The RFC's own rows through its index when it holds a small part of the archive; otherwise
            // the table read straight through, which costs far less per row than a lookup each.
            const std::optional<std::int64_t> own = db.scalar_int(
                std::string("SELECT COALESCE(SUM(n), 0) FROM ") + cfdi_totals_groups() + " WHERE rfc_owner = ?",
                {filter.rfc_owner});
            const std::optional<std::int64_t> all = db.scalar_int("SELECT COALESCE(MAX(id), 0) FROM cfdi");
            const bool whole_table = filter.rfc_owner.isEmpty() || own.value_or(0) * 4 >= all.value_or(0);
            const std::string from = whole_table ? "cfdi NOT INDEXED" : "cfdi";
            const std::int64_t rows_read = whole_table ? all.value_or(0) : 0;
            std::vector<SqlValue> values = window.values();
            values.emplace_back(limits.window);
            values.insert(values.end(), like.values.begin(), like.values.end());
            values.emplace_back(wanted);
            // The window is read newest first as a co-routine and left as soon as enough rows matched.
            listing.rows =
                read_rows(db,
                          "SELECT " + reports::cfdi_columns() + " FROM (SELECT * FROM cfdi" + window.where_clause() +
                              reports::CfdiQuery::order_clause() + " LIMIT ?) AS cfdi WHERE (" + like.sql + ") LIMIT ?",
                          values);
            newest_first(listing.rows);
            if (listing.rows.size() < static_cast<std::size_t>(wanted)) {
                // Too few in the window: unless it held every row of the filters, look at them all.
                std::vector<SqlValue> bound = window.values();
                bound.emplace_back(limits.window + 1);
                auto seen =
                    db.query("SELECT COUNT(*) FROM (SELECT 1 FROM cfdi" + window.where_clause() + " LIMIT ?)", bound);
                bool beyond = false;
                try {
                    beyond = seen->executeStep() && col_int(*seen, 0) > limits.window;
                } catch (const SQLite::Exception& e) {
                    raise_database_error(e);
                }
                if (beyond) listing.rows = newest(db, from, q, wanted);
            }
            count_and_total = [&db, q, from, rows_read, split = limits.split_rows] {
                return counted_and_summed(db, from, q, rows_read, split);
            };
        }
    }
    listing.truncated = listing.rows.size() > static_cast<std::size_t>(MAX_SHOWN);
    if (listing.truncated) {
        listing.rows.resize(MAX_SHOWN);
        const CountAndTotal ct = count_and_total();
        listing.count = ct.count;
        listing.total_mxn = ct.total;
    } else {
        // With every match in hand neither needs another pass.
        listing.count = static_cast<std::int64_t>(listing.rows.size());
        listing.total_mxn = total_mxn(listing.rows);
    }
    std::vector<std::int64_t> ids;
    ids.reserve(listing.rows.size());
    for (const auto& row : listing.rows) ids.push_back(row.id);
    listing.statuses = sat_statuses(db, ids);
    return listing;
}

std::optional<reports::CfdiRow> find_cfdi(UnitOfWork& db, const QString& rfc_owner, const QString& uuid) {
    if (rfc_owner.isEmpty() || uuid.isEmpty()) return std::nullopt;
    auto rows = reports::query_cfdi(db, rfc_owner).where("cfdi.uuid = ?", {uuid}).fetch(1);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

QString period_label(int year, int month) {
    QStringList parts;
    if (month >= 1 && month <= 12) parts << MONTHS.at(month - 1);
    if (year > 0) parts << QString::number(year);
    return parts.isEmpty() ? QStringLiteral("Todos los periodos") : parts.join(QLatin1Char(' '));
}

QString grouped_count(std::int64_t n) {
    QString digits = QString::number(n < 0 ? -n : n);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return n < 0 ? QLatin1Char('-') + digits : digits;
}

QString cfdi_summary(const CfdiFilter& filter, const CfdiListing& listing) {
    const QString sep = QStringLiteral("   ·   ");
    const QString count = grouped_count(listing.count);
    const QString note = listing.truncated ? QStringLiteral(" (se muestran los primeros 1,000 de ") + count +
                                                 QStringLiteral("; Exportar incluye todos)")
                                           : QString();
    return period_label(filter.year, filter.month) + sep + count + QStringLiteral(" CFDI") + note + sep +
           QStringLiteral("Total vigente en MXN: ") + money(listing.total_mxn);
}

}  // namespace quillan::pages
