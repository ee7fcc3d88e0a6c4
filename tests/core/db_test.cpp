/*
 * Checks the database layer on real files: the schema init_db creates, the connection settings,
 * constraints, transactions, the full-disk error and how amounts and timestamps are stored.
 * init_db keeps what it creates without a later commit, while rows written through exec last only
 * once commit is called. A rollback, or closing the unit of work, drops them.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>
#include <set>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

// Lists the schema's own tables or indexes. The sqlite_ filter drops the names SQLite reserves for
// itself, such as the automatic indexes behind UNIQUE constraints.
std::set<QString> names_of(UnitOfWork& uow, const char* type) {
    std::set<QString> names;
    // The text search's index and the tables SQLite keeps for it, and the kept totals, are derived from the
    // archive's own tables.
    auto stmt = uow.query(
        "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' AND "
        "name NOT LIKE 'cfdi_fts%' AND name NOT IN ('cfdi_day_totals', 'cfdi_totals_pending')",
        {QString::fromLatin1(type)});
    while (stmt->executeStep()) names.insert(col_text(*stmt, 0));
    return names;
}

// The environment member is constructed before SetUp runs, so the folders are created inside it.
// The tests open their own units of work, because some need the database before init_db or want to
// close and reopen it.
class DbTest : public ::testing::Test {
protected:
    void SetUp() override { config::ensure_folders(); }
    test::TempEnv env;
};

TEST_F(DbTest, EmptyFolderGetsEveryTableIndexAndConstraint) {
    UnitOfWork uow;
    init_db(uow);
    std::set<QString> tables = names_of(uow, "table");
    // The count is what notices an extra table; the loop only notices a missing one.
    EXPECT_EQ(tables.size(), 15u);
    for (const QString& t : table_names()) EXPECT_TRUE(tables.count(t)) << t.toStdString();

    std::set<QString> indexes = names_of(uow, "index");
    // Only presence is checked, so a new index passes without being listed here.
    for (const char* ix : {"ix_users_username",
                           "ix_rfc_accounts_rfc",
                           "ix_sat_hidden_requests_request_id",
                           "ix_cfdi_rfc_owner",
                           "ix_cfdi_uuid",
                           "ix_cfdi_rfc_emisor",
                           "ix_cfdi_rfc_receptor",
                           "ix_cfdi_concepts_cfdi_id",
                           "ix_payment_details_cfdi_id",
                           "ix_payment_details_uuid_relacionado",
                           "ix_cfdi_relations_cfdi_id",
                           "ix_cfdi_relations_related_uuid",
                           "ix_cfdi_sat_status_cfdi_id",
                           "ix_cfdi_sat_status_rfc_owner",
                           "ix_cfdi_sat_status_uuid",
                           "ix_cfdi_sat_status_events_cfdi_id",
                           "ix_cfdi_sat_status_events_uuid",
                           "ix_cfdi_sat_status_events_created_at",
                           "ix_retention_documents_rfc_owner",
                           "ix_retention_documents_uuid",
                           "ix_retention_documents_rfc_emisor",
                           "ix_retention_documents_rfc_receptor",
                           "ix_cfdi_owner_fecha",
                           "ix_cfdi_owner_month",
                           "ix_cfdi_owner_tipo",
                           "ix_cfdi_sat_status_owner",
                           "ix_download_requests_rfc",
                           "ix_sat_metadata_owner_fecha",
                           "ix_sat_metadata_request",
                           "ix_sat_metadata_unlinked"}) {
        EXPECT_TRUE(indexes.count(QString::fromLatin1(ix))) << ix;
    }
    // Unique per-column indexes are unique.
    EXPECT_EQ(uow.scalar_text("SELECT sql FROM sqlite_master WHERE name = 'ix_users_username'")->left(13),
              QStringLiteral("CREATE UNIQUE"));
    EXPECT_EQ(uow.scalar_text("SELECT sql FROM sqlite_master WHERE name = 'ix_cfdi_uuid'")->left(13),
              QStringLiteral("CREATE INDEX "));

    // Column order and NOT NULL: only the five nullable columns accept NULL (the last two, the request a metadata
    // row came from and the archived CFDI it is linked to).
    std::vector<QString> cfdi_columns;
    int nullable = 0;
    for (const QString& t : table_names()) {
        auto stmt = uow.query("SELECT name, \"notnull\", pk FROM pragma_table_info(?)", {t});
        while (stmt->executeStep()) {
            if (t == QStringLiteral("cfdi")) cfdi_columns.push_back(col_text(*stmt, 0));
            // Primary keys are left out: SQLite can report notnull 0 for an INTEGER PRIMARY KEY,
            // whose value is never null.
            if (col_int(*stmt, 1) == 0 && col_int(*stmt, 2) == 0) ++nullable;
        }
    }
    EXPECT_EQ(nullable, 5);
    // Fatal, so that the element accesses below stay in range.
    ASSERT_EQ(cfdi_columns.size(), 34u);
    EXPECT_EQ(cfdi_columns.front(), QStringLiteral("id"));
    EXPECT_EQ(cfdi_columns[1], QStringLiteral("rfc_owner"));
    EXPECT_EQ(cfdi_columns.back(), QStringLiteral("imported_at"));
}

TEST_F(DbTest, ConnectionPragmas) {
    UnitOfWork uow;
    EXPECT_EQ(uow.scalar_text("PRAGMA journal_mode"), QStringLiteral("wal"));
    // 1 is NORMAL, and the busy timeout that follows is in milliseconds, so 30 seconds.
    EXPECT_EQ(uow.scalar_int("PRAGMA synchronous"), 1);
    EXPECT_EQ(uow.scalar_int("PRAGMA busy_timeout"), 30000);
    // Foreign keys are not enforced; the constraint test relies on this when it inserts an orphan
    // concept.
    EXPECT_EQ(uow.scalar_int("PRAGMA foreign_keys"), 0);
}

TEST_F(DbTest, ExistingDatabaseGainsOnlyWhatIsMissing) {
    {
        UnitOfWork uow;
        // An older table with a column of its own must be left exactly as it is.
        uow.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT, legacy TEXT)");
        uow.exec("INSERT INTO users (username, legacy) VALUES ('x', 'kept')");
        uow.commit();
        // Runs over a database where users already exists. The block then closes the connection,
        // so the checks below read what reached the file.
        init_db(uow);
    }
    UnitOfWork uow;
    EXPECT_EQ(uow.scalar_text("SELECT legacy FROM users"), QStringLiteral("kept"));
    // The existing users table does not even gain its index, while an index on a table created now
    // is there.
    EXPECT_FALSE(uow.scalar_int("SELECT 1 FROM sqlite_master WHERE name = 'ix_users_username'").has_value());
    EXPECT_TRUE(uow.scalar_int("SELECT 1 FROM sqlite_master WHERE name = 'ix_cfdi_owner_fecha'").has_value());
    // Running again changes nothing.
    auto before = uow.scalar_int("SELECT count(*) FROM sqlite_master");
    init_db(uow);
    EXPECT_EQ(uow.scalar_int("SELECT count(*) FROM sqlite_master"), before);
}

TEST_F(DbTest, ConstraintsAndUnenforcedForeignKeys) {
    UnitOfWork uow;
    init_db(uow);
    // Only owner, uuid, total and the import time vary; the pair of owner and uuid is what must be
    // unique.
    const std::string insert_cfdi =
        "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
        "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, forma_pago, "
        "uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, tiene_pago, "
        "tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) VALUES (?, ?, '', '', '', 'I', "
        "'4.0', 'AAA010101AAA', '', 'BBB010101BBB', '', 0, 0, ?, 'MXN', 1, '', '', '', 0, 0, 0, 0, 0, 0, 0, 0, 0, "
        "0, 'LOCAL', '', '', ?)";
    const QString uuid = QStringLiteral("6F1C2D3E-0000-4000-8000-000000000001");
    uow.exec(insert_cfdi, {QStringLiteral("AAA010101AAA"), uuid, Decimal::parse_or_zero(QStringLiteral("0.10")),
                           db_timestamp_now()});
    EXPECT_THROW(uow.exec(insert_cfdi, {QStringLiteral("AAA010101AAA"), uuid, Decimal(1), db_timestamp_now()}),
                 IntegrityError);
    // Also undoes the first, successful insert, so the same owner and uuid can go in again on the
    // next line.
    uow.rollback();
    uow.exec(insert_cfdi, {QStringLiteral("AAA010101AAA"), uuid, Decimal(1), db_timestamp_now()});
    EXPECT_NO_THROW(uow.exec(insert_cfdi, {QStringLiteral("BBB010101BBB"), uuid, Decimal(2), db_timestamp_now()}));

    // No cfdi row has id 999999; the insert passes only because foreign keys are off.
    EXPECT_NO_THROW(uow.exec(
        "INSERT INTO cfdi_concepts (cfdi_id, clave_prod_serv, cantidad, clave_unidad, descripcion, valor_unitario, "
        "importe, descuento) VALUES (999999, '', 1, '', '', 1, 1, 0)"));

    const std::string insert_status =
        "INSERT INTO cfdi_sat_status (cfdi_id, rfc_owner, uuid, codigo_estatus, estado, previous_estado, "
        "es_cancelable, estatus_cancelacion, validacion_efos, checked_at, status_changed_at, last_error, "
        "consecutive_failures) VALUES (1, 'AAA010101AAA', 'U', '', '', '', '', '', '', NULL, NULL, '', 0)";
    uow.exec(insert_status);
    EXPECT_THROW(uow.exec(insert_status), IntegrityError);
    uow.rollback();
}

TEST_F(DbTest, NothingIsCommittedWithoutCommit) {
    {
        UnitOfWork uow;
        init_db(uow);
        uow.exec("INSERT INTO audit_log (user_id, action, detail, created_at) VALUES (NULL, 'a', '', '')");
        // The insert opened a transaction by itself, and leaving the block without commit discards
        // it.
        EXPECT_TRUE(uow.in_transaction());
    }  // closed without commit
    UnitOfWork uow;
    // The query would throw if the table were missing, so it also shows that init_db's own work
    // was kept.
    EXPECT_EQ(uow.scalar_int("SELECT count(*) FROM audit_log"), 0);
}

// SQLite's "database or disk is full" is told apart from other database errors, so that a long run can
// stop at the first one (the page limit stands in for a full disk).
TEST_F(DbTest, AFullDatabaseIsADatabaseFullError) {
    UnitOfWork uow;
    init_db(uow);
    uow.commit();
    // Leaves room for one more page than the file has now; 100 rows of 8000 characters need far
    // more.
    const std::int64_t pages = uow.scalar_int("PRAGMA page_count").value_or(0);
    (void)uow.scalar_int("PRAGMA max_page_count = " + std::to_string(pages + 1));
    const QString big(8000, QLatin1Char('x'));
    // The error may come from an insert or only from the commit, so both are inside the try.
    try {
        for (int i = 0; i < 100; ++i) {
            uow.exec("INSERT INTO audit_log (user_id, action, detail, created_at) VALUES (NULL, 'a', ?, '')", {big});
        }
        uow.commit();
        FAIL() << "se esperaba DatabaseFullError";
    } catch (const DatabaseFullError& e) {
        EXPECT_TRUE(is_disk_full(e));
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("No hay espacio en disco"))) << e.what();
    }
    uow.rollback();
    EXPECT_FALSE(is_disk_full(DatabaseError(QStringLiteral("database is locked"))));
}

TEST_F(DbTest, AmountsReadBackAtTheirScale) {
    UnitOfWork uow;
    init_db(uow);
    // Fifteen significant digits, the most a double is sure to hold, so the amount survives even
    // where it is stored as a floating number.
    uow.exec("INSERT INTO audit_log (user_id, action, detail, created_at) VALUES (NULL, ?, '', '')",
             {Decimal::parse_or_zero(QStringLiteral("1234567890123.45"))});
    auto stmt = uow.query("SELECT action FROM audit_log");
    ASSERT_TRUE(stmt->executeStep());
    EXPECT_EQ(col_decimal(*stmt, 0, 2).to_text(2), QStringLiteral("1234567890123.45"));
}

TEST(TimestampTest, DatabaseFormIsUtcWithMicroseconds) {
    QDateTime t(QDate(2026, 11, 4), QTime(15, 2, 3, 500), QTimeZone::utc());
    EXPECT_EQ(db_timestamp(t), QStringLiteral("2026-11-04 15:02:03.500000"));
    // The same instant as 09:02:03.5 local time; the stored form must not depend on the zone it
    // arrives in.
    QDateTime local = t.toTimeZone(QTimeZone("America/Mexico_City"));
    EXPECT_EQ(db_timestamp(local), QStringLiteral("2026-11-04 15:02:03.500000"));
    EXPECT_EQ(parse_db_timestamp(QStringLiteral("2026-11-04 15:02:03.500000")), t);

    // The hand-made digits agree with Qt's own formatting on every kind of day.
    for (const char* when :
         {"1970-01-01T00:00:00.000", "1999-12-31T23:59:59.999", "2000-02-29T12:00:00.001", "2024-02-29T00:00:00.000",
          "2024-03-01T00:00:00.000", "2100-02-28T23:59:59.000", "2100-03-01T00:00:00.000", "9999-12-31T23:59:59.999",
          "1969-12-31T23:59:59.000", "1600-01-01T00:00:00.000"}) {
        // Only the date and time are taken from the parsed value, which Qt reads as local, and
        // both are put in UTC, so the machine's zone drops out. The days include leap years 1600,
        // 2000 and 2024, the non-leap 2100, and moments before 1970, whose counts from the epoch
        // are negative.
        const QDateTime at = QDateTime::fromString(QString::fromLatin1(when), Qt::ISODateWithMs);
        const QDateTime u(at.date(), at.time(), QTimeZone::utc());
        EXPECT_EQ(db_timestamp(u), u.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("000"))
            << when;
    }
}

}  // namespace
}  // namespace quillan
