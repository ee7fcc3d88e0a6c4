// The archive's text search through its trigram index: the same rows as a LIKE over every row, an index
// that follows inserts, edits and deletes, and an archive from before the index getting it built.
#include <gtest/gtest.h>

#include <QStringList>

#include "core/cfdi_search.h"
#include "core/config.h"
#include "core/db.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

QString u8(const char* s) { return QString::fromUtf8(s); }

QStringList list(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* i : items) out << u8(i);
    return out;
}

// Each test starts on a database prepared by init_db. Changes and searches share one unit of work,
// so a search also sees rows that are not committed yet.
class CfdiSearchTest : public ::testing::Test {
protected:
    void SetUp() override { init_db(uow); }

    // The five arguments are bound as values, so quotes and percent signs in a name are stored as
    // they stand.
    void add(const char* uuid, const char* emisor, const char* receptor, const char* serie = "",
             const char* folio = "") {
        uow.exec(
            "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
            "rfc_receptor, nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, "
            "forma_pago, uso_cfdi, iva_16, iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, "
            "tiene_pago, tiene_nomina, tiene_carta_porte, estado, xml_path, sha256, imported_at) "
            "VALUES ('AAA010101AAA', ?, ?, ?, '2025-01-01T00:00:00', 'I', '4.0', 'AAA010101AAA', ?, "
            "'XAXX010101000', ?, 0, 0, 0, 'MXN', 1, 'PUE', '01', 'G03', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "'LOCAL', '', '', '2025-01-01 00:00:00.000000')",
            {u8(uuid), u8(serie), u8(folio), u8(emisor), u8(receptor)});
    }

    QStringList found(const char* text) { return found(u8(text)); }
    QStringList found(const QString& text) {
        const SqlCondition c = cfdi_text_condition(text);
        auto q = uow.query("SELECT uuid FROM cfdi WHERE " + c.sql + " ORDER BY uuid", c.values);
        QStringList out;
        while (q->executeStep()) out << col_text(*q, 0);
        return out;
    }

    // What a LIKE over every row gives, the definition the index must keep to.
    QStringList scanned(const QString& text) {
        // Joins one LIKE per searched column with OR and binds the text once for each. The text is
        // not escaped, so a typed "_" or "%" acts as a wildcard here, and the index has to give
        // the same result.
        std::string like;
        std::vector<SqlValue> values;
        for (const char* c : CFDI_SEARCH_COLUMNS) {
            like += std::string(like.empty() ? "" : " OR ") + c + " LIKE ?";
            values.emplace_back(QLatin1Char('%') + text + QLatin1Char('%'));
        }
        auto q = uow.query("SELECT uuid FROM cfdi WHERE " + like + " ORDER BY uuid", values);
        QStringList out;
        while (q->executeStep()) out << col_text(*q, 0);
        return out;
    }

    // Declared before uow so that it is constructed first and destroyed last: the database opens
    // and closes while this folder is in place.
    test::DataFolderEnv folder;
    UnitOfWork uow;
};

TEST_F(CfdiSearchTest, IndexGivesExactlyTheRowsOfAScan) {
    // The rows differ where an index could part from LIKE: uuids in upper and lower case, accented
    // capitals, quotes and a percent sign in a name, an underscore in a serie, empty fields.
    add("6F1B2C3D-0000-4000-8000-00000000A001", "ABC Comercial SA de CV", "José Núñez", "A", "100");
    add("6f1b2c3d-0000-4000-8000-00000000a002", "AXC Servicios", "JOSÉ NÚÑEZ", "B_1", "F-100");
    add("11111111-2222-4333-8444-555555555555", "O'Brien \"50%\" off", "Ñandú y Cía", "", "");
    add("99999999-2222-4333-8444-000000000abc", "Distribuidora Ábaco", "abcabc", "ABC", "7");

    const char* texts[] = {
        "abc",        "ABC Comercial", "_",     "a_c",          "%",     "50%off",   "\"50",     "josé", "JOSÉ",
        "José Núñez", "ÑANDÚ",         "ñandú", "ábaco",        "Ábaco", "6F1B2C3D", "6f1b2c3d", "a001", "000000000A",
        "-4000-8000", "b_1",           "F-1",   "comercial sa", "x",     "ab",       "cabca",    "zzz",  "' OR 1=1 --",
    };
    for (const char* t : texts) EXPECT_EQ(found(t), scanned(u8(t))) << t;
    // The cases that show the semantics, not only the agreement.
    EXPECT_EQ(found("josé").size(), 1);  // only ASCII letters fold: "JOSÉ" is another word
    // Matches "ABC Comercial", "AXC Servicios" and "abcabc"; the plain "abc" below loses the
    // second.
    EXPECT_EQ(found("a_c").size(), 3);   // "_" stands for one character
    EXPECT_EQ(found("abc").size(), 2);
}

TEST_F(CfdiSearchTest, LongTextsAskTheIndexShortOnesScan) {
    // An empty match means the index cannot help. Two characters fill no trigram, and in "a_b%c"
    // the wildcards leave runs of only one character.
    EXPECT_TRUE(cfdi_search_match(u8("ab")).isEmpty());
    EXPECT_TRUE(cfdi_search_match(u8("a_b%c")).isEmpty());
    // Each run of literal characters gives its overlapping trigrams: four characters make two.
    EXPECT_EQ(cfdi_search_match(u8("abcd")), QStringLiteral("\"abc\" AND \"bcd\""));
    // The trigrams are x"y and "yz. Inside an FTS5 string a quote is written twice, and the terms
    // come out sorted, so the one that begins with a quote is first.
    EXPECT_EQ(cfdi_search_match(u8("x\"yz")), QStringLiteral("\"\"\"yz\" AND \"x\"\"y\""));
    // Trigrams count characters, not UTF-8 bytes: "ñáé" is one term although it takes six bytes.
    EXPECT_EQ(cfdi_search_match(u8("ñáé_abc")), QStringLiteral("\"abc\" AND \"ñáé\""));

    // The page's query goes through the index, not through every row.
    const SqlCondition c = cfdi_text_condition(u8("Comercial"));
    // Only the plan is asked for, so no rows are needed. Column 3 holds the plan's text, where
    // SQLite writes VIRTUAL TABLE INDEX for a read through a virtual table such as the FTS5 one.
    auto q = uow.query("EXPLAIN QUERY PLAN SELECT uuid FROM cfdi WHERE rfc_owner = 'X' AND (" + c.sql + ")", [&] {
        std::vector<SqlValue> v = c.values;
        return v;
    }());
    QString plan;
    while (q->executeStep()) plan += col_text(*q, 3) + QLatin1Char('\n');
    EXPECT_TRUE(plan.contains(QStringLiteral("VIRTUAL TABLE INDEX"))) << plan.toStdString();
}

TEST_F(CfdiSearchTest, IndexFollowsEditsDeletesAndMoves) {
    add("U1", "Papelería del Centro", "Cliente Uno");
    add("U2", "Ferretería Norte", "Cliente Dos");
    // Nothing was committed since the inserts, so this match depends on the rows still queued.
    EXPECT_EQ(found("Papelería"), list({"U1"}));

    uow.exec("UPDATE cfdi SET nombre_emisor = 'Librería Sur' WHERE uuid = 'U1'");
    EXPECT_TRUE(found("Papelería").isEmpty());
    EXPECT_EQ(found("Librería"), list({"U1"}));

    uow.exec("UPDATE cfdi SET xml_path = '/otra/carpeta/U2.xml' WHERE uuid = 'U2'");  // a store move
    EXPECT_EQ(found("Ferretería"), list({"U2"}));

    uow.exec("DELETE FROM cfdi WHERE uuid = 'U2'");
    EXPECT_TRUE(found("Ferretería").isEmpty());
    add("U3", "Ferretería Norte", "Cliente Tres");  // may reuse the deleted row's id
    EXPECT_EQ(found("Ferretería"), list({"U3"}));

    // The queued rows reach the index at the commit: it then holds exactly the table's rows.
    uow.commit();
    EXPECT_EQ(uow.scalar_int("SELECT COUNT(*) FROM cfdi_fts_pending"), 0);
    EXPECT_EQ(found("Ferretería"), list({"U3"}));
    uow.exec("UPDATE cfdi SET nombre_emisor = 'Ferretería Sur' WHERE uuid = 'U3'");  // an indexed row edited
    uow.exec("DELETE FROM cfdi WHERE uuid = 'U1'");                                  // and one deleted
    EXPECT_EQ(found("Ferretería"), list({"U3"}));
    EXPECT_TRUE(found("Norte").isEmpty());
    EXPECT_TRUE(found("Librería").isEmpty());
    uow.commit();
    EXPECT_EQ(found("Ferretería Sur"), list({"U3"}));
    // FTS5's own check: with rank 1 it also compares the index with its external content table. A
    // difference is reported as an error, so the statement itself would fail the test.
    uow.exec("INSERT INTO cfdi_fts(cfdi_fts, rank) VALUES ('integrity-check', 1)");
    uow.commit();
}

TEST_F(CfdiSearchTest, ArchiveFromBeforeTheIndexGetsItBuilt) {
    add("OLD1", "Comercializadora Antigua", "Cliente");
    // Taking away the triggers and both tables leaves cfdi as an archive without the search, so
    // OLD2 is inserted with nothing to record it for the index.
    for (const char* sql : {"DROP TRIGGER cfdi_search_insert", "DROP TRIGGER cfdi_search_delete",
                            "DROP TRIGGER cfdi_search_update", "DROP TABLE cfdi_fts", "DROP TABLE cfdi_fts_pending"}) {
        uow.exec(sql);
    }
    add("OLD2", "Comercializadora Nueva", "Cliente");
    uow.commit();

    init_db(uow);
    EXPECT_EQ(found("Comercializadora"), (list({"OLD1", "OLD2"})));
    init_db(uow);  // a second start changes nothing
    EXPECT_EQ(found("Comercializadora"), (list({"OLD1", "OLD2"})));
    uow.exec("INSERT INTO cfdi_fts(cfdi_fts, rank) VALUES ('integrity-check', 1)");
    uow.commit();
}

}  // namespace
}  // namespace quillan
