/*
 * Builds the SQL behind the archive's text search and runs one query itself, the capped count. The
 * typed text is cut into trigrams for the index, and the condition pairs that lookup with the LIKE
 * that has the last word. The flush statements must run insert first and clear second in one
 * transaction, because the clear empties the whole queue.
 */
#include "core/cfdi_search.h"

#include <QList>
#include <algorithm>
#include <set>

namespace quillan {

namespace {

std::string search_columns(const char* prefix) {
    std::string s;
    for (const char* c : CFDI_SEARCH_COLUMNS) s += std::string(s.empty() ? "" : ", ") + prefix + c;
    return s;
}

}  // namespace

const std::string& cfdi_search_waiting_sql() {
    static const std::string sql = std::string("SELECT EXISTS (SELECT 1 FROM ") + CFDI_SEARCH_QUEUE + ")";
    return sql;
}

const std::string& cfdi_search_flush_insert_sql() {
    static const std::string sql = "INSERT INTO cfdi_fts(rowid, " + search_columns("") + ") SELECT id, " +
                                   search_columns("") + " FROM cfdi WHERE id IN (SELECT cfdi_id FROM " +
                                   CFDI_SEARCH_QUEUE + ")";
    return sql;
}

const std::string& cfdi_search_flush_clear_sql() {
    static const std::string sql = std::string("DELETE FROM ") + CFDI_SEARCH_QUEUE;
    return sql;
}

// Cuts the text at its wildcards and takes every window of three characters from each piece.
// "abcd%ef" gives "abc" AND "bcd"; "ef" is too short to add a term, so only the LIKE checks it.
QString cfdi_search_match(const QString& text) {
    // The trigram index works on characters (code points), so the text is split the same way.
    const QList<uint> chars = text.toUcs4();
    std::set<QString> terms;  // ordered, so one text always gives one expression
    QList<uint> run;
    auto flush = [&] {
        for (qsizetype i = 0; i + 3 <= run.size(); ++i) {
            QString trigram = QString::fromUcs4(reinterpret_cast<const char32_t*>(run.constData() + i), 3);
            terms.insert(trigram);
        }
        run.clear();
    };
    for (uint c : chars) {
        // A trigram across a wildcard would demand characters that need not be adjacent in the
        // row, and the index would drop valid matches.
        if (c == '%' || c == '_') {
            flush();
        } else {
            run.push_back(c);
        }
    }
    flush();
    QString match;
    for (const QString& t : terms) {
        if (!match.isEmpty()) match += QStringLiteral(" AND ");
        QString quoted = t;
        // Inside an FTS5 string a double quote is written twice; quoting also keeps typed
        // operators and punctuation literal.
        quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        match += QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    return match;
}

SqlCondition cfdi_text_like(const QString& text, const std::string& table) {
    SqlCondition out;
    const QString pattern = QLatin1Char('%') + text + QLatin1Char('%');
    for (const char* c : CFDI_SEARCH_COLUMNS) {
        if (!out.sql.empty()) out.sql += " OR ";
        out.sql += table + "." + c + " LIKE ?";
        out.values.emplace_back(pattern);
    }
    return out;
}

SqlCondition cfdi_text_condition(const QString& text, const std::string& table) {
    SqlCondition out = cfdi_text_like(text, table);
    const QString match = cfdi_search_match(text);
    if (match.isEmpty()) return out;
    // Waiting rows are let through unseen because the index may not hold their current text. The
    // inner parentheses keep the OR chain under the AND.
    out.sql = table + ".id IN (SELECT rowid FROM cfdi_fts WHERE cfdi_fts MATCH ? UNION ALL SELECT cfdi_id FROM " +
              CFDI_SEARCH_QUEUE + ") AND (" + out.sql + ")";
    // The MATCH placeholder now stands before the seven LIKE ones, so its value must come first
    // too.
    out.values.insert(out.values.begin(), SqlValue(match));
    return out;
}

std::optional<std::int64_t> cfdi_search_candidates(UnitOfWork& db, const QString& text, std::int64_t cap) {
    const QString match = cfdi_search_match(text);
    if (match.isEmpty()) return std::nullopt;
    // The index yields its rows one by one, so counting stops at the cap instead of reading every match.
    const std::optional<std::int64_t> n = db.scalar_int(
        std::string("SELECT (SELECT COUNT(*) FROM (SELECT rowid FROM cfdi_fts WHERE cfdi_fts MATCH ? LIMIT ?)) + "
                    "(SELECT COUNT(*) FROM ") +
            CFDI_SEARCH_QUEUE + ")",
        {match, cap});
    // Each part can be large by itself: with a cap of 100, 100 index hits and 5 waiting rows add
    // up to 105 and are reported as 100.
    return std::min(n.value_or(0), cap);
}

}  // namespace quillan
