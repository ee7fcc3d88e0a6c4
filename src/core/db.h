#pragma once
// SQLite access: one UnitOfWork per thread, explicit transactions, never an automatic commit.
#include <SQLiteCpp/SQLiteCpp.h>
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/decimal.h"

struct sqlite3;

namespace quillan {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, int, double, QString, QByteArray, Decimal>;

// Binds values to the statement's parameters 1..n. Decimals go in as exact text.
void bind_all(SQLite::Statement& stmt, std::initializer_list<SqlValue> values);
void bind_all(SQLite::Statement& stmt, const std::vector<SqlValue>& values);

// Runs a cached writing statement once and resets it, whatever happens (so that no read stays open).
// Constraint violations raise IntegrityError, other failures DatabaseError (naming the file when the
// statement's connection is given).
void run_and_reset(SQLite::Statement& stmt, sqlite3* connection = nullptr);

// Column readers.
[[nodiscard]] QString col_text(const SQLite::Statement& stmt, int index);
[[nodiscard]] std::int64_t col_int(const SQLite::Statement& stmt, int index);
// A decimal column read back and rounded to its scale.
[[nodiscard]] Decimal col_decimal(const SQLite::Statement& stmt, int index, int scale = 2);

class UnitOfWork {
public:
    // Opens a connection on db_path (default: the program's database) with the required pragmas.
    explicit UnitOfWork(const QString& db_path = QString());
    ~UnitOfWork();  // rolls back an open transaction
    UnitOfWork(const UnitOfWork&) = delete;
    UnitOfWork& operator=(const UnitOfWork&) = delete;

    void begin();  // no-op when a transaction is already open
    void commit();
    void rollback();
    [[nodiscard]] bool in_transaction() const;

    // Runs a writing statement inside the current transaction (starting one when none is open).
    // Constraint violations raise IntegrityError, other failures DatabaseError.
    int exec(const std::string& sql, std::initializer_list<SqlValue> values = {});
    int exec(const std::string& sql, const std::vector<SqlValue>& values);
    // A prepared read with bound values; step it with executeStep().
    [[nodiscard]] std::unique_ptr<SQLite::Statement> query(const std::string& sql,
                                                           std::initializer_list<SqlValue> values = {});
    [[nodiscard]] std::unique_ptr<SQLite::Statement> query(const std::string& sql, const std::vector<SqlValue>& values);
    // The first column of the first row, if any.
    [[nodiscard]] std::optional<QString> scalar_text(const std::string& sql,
                                                     std::initializer_list<SqlValue> values = {});
    [[nodiscard]] std::optional<std::int64_t> scalar_int(const std::string& sql,
                                                         std::initializer_list<SqlValue> values = {});
    [[nodiscard]] std::int64_t last_insert_id() const;

    // A prepared statement kept for the life of this unit of work, handed out reset with its bindings
    // cleared: for statements run once per file in long imports, where preparing each time would cost
    // more than running. Reset it after use so that no read stays open.
    [[nodiscard]] SQLite::Statement& cached(const std::string& sql);
    [[nodiscard]] SQLite::Statement& cached(const char* sql);

    [[nodiscard]] SQLite::Database& connection() { return *db_; }
    [[nodiscard]] const QString& path() const { return path_; }

private:
    void run_cached(const char* sql);
    // A queue of row ids that triggers fill and the commit moves into a derived table (text index, totals).
    struct DerivedQueue {
        const char* table;
        std::string waiting_sql;
        std::string insert_sql;
        std::string clear_sql;
    };
    void flush_queue(const DerivedQueue& queue, bool& known);
    bool has_search_queue_ = false;
    bool has_totals_queue_ = false;

    QString path_;
    std::unique_ptr<SQLite::Database> db_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> cached_;  // dies before db_
    std::unordered_map<const char*, SQLite::Statement*> cached_by_address_;       // into cached_
};

// For a long run of small commits on `writer` (an import: one commit per file): the WAL is checkpointed by
// a thread of its own, with its own connection, instead of inside the writer's commits, where each
// checkpoint would stop the import while the WAL and the database file are written to disk. Every few
// thousand frames, once the thread has caught up, the WAL is restarted so that it stays bounded; should
// the thread fall behind, the writer checkpoints itself past a hard limit. Destroying it stops the thread
// and gives the writer back SQLite's own automatic checkpoints.
class BackgroundCheckpoint {
public:
    explicit BackgroundCheckpoint(UnitOfWork& writer);
    ~BackgroundCheckpoint();
    BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
    BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Maps an SQLite exception to the program's error kinds and throws it. Failures that mean the file or the
// disk (damaged, not a database, no space, cannot be opened, read or written) get a Spanish text that says
// what to do; given the connection, it names the file and tells a full disk from other write failures.
[[noreturn]] void raise_database_error(const SQLite::Exception& e);
[[noreturn]] void raise_database_error(const SQLite::Exception& e, sqlite3* connection);
[[noreturn]] void raise_database_error(const SQLite::Exception& e, const QString& path, int system_errno);

// Refuses, before anything opens it, a database file that exists but cannot be one this program wrote:
// empty, unreadable, or without SQLite's header. SQLite would otherwise turn an empty file into a fresh
// database and the archive would look empty while its XML files stay in the store. Raises DatabaseError
// with a Spanish text that names the file; a missing file is fine (a first start creates it).
void check_database_file(const QString& path);

// Creates the missing tables, their indexes and the composite indexes.
void init_db(UnitOfWork& uow);
// Names of the fifteen tables, in schema order.
[[nodiscard]] const std::vector<QString>& table_names();

}  // namespace quillan
