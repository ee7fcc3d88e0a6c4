/*
 * Keeps the retention requests made to the SAT in a table that is created on demand. Each lookup
 * or write first makes sure the table exists, then works through the caller's unit of work. A
 * request is recorded once, its state is updated as verifications come in, and it is found again
 * by its criteria or by its SAT identifier. The writing functions commit on success, and on
 * failure roll back and rethrow.
 */
#include "retentions/retention_requests.h"

#include "core/clock.h"
#include "core/db.h"

namespace quillan::retentions {

namespace {

// Shared by the SELECTs below; read_row reads by position, so a column added or moved here must be
// changed there too.
const char* const COLUMNS =
    "id, rfc, direction, date_from, date_to, request_type, sat_request_id, state, sat_message, created_at, "
    "updated_at, downloaded_at";

RetentionRequest read_row(const SQLite::Statement& q) {
    RetentionRequest r;
    r.id = col_int(q, 0);
    r.rfc = col_text(q, 1);
    r.direction = col_text(q, 2);
    r.date_from = col_text(q, 3);
    r.date_to = col_text(q, 4);
    r.request_type = col_text(q, 5);
    r.sat_request_id = col_text(q, 6);
    r.state = static_cast<int>(col_int(q, 7));
    r.sat_message = col_text(q, 8);
    r.created_at = col_text(q, 9);
    r.updated_at = col_text(q, 10);
    r.downloaded_at = col_text(q, 11);
    return r;
}

}  // namespace

// When the table is missing, this commits the unit of work, or rolls it back on failure, together
// with whatever the caller had pending. Even the lookups can do so on first use. Once the table
// exists, the check is a plain read and no transaction is ended.
void ensure_retention_requests_table(UnitOfWork& db) {
    if (db.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'retention_requests'")
            .value_or(0) > 0) {
        return;
    }
    // IF NOT EXISTS covers another connection creating the table between the check above and this
    // statement. The UNIQUE constraint on (rfc, sat_request_id) is also what the upsert in
    // record_request relies on.
    try {
        db.exec(
            "CREATE TABLE IF NOT EXISTS retention_requests (id INTEGER PRIMARY KEY, rfc VARCHAR(13) NOT "
            "NULL, "
            "direction VARCHAR(20) NOT NULL, date_from VARCHAR(30) NOT NULL, date_to VARCHAR(30) NOT NULL, "
            "request_type VARCHAR(20) NOT NULL, sat_request_id VARCHAR(120) NOT NULL, state INTEGER NOT "
            "NULL, "
            "sat_message TEXT NOT NULL, created_at TIMESTAMP_TEXT NOT NULL, updated_at TIMESTAMP_TEXT NOT "
            "NULL, "
            "downloaded_at TIMESTAMP_TEXT NOT NULL, "
            "CONSTRAINT uq_retention_requests_rfc_id UNIQUE (rfc, sat_request_id))");
        // Its columns are the five equality criteria of find_open_request.
        db.exec(
            "CREATE INDEX IF NOT EXISTS ix_retention_requests_criteria ON retention_requests "
            "(rfc, direction, date_from, date_to, request_type)");
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

std::optional<RetentionRequest> find_open_request(UnitOfWork& db, const QString& rfc, const QString& direction,
                                                  const QString& date_from, const QString& date_to,
                                                  const QString& request_type) {
    ensure_retention_requests_table(db);
    // Criteria are compared as exact text, so dates must be passed in the same format they were
    // recorded in. A request not yet verified, with state 0, passes the state filter; if several
    // match, the highest id wins.
    auto q = db.query(std::string("SELECT ") + COLUMNS +
                          " FROM retention_requests WHERE rfc = ? AND direction = ? AND date_from = ? AND date_to = ? "
                          "AND request_type = ? AND state NOT IN (4, 5, 6) ORDER BY id DESC LIMIT 1",
                      {rfc, direction, date_from, date_to, request_type});
    if (!q->executeStep()) return std::nullopt;
    return read_row(*q);
}

std::optional<RetentionRequest> find_request(UnitOfWork& db, const QString& rfc, const QString& sat_request_id) {
    ensure_retention_requests_table(db);
    auto q =
        db.query(std::string("SELECT ") + COLUMNS + " FROM retention_requests WHERE rfc = ? AND sat_request_id = ?",
                 {rfc, sat_request_id});
    if (!q->executeStep()) return std::nullopt;
    return read_row(*q);
}

std::vector<RetentionRequest> list_requests(UnitOfWork& db, const QString& rfc) {
    ensure_retention_requests_table(db);
    std::vector<RetentionRequest> rows;
    auto q =
        db.query(std::string("SELECT ") + COLUMNS + " FROM retention_requests WHERE rfc = ? ORDER BY id DESC", {rfc});
    while (q->executeStep()) rows.push_back(read_row(*q));
    return rows;
}

RetentionRequest record_request(UnitOfWork& db, const RetentionRequest& request) {
    ensure_retention_requests_table(db);
    RetentionRequest row = request;
    // Both times start equal. If the identifier is already stored for this RFC, the upsert changes
    // updated_at alone: the stored state, message, criteria and creation time stay. A new row
    // starts with an empty downloaded_at, whatever the caller passed.
    row.created_at = row.updated_at = db_timestamp_now();
    try {
        // The SAT hands out an id once; should it come back (a request made again elsewhere), the row is
        // reused.
        db.exec(
            "INSERT INTO retention_requests (rfc, direction, date_from, date_to, request_type, "
            "sat_request_id, "
            "state, sat_message, created_at, updated_at, downloaded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, '') "
            "ON CONFLICT (rfc, sat_request_id) DO UPDATE SET updated_at = excluded.updated_at",
            {row.rfc, row.direction, row.date_from, row.date_to, row.request_type, row.sat_request_id, row.state,
             row.sat_message, row.created_at, row.updated_at});
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    // Read back so that the caller gets the row's real id and, for a reused row, its stored values
    // rather than those passed in.
    return find_request(db, row.rfc, row.sat_request_id).value_or(row);
}

void record_state(UnitOfWork& db, const QString& rfc, const QString& sat_request_id, int state,
                  const QString& sat_message, bool downloaded) {
    ensure_retention_requests_table(db);
    const QString now = db_timestamp_now();
    try {
        // Without `downloaded`, the earlier download time is kept, so verifying a request again
        // does not erase it. An unknown identifier matches no row, and the commit then changes
        // nothing.
        db.exec(
            "UPDATE retention_requests SET state = ?, sat_message = ?, updated_at = ?, "
            "downloaded_at = CASE WHEN ? THEN ? ELSE downloaded_at END WHERE rfc = ? AND sat_request_id = ?",
            {state, sat_message, now, downloaded ? 1 : 0, now, rfc, sat_request_id});
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

}  // namespace quillan::retentions
