/*
 * Writes the SQL that keeps per-group counts and sums of cfdi in step with its rows, and installs
 * the table, queue and triggers that use it. Every statement is assembled from the same key and
 * amount expressions, so a row is always subtracted from the group it was added to. A row is
 * either queued or already counted, never both; the removal, the flush and the readers all rely on
 * that. The flush must add the waiting rows before it clears the queue, within one transaction.
 */
#include "core/cfdi_totals.h"

#include <array>

namespace quillan {

namespace {

// The order is shared with key_of(), whose expressions are paired with these names by position.
// The names also form the table's primary key and the conflict target of the flush.
constexpr std::array<const char*, 9> KEY_COLUMNS = {"rfc_owner", "day",      "ym",     "tipo",    "cancelled",
                                                    "emitted",   "received", "issuer", "receiver"};

// The group of a cfdi row named by `p` ("new.", "old." or "" for the table itself), in KEY_COLUMNS order.
std::array<std::string, 9> key_of(const std::string& p) {
    // Nulls become empty text or 0 throughout the key: the table's columns are NOT NULL, and a
    // comparison with null would never find the group again.
    const std::string owner = "COALESCE(" + p + "rfc_owner, '')";
    auto same_ci = [&](const char* column) {
        return "(UPPER(TRIM(COALESCE(" + p + column + ", ''))) = UPPER(TRIM(" + owner + ")))";
    };
    // Only the day is trimmed before cutting. A fecha of " 2024-05-01T10:00:00", with a leading
    // space, gives day "2024-05-01" but ym " 2024-0".
    return {owner,
            "substr(TRIM(COALESCE(" + p + "fecha, '')), 1, 10)",
            "substr(COALESCE(" + p + "fecha, ''), 1, 7)",
            "COALESCE(" + p + "tipo, '')",
            "(COALESCE(" + p + "estado, '') = 'CANCELADO')",
            "COALESCE(" + p + "rfc_emisor = " + p + "rfc_owner, 0)",
            "COALESCE(" + p + "rfc_receptor = " + p + "rfc_owner, 0)",
            same_ci("rfc_emisor"),
            same_ci("rfc_receptor")};
}

// Peso currencies, and rates that are not positive, are not converted (amount_mxn's rule).
std::string pesos(const std::string& p) {
    // True when the total is taken as pesos at face value. A missing rate counts as 0, so a USD
    // row without one falls here as well.
    return "(UPPER(TRIM(COALESCE(" + p + "moneda, ''))) IN ('', 'MXN', 'XXX') OR COALESCE(CAST(" + p +
           "tipo_cambio AS REAL), 0) <= 0)";
}
// Whole cents let a later subtraction undo an addition exactly: 1234.56 is kept as 123456. A
// converted row gives 0 here and carries its amount in converted_of() instead, so no row is summed
// twice.
std::string cents_of(const std::string& p) {
    return "(CASE WHEN " + pesos(p) + " THEN CAST(ROUND(COALESCE(CAST(" + p +
           "total AS REAL), 0) * 100) AS INTEGER) ELSE 0 END)";
}
// The counterpart of cents_of(): 100 USD at 17.5 gives 1750.0, and a peso row gives 0.0.
std::string converted_of(const std::string& p) {
    return "(CASE WHEN " + pesos(p) + " THEN 0.0 ELSE COALESCE(CAST(" + p + "total AS REAL), 0) * CAST(" + p +
           "tipo_cambio AS REAL) END)";
}

std::string key_list() {
    std::string s;
    for (const char* c : KEY_COLUMNS) s += std::string(s.empty() ? "" : ", ") + c;
    return s;
}

std::string joined(const std::array<std::string, 9>& parts) {
    std::string s;
    for (const std::string& part : parts) s += (s.empty() ? "" : ", ") + part;
    return s;
}

// The bare names on the left are columns of the totals table; the expressions on the right read
// the trigger's row through the prefix.
std::string same_group(const std::string& p) {
    const auto key = key_of(p);
    std::string s;
    for (std::size_t i = 0; i < KEY_COLUMNS.size(); ++i) {
        s += std::string(s.empty() ? "" : " AND ") + KEY_COLUMNS[i] + " = " + key[i];
    }
    return s;
}

std::string queued(const std::string& p) {
    return std::string("EXISTS (SELECT 1 FROM ") + CFDI_TOTALS_QUEUE + " WHERE cfdi_id = " + p + "id)";
}

// Takes a row that reached the groups back out of them (a row still queued never did).
std::string remove_row(const std::string& p) {
    // Without the queue test, editing or deleting a row before its first flush would subtract
    // something that was never added.
    const std::string where = same_group(p) + " AND NOT " + queued(p);
    // A group that reaches zero rows is deleted, which also discards any rounding residue left in
    // its floating sum.
    return std::string("UPDATE OR IGNORE ") + CFDI_TOTALS + " SET n = n - 1, cents = cents - " + cents_of(p) +
           ", converted = converted - " + converted_of(p) + " WHERE " + where + "; DELETE FROM " + CFDI_TOTALS +
           " WHERE " + same_group(p) + " AND n <= 0; ";
}

// A row edited several times before the commit stays queued once, and the flush then reads its
// latest values.
std::string enqueue(const std::string& p) {
    return std::string("INSERT OR IGNORE INTO ") + CFDI_TOTALS_QUEUE + " (cfdi_id) VALUES (" + p + "id); ";
}

bool exists(UnitOfWork& uow, const char* type, const char* name) {
    return uow
        .scalar_int("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?",
                    {QString::fromLatin1(type), QString::fromLatin1(name)})
        .has_value();
}

}  // namespace

// The key columns come first, then n, cents and converted, the order in which create_cfdi_totals()
// inserts them.
std::string cfdi_totals_from_rows_sql() {
    return "SELECT " + joined(key_of("")) + ", COUNT(*), SUM(" + cents_of("") + "), SUM(" + converted_of("") +
           ") FROM cfdi GROUP BY " + joined(key_of(""));
}

// Queued rows appear as groups of one, so the same key can occur several times. Readers must sum
// n, cents and converted rather than count rows or expect a single row per group.
const std::string& cfdi_totals_groups() {
    static const std::string sql = std::string("(SELECT ") + key_list() + ", n, cents, converted FROM " + CFDI_TOTALS +
                                   " UNION ALL SELECT " + joined(key_of("cfdi.")) + ", 1, " + cents_of("cfdi.") + ", " +
                                   converted_of("cfdi.") + " FROM cfdi WHERE cfdi.id IN (SELECT cfdi_id FROM " +
                                   CFDI_TOTALS_QUEUE + "))";
    return sql;
}

const std::string& cfdi_totals_waiting_sql() {
    static const std::string sql = std::string("SELECT EXISTS (SELECT 1 FROM ") + CFDI_TOTALS_QUEUE + ")";
    return sql;
}

// Groups the waiting rows first, then inserts each group or adds it to the stored one: three
// queued rows joining a group with n = 10 leave n = 13.
const std::string& cfdi_totals_flush_insert_sql() {
    static const std::string sql = std::string("INSERT INTO ") + CFDI_TOTALS + " (" + key_list() +
                                   ", n, cents, converted) SELECT " + joined(key_of("")) + ", COUNT(*), SUM(" +
                                   cents_of("") + "), SUM(" + converted_of("") +
                                   ") FROM cfdi WHERE id IN (SELECT cfdi_id FROM " + CFDI_TOTALS_QUEUE + ") GROUP BY " +
                                   joined(key_of("")) + " ON CONFLICT (" + key_list() +
                                   ") DO UPDATE SET n = n + excluded.n, cents = cents + excluded.cents, converted = "
                                   "converted + excluded.converted";
    return sql;
}

const std::string& cfdi_totals_flush_clear_sql() {
    static const std::string sql = std::string("DELETE FROM ") + CFDI_TOTALS_QUEUE;
    return sql;
}

// All five objects must be present for the kept sums to be accepted. If even one trigger is
// missing, changes may have gone uncounted, so everything is rebuilt.
void create_cfdi_totals(UnitOfWork& uow) {
    if (exists(uow, "table", CFDI_TOTALS) && exists(uow, "table", CFDI_TOTALS_QUEUE) &&
        exists(uow, "trigger", "cfdi_totals_insert") && exists(uow, "trigger", "cfdi_totals_delete") &&
        exists(uow, "trigger", "cfdi_totals_update")) {
        return;
    }
    uow.begin();
    // Anything left of an earlier, partial form is computed again from the rows.
    for (const char* t : {"cfdi_totals_insert", "cfdi_totals_delete", "cfdi_totals_update"}) {
        uow.exec(std::string("DROP TRIGGER IF EXISTS ") + t);
    }
    uow.exec(std::string("DROP TABLE IF EXISTS ") + CFDI_TOTALS);
    uow.exec(std::string("DROP TABLE IF EXISTS ") + CFDI_TOTALS_QUEUE);
    uow.exec(std::string("CREATE TABLE ") + CFDI_TOTALS +
             " (rfc_owner TEXT NOT NULL, day TEXT NOT NULL, ym TEXT NOT NULL, tipo TEXT NOT NULL, "
             "cancelled INTEGER NOT NULL, emitted INTEGER NOT NULL, received INTEGER NOT NULL, "
             "issuer INTEGER NOT NULL, receiver INTEGER NOT NULL, n INTEGER NOT NULL, cents INTEGER NOT NULL, "
             "converted REAL NOT NULL, PRIMARY KEY (" +
             key_list() + ")) WITHOUT ROWID");
    uow.exec(std::string("CREATE TABLE ") + CFDI_TOTALS_QUEUE + " (cfdi_id INTEGER PRIMARY KEY)");
    // The queue is new and empty at this point, so every existing row counts as already added,
    // which is what remove_row() assumes for rows that are not queued.
    uow.exec(std::string("INSERT INTO ") + CFDI_TOTALS + " (" + key_list() + ", n, cents, converted) " +
             cfdi_totals_from_rows_sql());
    uow.exec("CREATE TRIGGER cfdi_totals_insert AFTER INSERT ON cfdi BEGIN " + enqueue("new.") + "END");
    // The queue entry is deleted last because remove_row() looks it up to decide whether the row
    // was ever counted.
    uow.exec("CREATE TRIGGER cfdi_totals_delete AFTER DELETE ON cfdi BEGIN " + remove_row("old.") + "DELETE FROM " +
             CFDI_TOTALS_QUEUE + " WHERE cfdi_id = old.id; END");
    // A store move or a SAT status row leaves these columns alone and does not fire it.
    uow.exec(
        "CREATE TRIGGER cfdi_totals_update AFTER UPDATE OF rfc_owner, fecha, tipo, estado, rfc_emisor, "
        "rfc_receptor, total, moneda, tipo_cambio ON cfdi BEGIN " +
        remove_row("old.") + enqueue("new.") + "END");
    uow.commit();
}

}  // namespace quillan
