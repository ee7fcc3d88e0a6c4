#include "reports/cfdi_query.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include "core/cfdi_columns.h"
#include "core/cfdi_search.h"
#include "core/errors.h"

namespace quillan::reports {

namespace {

// 10^-k for k = 0..6, exact in the decimal type.
const std::array<Decimal, 7>& negative_powers() {
    static const std::array<Decimal, 7> powers = [] {
        std::array<Decimal, 7> p;
        for (int k = 0; k < 7; ++k) p[static_cast<size_t>(k)] = *Decimal::parse(QStringLiteral("1e-%1").arg(k));
        return p;
    }();
    return powers;
}

// The plain stored forms of an amount: an optional "-", at most 17 digits, and, when there is a point,
// between one and `scale` decimals. Anything else (exponents, blanks, more decimals) needs the general
// reading.
struct PlainNumber {
    long long mantissa = 0;
    int decimals = 0;
};

std::optional<PlainNumber> plain_number(const char* text, int size, int scale) {
    PlainNumber n;
    int digits = 0;
    int decimals = -1;  // -1: no point seen yet
    bool negative = false;
    for (int i = 0; i < size; ++i) {
        const char ch = text[i];
        if (i == 0 && ch == '-') {
            negative = true;
        } else if (ch == '.' && decimals < 0 && digits > 0) {
            decimals = 0;
        } else if (ch >= '0' && ch <= '9' && digits < 17) {
            n.mantissa = n.mantissa * 10 + (ch - '0');
            ++digits;
            if (decimals >= 0) ++decimals;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || decimals == 0 || decimals > scale) return std::nullopt;
    n.decimals = std::max(decimals, 0);
    if (negative) n.mantissa = -n.mantissa;
    return n;
}

}  // namespace

// Reports read every amount of every row, so the common stored forms (an integer, or a plain number with no
// more decimals than the scale) are converted directly; anything else is read and rounded the general way.
Decimal read_amount(const SQLite::Statement& stmt, int index, int scale) {
    const SQLite::Column col = stmt.getColumn(index);
    if (col.getType() == SQLITE_INTEGER) return Decimal(static_cast<long long>(col.getInt64()));
    if (col.getType() == SQLITE_NULL) return Decimal();
    const auto n = plain_number(col.getText(), col.getBytes(), scale);
    if (!n) return col_decimal(stmt, index, scale);
    Decimal value(n->mantissa);
    if (n->decimals > 0) value *= negative_powers()[static_cast<size_t>(n->decimals)];
    return value;
}

double read_amount_double(const SQLite::Statement& stmt, int index, int scale) {
    const SQLite::Column col = stmt.getColumn(index);
    if (col.getType() == SQLITE_INTEGER) return static_cast<double>(col.getInt64());
    if (col.getType() == SQLITE_NULL) return 0.0;
    // The text of a plain number is its exact value, so strtod gives the same double as the decimal would.
    const char* text = col.getText();
    if (plain_number(text, col.getBytes(), scale)) return std::strtod(text, nullptr);
    return col_decimal(stmt, index, scale).to_double();
}

const std::string& cfdi_columns() {
    static const std::string text = [] {
        std::string s = "cfdi.id";
#define QUILLAN_SELECT_COLUMN(name, kind, sql_type, scale, indexed, origin) s += ", cfdi." #name;
        QUILLAN_CFDI_COLUMNS(QUILLAN_SELECT_COLUMN)
#undef QUILLAN_SELECT_COLUMN
        return s;
    }();
    return text;
}

namespace {
// One reader per kind of column of the list, all called alike.
QString read_text(const SQLite::Statement& stmt, int index, int /*scale*/) { return col_text(stmt, index); }
int read_flag(const SQLite::Statement& stmt, int index, int /*scale*/) {
    return static_cast<int>(col_int(stmt, index));
}
}  // namespace

CfdiRow read_cfdi_row(const SQLite::Statement& stmt, int first) {
    int i = first;
    CfdiRow r;
    r.id = col_int(stmt, i++);
#define QUILLAN_READ_COLUMN(name, kind, sql_type, scale, indexed, origin) r.name = read_##kind(stmt, i++, scale);
    QUILLAN_CFDI_COLUMNS(QUILLAN_READ_COLUMN)
#undef QUILLAN_READ_COLUMN
    return r;
}

CfdiQuery& CfdiQuery::where(const std::string& condition, const std::vector<SqlValue>& values) {
    conditions_.push_back(condition);
    values_.insert(values_.end(), values.begin(), values.end());
    return *this;
}

std::string CfdiQuery::where_clause() const {
    std::string sql;
    for (const std::string& c : conditions_) {
        sql += sql.empty() ? " WHERE (" : " AND (";
        sql += c + ")";
    }
    return sql;
}

// Newest first by the text of fecha; the id keeps rows of the same instant in a fixed order.
std::string CfdiQuery::order_clause() { return " ORDER BY cfdi.fecha DESC, cfdi.id DESC"; }

std::int64_t CfdiQuery::count() const {
    auto stmt = db_->query("SELECT COUNT(*) FROM cfdi" + where_clause(), values_);
    try {
        return stmt->executeStep() ? col_int(*stmt, 0) : 0;
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
}

std::vector<CfdiRow> CfdiQuery::run(const std::string& suffix, const std::vector<SqlValue>& extra) const {
    std::vector<SqlValue> values = values_;
    values.insert(values.end(), extra.begin(), extra.end());
    auto stmt =
        db_->query("SELECT " + cfdi_columns() + " FROM cfdi" + where_clause() + order_clause() + suffix, values);
    std::vector<CfdiRow> rows;
    try {
        while (stmt->executeStep()) rows.push_back(read_cfdi_row(*stmt));
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    return rows;
}

std::vector<CfdiRow> CfdiQuery::all() const { return run(std::string(), {}); }

std::vector<CfdiRow> CfdiQuery::fetch(std::int64_t limit, std::int64_t offset) const {
    return run(" LIMIT ? OFFSET ?", {SqlValue(limit), SqlValue(offset)});
}

CfdiQuery query_cfdi(UnitOfWork& db, const QString& rfc_owner, const QString& date_from, const QString& date_to,
                     const QString& tipo, const QString& text) {
    CfdiQuery q(db);
    if (!rfc_owner.isEmpty()) q.where("cfdi.rfc_owner = ?", {rfc_owner});
    // fecha is kept as written in the XML ("2025-01-31T23:59:59"), so both ends compare as text: any time
    // of the first day is >= its date, and the last day is matched on the date part alone.
    if (!date_from.isEmpty()) q.where("cfdi.fecha >= ?", {date_from});
    if (!date_to.isEmpty()) q.where("substr(cfdi.fecha, 1, 10) <= ?", {date_to});
    if (!tipo.isEmpty()) q.where("cfdi.tipo = ?", {tipo});
    if (!text.isEmpty()) {
        SqlCondition c = cfdi_text_condition(text);
        q.where(c.sql, c.values);
    }
    return q;
}

std::vector<CfdiRow> filtered_cfdi(UnitOfWork& db, const QString& rfc_owner, const QString& date_from,
                                   const QString& date_to, const QString& tipo, const QString& text) {
    return query_cfdi(db, rfc_owner, date_from, date_to, tipo, text).all();
}

}  // namespace quillan::reports
