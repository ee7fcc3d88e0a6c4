// The archive's kept totals: after every kind of change to cfdi (insert, edit of each column they read, a
// store move, delete, a savepoint rolled back), before and after the commit that adds the queued rows,
// the groups the pages read are exactly those computed afresh from the rows; an archive from before them
// gets them computed at start-up.
#include <gtest/gtest.h>

#include <QStringList>

#include "core/cfdi_totals.h"
#include "core/config.h"
#include "core/db.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

class CfdiTotalsTest : public ::testing::Test {
protected:
    void SetUp() override { init_db(uow); }

    void add(const char* uuid, const char* fecha, const char* tipo, const char* total, const char* moneda,
             const char* rate, const char* estado = "LOCAL", const char* emisor = "AAA010101AAA",
             const char* receptor = "XAXX010101000", const char* owner = "AAA010101AAA") {
        uow.exec(
            "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
            "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
            "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
            "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
            "VALUES (?, ?, '', '', ?, ?, '4.0', ?, '', ?, '', 0, 0, ?, ?, ?, 'PUE', '01', 'G03', 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, ?, '', '', '2025-01-01 00:00:00.000000')",
            {QString::fromUtf8(owner), QString::fromUtf8(uuid), QString::fromUtf8(fecha), QString::fromUtf8(tipo),
             QString::fromUtf8(emisor), QString::fromUtf8(receptor), QString::fromUtf8(total),
             QString::fromUtf8(moneda), QString::fromUtf8(rate), QString::fromUtf8(estado)});
    }

    // Every group as one line; the floating sum to six decimals (a residue of additions and removals).
    QStringList lines(const std::string& sql) {
        QStringList out;
        auto q = uow.query(sql);
        while (q->executeStep()) {
            QStringList cells;
            for (int i = 0; i < 11; ++i) cells << col_text(*q, i);
            cells << QString::number(q->getColumn(11).getDouble(), 'f', 6);
            out << cells.join(QLatin1Char('|'));
        }
        out.sort();
        return out;
    }
    // What the pages read: the groups with the queued rows added.
    QStringList kept() {
        return lines(
            "SELECT rfc_owner, day, ym, tipo, cancelled, emitted, received, issuer, receiver, SUM(n), "
            "SUM(cents), SUM(converted) FROM " +
            cfdi_totals_groups() +
            " GROUP BY rfc_owner, day, ym, tipo, cancelled, emitted, received, issuer, receiver");
    }
    // After a commit the table alone holds them, and nothing waits.
    void commit_and_check(const char* step) {
        uow.commit();
        EXPECT_EQ(uow.scalar_int(std::string("SELECT COUNT(*) FROM ") + CFDI_TOTALS_QUEUE), 0) << step;
        EXPECT_EQ(lines(std::string("SELECT * FROM ") + CFDI_TOTALS), fresh()) << step;
    }
    QStringList fresh() { return lines(cfdi_totals_from_rows_sql()); }

    test::DataFolderEnv folder;
    UnitOfWork uow;
};

TEST_F(CfdiTotalsTest, GroupsFollowEveryChangeOfTheRows) {
    add("A", "2025-03-10T10:00:00", "I", "100.00", "MXN", "1");
    add("B", "2025-03-10T11:00:00", "I", "10.00", "USD", "17.5");
    add("C", "2025-03-11T09:00:00", "E", "5.25", "", "0", "LOCAL", "XAXX010101000", "AAA010101AAA");
    add("D", " 15/03/2025 ", "i", "7.00", "XXX", "20", "CANCELADO", "aaa010101aaa ");
    add("E", "", "P", "0", "USD", "-1");
    add("F", "2025-03-10T12:00:00", "I", "1.00", "MXN", "1", "LOCAL", "BBB010101BBB", "XAXX010101000", "BBB010101BBB");
    EXPECT_EQ(kept(), fresh());
    commit_and_check("inserts");
    EXPECT_EQ(uow.scalar_int(std::string("SELECT SUM(n) FROM ") + CFDI_TOTALS), 6);

    const char* const edits[] = {
        "UPDATE cfdi SET estado = 'CANCELADO' WHERE uuid = 'A'",
        "UPDATE cfdi SET fecha = '2025-04-01T00:00:00' WHERE uuid = 'B'",
        "UPDATE cfdi SET total = '12.34', tipo_cambio = '18.25' WHERE uuid = 'B'",
        "UPDATE cfdi SET moneda = 'MXN' WHERE uuid = 'B'",
        "UPDATE cfdi SET tipo = 'I' WHERE uuid = 'C'",
        "UPDATE cfdi SET rfc_emisor = 'AAA010101AAA', rfc_receptor = 'AAA010101AAA' WHERE uuid = 'C'",
        "UPDATE cfdi SET rfc_owner = 'BBB010101BBB' WHERE uuid = 'E'",
        "UPDATE cfdi SET xml_path = '/otra/carpeta/A.xml'",  // a store move
        "DELETE FROM cfdi WHERE uuid = 'F'",
    };
    // Each edit of a row that joined its group, then the same kind of edit of a row still queued.
    for (const char* sql : edits) {
        uow.exec(sql);
        EXPECT_EQ(kept(), fresh()) << sql;
        commit_and_check(sql);
    }
    add("Q", "2025-05-01T10:00:00", "I", "3.00", "MXN", "1");
    for (const char* sql :
         {"UPDATE cfdi SET total = '4.00', fecha = '2025-06-01' WHERE uuid = 'Q'",
          "UPDATE cfdi SET estado = 'CANCELADO' WHERE uuid = 'Q'", "DELETE FROM cfdi WHERE uuid = 'Q'"}) {
        uow.exec(sql);
        EXPECT_EQ(kept(), fresh()) << sql;
    }
    commit_and_check("a queued row edited and deleted");

    // A file rolled back to its savepoint takes its group changes with it.
    uow.exec("SAVEPOINT archivo");
    add("G", "2025-03-10T13:00:00", "I", "50.00", "MXN", "1");
    uow.exec("DELETE FROM cfdi WHERE uuid = 'A'");
    uow.exec("ROLLBACK TO archivo");
    uow.exec("RELEASE archivo");
    EXPECT_EQ(kept(), fresh());
    commit_and_check("savepoint");

    // Emptied groups go away, and a new row may take a deleted one's id.
    uow.exec("DELETE FROM cfdi");
    EXPECT_EQ(uow.scalar_int(std::string("SELECT COUNT(*) FROM ") + CFDI_TOTALS), 0);
    add("H", "2025-03-10T10:00:00", "I", "100.00", "MXN", "1");
    EXPECT_EQ(kept(), fresh());
    commit_and_check("emptied and refilled");
}

TEST_F(CfdiTotalsTest, ArchiveFromBeforeTheTotalsGetsThemComputed) {
    add("A", "2025-03-10T10:00:00", "I", "100.00", "MXN", "1");
    add("B", "2024-12-31T23:59:59", "I", "10.00", "USD", "17.5", "CANCELADO");
    uow.commit();
    for (const char* sql :
         {"DROP TRIGGER cfdi_totals_insert", "DROP TRIGGER cfdi_totals_delete", "DROP TRIGGER cfdi_totals_update",
          "DROP TABLE cfdi_day_totals", "DROP TABLE cfdi_totals_pending"}) {
        uow.exec(sql);
    }
    add("C", "2025-03-11T10:00:00", "E", "1.00", "MXN", "1");  // written by a version without them
    uow.commit();

    init_db(uow);
    EXPECT_EQ(kept().size(), 3);
    EXPECT_EQ(kept(), fresh());
    add("D", "2025-03-11T11:00:00", "E", "2.00", "MXN", "1");  // and kept from then on
    EXPECT_EQ(kept(), fresh());
    commit_and_check("after the upgrade");

    const QStringList before = kept();
    init_db(uow);  // a second start changes nothing
    EXPECT_EQ(kept(), before);
}

}  // namespace
}  // namespace quillan
