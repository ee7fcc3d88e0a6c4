#include "core/db.h"

#include <sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <cstring>

#include "core/cfdi_search.h"
#include "core/cfdi_totals.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/wal_vfs.h"
#include "platform/system_errors.h"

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

namespace {

QString database_name(const QString& path) {
    return path.isEmpty() ? QStringLiteral("la base de datos") : QStringLiteral("la base de datos ") + path;
}

QString restore_advice() {
    return QStringLiteral(
        "No se modificó el archivo. Restaure un respaldo de la base de datos o consulte a soporte; "
        "los XML del almacén siguen en su lugar.");
}

bool disk_is_full(int extended, int system_errno) {
    const int primary = extended & 0xff;
    return primary == SQLITE_FULL || (primary == SQLITE_IOERR && platform::is_disk_full_code(system_errno));
}

// The Spanish text for failures of the file or the disk; empty for the others (constraints, SQL, locks).
QString file_failure_text(int extended, const QString& path, int system_errno) {
    const QString name = database_name(path);
    const int primary = extended & 0xff;
    if (disk_is_full(extended, system_errno)) {
        return QStringLiteral(
                   "No hay espacio en disco para escribir en %1. Libere espacio y vuelva a intentarlo; "
                   "lo que esta operación no terminó no quedó guardado.")
            .arg(name);
    }
    switch (primary) {
        case SQLITE_CORRUPT:
            return QStringLiteral("L") + name.mid(1) + QStringLiteral(" está dañada y no se puede usar. ") +
                   restore_advice();
        case SQLITE_NOTADB:
            return QStringLiteral(
                       "El archivo %1 no es una base de datos de CFDI Quillan PRO (está dañado o es otro "
                       "archivo). ")
                       .arg(path.isEmpty() ? QStringLiteral("de la base de datos") : path) +
                   restore_advice();
        case SQLITE_IOERR:
            return QStringLiteral(
                       "Error del disco al leer o escribir %1 (código %2%3). Revise el disco y vuelva a "
                       "intentarlo.")
                .arg(name)
                .arg(extended)
                .arg(system_errno != 0 ? QStringLiteral(": ") + platform::system_error_text(system_errno) : QString());
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_READONLY:
            return QStringLiteral(
                       "No se pudo abrir para escritura %1. Verifique que la carpeta exista y que su usuario "
                       "pueda "
                       "leer y escribir en ella.")
                .arg(name);
        default: return {};
    }
}

}  // namespace

void raise_database_error(const SQLite::Exception& e, const QString& path, int system_errno) {
    QString message = QString::fromUtf8(e.what());
    const int extended = e.getExtendedErrorCode() > 0 ? e.getExtendedErrorCode() : e.getErrorCode();
    if ((extended & 0xff) == SQLITE_CONSTRAINT) {
        throw IntegrityError(message);
    }
    if (QString text = file_failure_text(extended, path, system_errno); !text.isEmpty()) {
        // A full disk has its own kind: an import stops at the first one instead of failing every file after.
        if (disk_is_full(extended, system_errno)) throw DatabaseFullError(text);
        throw DatabaseError(text);
    }
    throw DatabaseError(message);
}

void raise_database_error(const SQLite::Exception& e) { raise_database_error(e, QString(), 0); }

void raise_database_error(const SQLite::Exception& e, sqlite3* connection) {
    if (connection == nullptr) raise_database_error(e);
    const char* file = sqlite3_db_filename(connection, "main");
    raise_database_error(e, file != nullptr ? QString::fromUtf8(file) : QString(), sqlite3_system_errno(connection));
}

void check_database_file(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return;
    if (!info.isFile()) {
        throw DatabaseError(QStringLiteral("La base de datos %1 no es un archivo. ").arg(path) + restore_advice());
    }
    if (info.size() == 0) {
        throw DatabaseError(
            QStringLiteral("La base de datos %1 está vacía (0 bytes) y no se reemplazará: los CFDI archivados dependen "
                           "de ella. Restaure un respaldo de la base de datos; si es una instalación nueva que aún no "
                           "tiene datos, elimine ese archivo para empezar de cero.")
                .arg(path));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw DatabaseError(QStringLiteral("No se puede leer la base de datos %1 (%2) y no se reemplazará. Verifique "
                                           "que su usuario pueda leerla y escribirla, o restaure un respaldo.")
                                .arg(path, file.errorString()));
    }
    static const QByteArray header("SQLite format 3\0", 16);
    if (file.read(header.size()) != header) {
        throw DatabaseError(
            QStringLiteral("El archivo %1 no es una base de datos de CFDI Quillan PRO (está dañado o es "
                           "otro archivo). ")
                .arg(path) +
            restore_advice());
    }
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
        // When the WAL starts again from its beginning, a file grown past this is cut back to it; otherwise
        // it would keep the size of the longest import on disk for good.
        db_->exec("PRAGMA journal_size_limit=16777216");
        // The text search index reads its own settings the first time a connection uses it. Done here, on
        // its own: inside a write transaction that read would come before the write lock, and SQLite refuses
        // such a transaction at once ("database is locked", no wait) when another writer commits first.
        // An archive not yet initialised has no index; init_db creates it on this connection.
        try {
            db_->exec("SELECT 1 FROM cfdi_fts WHERE rowid = 0");
        } catch (const SQLite::Exception&) {
        }
    } catch (const SQLite::Exception& e) {
        if (db_) raise_database_error(e, db_->getHandle());
        raise_database_error(e, path_, 0);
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

void run_and_reset(SQLite::Statement& stmt, sqlite3* connection) {
    try {
        stmt.exec();
        stmt.reset();
    } catch (const SQLite::Exception& e) {
        try {
            stmt.reset();
        } catch (const SQLite::Exception&) {
        }
        raise_database_error(e, connection);
    }
}

// BEGIN and COMMIT run once per file in an import: prepared once for the life of the connection.
void UnitOfWork::run_cached(const char* sql) { run_and_reset(cached(sql), db_->getHandle()); }

void UnitOfWork::begin() {
    if (!in_transaction()) run_cached("BEGIN");
}

void UnitOfWork::commit() {
    if (!in_transaction()) return;
    static const DerivedQueue search{CFDI_SEARCH_QUEUE, cfdi_search_waiting_sql(), cfdi_search_flush_insert_sql(),
                                     cfdi_search_flush_clear_sql()};
    static const DerivedQueue totals{CFDI_TOTALS_QUEUE, cfdi_totals_waiting_sql(), cfdi_totals_flush_insert_sql(),
                                     cfdi_totals_flush_clear_sql()};
    flush_queue(search, has_search_queue_);
    flush_queue(totals, has_totals_queue_);
    run_cached("COMMIT");
}

// Moves the rows a queue table holds into the table it feeds, in one statement, before the commit. The
// queue is looked up until found: the archive's first start creates it on a connection opened before.
void UnitOfWork::flush_queue(const DerivedQueue& queue, bool& known) {
    auto queue_exists = [&] {
        return scalar_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                          {QString::fromLatin1(queue.table)})
            .has_value();
    };
    if (!known && !(known = queue_exists())) return;
    try {
        // Most commits queue nothing (status checks, settings): one lookup in the queue's index, and done.
        SQLite::Statement& waiting = cached(queue.waiting_sql.c_str());
        bool any = false;
        try {
            any = waiting.executeStep() && waiting.getColumn(0).getInt() != 0;
            waiting.reset();
        } catch (const SQLite::Exception& e) {
            waiting.reset();
            raise_database_error(e, db_->getHandle());
        }
        if (!any) return;
        run_cached(queue.insert_sql.c_str());
        run_cached(queue.clear_sql.c_str());
    } catch (const std::exception&) {
        if (queue_exists()) throw;
        known = false;  // dropped on this connection since: nothing to move
    }
}

void UnitOfWork::rollback() {
    if (in_transaction()) {
        try {
            db_->exec("ROLLBACK");
        } catch (const SQLite::Exception& e) {
            raise_database_error(e, db_->getHandle());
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
        raise_database_error(e, db_->getHandle());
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
        raise_database_error(e, db_->getHandle());
    }
}

std::optional<QString> UnitOfWork::scalar_text(const std::string& sql, std::initializer_list<SqlValue> values) {
    auto stmt = query(sql, values);
    try {
        if (stmt->executeStep()) {
            return col_text(*stmt, 0);
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e, db_->getHandle());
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
        raise_database_error(e, db_->getHandle());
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
        raise_database_error(e, db_->getHandle());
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
