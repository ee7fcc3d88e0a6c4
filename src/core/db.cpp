#include "core/db.h"

#include <sqlite3.h>

#include "core/config.h"
#include "core/errors.h"
#include "core/wal_vfs.h"

namespace quillan {

namespace {

void bind_one(SQLite::Statement& stmt, int index, const SqlValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                stmt.bind(index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                stmt.bind(index, static_cast<int64_t>(v));
            } else if constexpr (std::is_same_v<T, int>) {
                stmt.bind(index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                stmt.bind(index, v);
            } else if constexpr (std::is_same_v<T, QString>) {
                stmt.bind(index, v.toStdString());
            } else if constexpr (std::is_same_v<T, QByteArray>) {
                stmt.bind(index, v.constData(), static_cast<int>(v.size()));
            } else if constexpr (std::is_same_v<T, Decimal>) {
                stmt.bind(index, v.to_text().toStdString());
            }
        },
        value);
}

template <typename Range>
void bind_range(SQLite::Statement& stmt, const Range& values) {
    int i = 1;
    for (const auto& v : values) {
        bind_one(stmt, i++, v);
    }
}

}  // namespace

void bind_all(SQLite::Statement& stmt, std::initializer_list<SqlValue> values) { bind_range(stmt, values); }
void bind_all(SQLite::Statement& stmt, const std::vector<SqlValue>& values) { bind_range(stmt, values); }

QString col_text(const SQLite::Statement& stmt, int index) {
    auto col = stmt.getColumn(index);
    if (col.isNull()) {
        return {};
    }
    return QString::fromUtf8(col.getText(), col.getBytes());
}

std::int64_t col_int(const SQLite::Statement& stmt, int index) { return stmt.getColumn(index).getInt64(); }

Decimal col_decimal(const SQLite::Statement& stmt, int index, int scale) {
    return Decimal::parse_or_zero(col_text(stmt, index)).rounded(scale);
}

void raise_database_error(const SQLite::Exception& e) {
    QString message = QString::fromUtf8(e.what());
    if ((e.getErrorCode() & 0xff) == SQLITE_CONSTRAINT) {
        throw IntegrityError(message);
    }
    if ((e.getErrorCode() & 0xff) == SQLITE_FULL) {
        throw DatabaseFullError(
            QStringLiteral("No hay espacio en disco para la base de datos (%1).").arg(message));
    }
    throw DatabaseError(message);
}

UnitOfWork::UnitOfWork(const QString& db_path) : path_(db_path.isEmpty() ? config::db_path() : db_path) {
    try {
        const char* vfs = wal_batching_vfs();
        db_ = std::make_unique<SQLite::Database>(path_.toStdString(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                                                 30000, vfs ? std::string(vfs) : std::string());
        db_->exec("PRAGMA journal_mode=WAL");
        db_->exec("PRAGMA synchronous=NORMAL");
        db_->exec("PRAGMA busy_timeout=30000");
        db_->exec("PRAGMA foreign_keys=OFF");
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
}

UnitOfWork::~UnitOfWork() {
    if (db_ && in_transaction()) {
        try {
            db_->exec("ROLLBACK");
        } catch (...) {
        }
    }
}

bool UnitOfWork::in_transaction() const { return sqlite3_get_autocommit(db_->getHandle()) == 0; }

void run_and_reset(SQLite::Statement& stmt) {
    try {
        stmt.exec();
        stmt.reset();
    } catch (const SQLite::Exception& e) {
        try {
            stmt.reset();
        } catch (const SQLite::Exception&) {
        }
        raise_database_error(e);
    }
}

// BEGIN and COMMIT run once per file in an import: prepared once for the life of the connection.
void UnitOfWork::run_cached(const char* sql) { run_and_reset(cached(sql)); }

void UnitOfWork::begin() {
    if (!in_transaction()) run_cached("BEGIN");
}

void UnitOfWork::commit() {
    if (in_transaction()) run_cached("COMMIT");
}

void UnitOfWork::rollback() {
    if (in_transaction()) {
        try {
            db_->exec("ROLLBACK");
        } catch (const SQLite::Exception& e) {
            raise_database_error(e);
        }
    }
}

int UnitOfWork::exec(const std::string& sql, std::initializer_list<SqlValue> values) {
    return exec(sql, std::vector<SqlValue>(values));
}

int UnitOfWork::exec(const std::string& sql, const std::vector<SqlValue>& values) {
    begin();
    try {
        SQLite::Statement stmt(*db_, sql);
        bind_all(stmt, values);
        return stmt.exec();
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
}

std::unique_ptr<SQLite::Statement> UnitOfWork::query(const std::string& sql, std::initializer_list<SqlValue> values) {
    return query(sql, std::vector<SqlValue>(values));
}

std::unique_ptr<SQLite::Statement> UnitOfWork::query(const std::string& sql, const std::vector<SqlValue>& values) {
    try {
        auto stmt = std::make_unique<SQLite::Statement>(*db_, sql);
        bind_all(*stmt, values);
        return stmt;
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
}

std::optional<QString> UnitOfWork::scalar_text(const std::string& sql, std::initializer_list<SqlValue> values) {
    auto stmt = query(sql, values);
    try {
        if (stmt->executeStep()) {
            return col_text(*stmt, 0);
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    return std::nullopt;
}

std::optional<std::int64_t> UnitOfWork::scalar_int(const std::string& sql, std::initializer_list<SqlValue> values) {
    auto stmt = query(sql, values);
    try {
        if (stmt->executeStep() && !stmt->getColumn(0).isNull()) {
            return col_int(*stmt, 0);
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    return std::nullopt;
}

std::int64_t UnitOfWork::last_insert_id() const { return db_->getLastInsertRowid(); }

SQLite::Statement& UnitOfWork::cached(const std::string& sql) {
    try {
        auto& slot = cached_[sql];
        if (!slot) {
            slot = std::make_unique<SQLite::Statement>(*db_, sql);
        } else {
            slot->reset();
            slot->clearBindings();
        }
        return *slot;
    } catch (const SQLite::Exception& e) {
        cached_by_address_.clear();  // it may point at the statement dropped here
        cached_.erase(sql);
        raise_database_error(e);
    }
}

SQLite::Statement& UnitOfWork::cached(const char* sql) {
    // A statement run once per imported file is looked up by the address of its text, checked against the
    // text itself, instead of copying and hashing a few hundred characters each time.
    if (auto it = cached_by_address_.find(sql); it != cached_by_address_.end() && it->second->getQuery() == sql) {
        try {
            it->second->reset();
            it->second->clearBindings();
            return *it->second;
        } catch (const SQLite::Exception&) {
            cached_by_address_.clear();  // the slow path below reports the error and drops the statement
        }
    }
    SQLite::Statement& stmt = cached(std::string(sql));
    cached_by_address_[sql] = &stmt;
    return stmt;
}

}  // namespace quillan
