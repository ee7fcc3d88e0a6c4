#include "pages/cfdi_list.h"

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

}  // namespace

reports::CfdiQuery cfdi_list_query(UnitOfWork& db, const CfdiFilter& f) {
    reports::CfdiQuery q = reports::query_cfdi(db, f.rfc_owner, QString(), QString(), f.tipo, f.text.trimmed());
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

CfdiListing list_cfdi(UnitOfWork& db, const CfdiFilter& filter) {
    CfdiListing listing;
    const reports::CfdiQuery query = cfdi_list_query(db, filter);
    listing.rows = query.fetch(MAX_SHOWN + 1);
    listing.truncated = listing.rows.size() > static_cast<std::size_t>(MAX_SHOWN);
    if (listing.truncated) {
        listing.rows.resize(MAX_SHOWN);
        listing.count = query.count();
    } else {
        listing.count = static_cast<std::int64_t>(listing.rows.size());
    }
    // With every match in hand the total needs no second pass over the archive (a text search scans it).
    listing.total_mxn = listing.truncated ? total_mxn(db, query) : total_mxn(listing.rows);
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
