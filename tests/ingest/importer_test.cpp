/*
 * Runs imports of CFDI invoices against a temporary data folder and checks what each one leaves in
 * the database and in the XML store. Invoices come from a local XML builder or from the support
 * generators, are written to an input folder and go through import_xml_file, which ends in a
 * result with a row id, a result with a reason, or an exception. All cases but the first share a
 * fixture that opens a connection, counts rows and lists stored files. Several cases undo part of
 * an earlier import, removing just the row or just the file, to show which of the two the importer
 * goes by.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <barrier>
#include <filesystem>
#include <thread>

#include "core/config.h"
#include "core/db.h"
#include "core/decimal.h"
#include "core/errors.h"
#include "ingest/importer.h"
#include "support/cfdi_generator.h"
#include "support/large_cfdi.h"
#include "support/small_disk.h"
#include "support/temp_env.h"
#include "xml/reader.h"

namespace quillan::ingest {
namespace {

// The order in which these two go into invoice() decides the expected folder: OWNER as emitter
// lands in Emitidas, OWNER as receiver in Recibidas.
const QString OWNER = QStringLiteral("EKU9003173C9");
const QString OTHER = QStringLiteral("XIA190128J61");

// A small stamped invoice from `emisor` to `receptor`.
QByteArray invoice(const QString& uuid, const QString& emisor, const QString& receptor, bool stamped = true) {
    // Some amounts carry more decimals than their columns keep: SubTotal 1234.565 is read back as
    // 1234.56 and TipoCambio 17.1234567 as 17.123457. The second concept has nothing but an
    // Importe, which covers absent attributes. StoresTheFileAndEveryRow depends on these exact
    // values, so a change here has to be carried over there.
    QString x =
        QStringLiteral(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" Version=\"4.0\" "
            "Fecha=\"2024-03-15T10:22:05\" "
            "SubTotal=\"1234.565\" Total=\"1432.10\" TipoCambio=\"17.1234567\" TipoDeComprobante=\"I\">"
            "<cfdi:CfdiRelacionados TipoRelacion=\"04\"><cfdi:CfdiRelacionado "
            "UUID=\"11111111-2222-3333-4444-555555555555\"/>"
            "</cfdi:CfdiRelacionados>"
            "<cfdi:Emisor Rfc=\"%1\" Nombre=\"Peñasco\"/><cfdi:Receptor Rfc=\"%2\" Nombre=\"Ñandú\"/>"
            "<cfdi:Conceptos><cfdi:Concepto Cantidad=\"1.5\" ValorUnitario=\"823.043333\" Importe=\"1234.565\">"
            "<cfdi:Impuestos><cfdi:Traslados><cfdi:Traslado Base=\"1234.565\" Impuesto=\"002\" TipoFactor=\"Tasa\" "
            "TasaOCuota=\"0.160000\" Importe=\"197.53\"/></cfdi:Traslados></cfdi:Impuestos></cfdi:Concepto>"
            "<cfdi:Concepto Importe=\"1\"/></cfdi:Conceptos><cfdi:Complemento>")
            .arg(emisor, receptor);
    // Without a stamp the Complemento element stays empty and uuid goes unused, so the argument
    // may be empty in that case.
    if (stamped) {
        x += QStringLiteral(
                 "<tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" UUID=\"%1\"/>")
                 .arg(uuid);
    }
    x += QStringLiteral("</cfdi:Complemento></cfdi:Comprobante>");
    // The bytes have to be UTF-8 because the declaration says so and the names hold letters
    // outside ASCII.
    return x.toUtf8();
}

TEST(AmountText, MatchesExactDecimalRoundingAtTheColumnScale) {
    // The list gathers the inputs where rounding goes wrong most easily: exact binary ties such as
    // 0.125 at two places and 2.5 at none, decimals with no exact double such as 1.005, carries
    // such as 99.995, subnormals such as 5e-324, and -0.004, which rounds to zero at two places
    // and so compares the sign of a zero too.
    const double values[] = {0,      16,     0.005,  0.015,      0.025,      1.005,      2.675,  1234.565,
                             -0.004, -0.005, -2.675, 99.995,     999999.995, 17.1234565, 1e-7,   123456789012.34,
                             0.125,  0.375,  1e21,   -1e-320,    0.1 + 0.2,  19.8534,    5e-324, 9.995,
                             0.5,    2.5,    -9.5,   999.9999995};
    for (double v : values) {
        for (int scale : {0, 2, 6}) {
            // The exact decimal route is the reference here, so amount_text has to agree with it
            // character by character at each scale, whatever rule Decimal applies to ties.
            EXPECT_EQ(amount_text(v, scale), Decimal::from_double(v).to_text(scale).toStdString())
                << v << " @" << scale;
        }
    }
}

// Gives each test its own data folder and a connection of its own. The connection is the one
// handed to import_xml_file, so checks on in_transaction() see the state the importer left behind.
class ImporterTest : public ::testing::Test {
protected:
    // The folder has to be prepared before the UnitOfWork is opened, which is why db is a pointer
    // filled in here and not a plain member.
    void SetUp() override {
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
    }
    // A missing value becomes -1, which no COUNT(*) can return, so it cannot pass for an expected
    // zero.
    std::int64_t count(const char* sql) { return db->scalar_int(sql).value_or(-1); }
    // Hidden files are listed as well, so a temporary file with a leading dot would show up in the
    // comparisons. Paths are relative to the store and sorted, because QDirIterator promises no
    // order.
    QStringList store_files() {
        QStringList out;
        QDirIterator it(config::xml_dir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) out << QDir(config::xml_dir()).relativeFilePath(it.next());
        out.sort();
        return out;
    }
    // Members are destroyed in reverse order, so with env declared first the connection closes
    // before the environment goes away.
    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
};

// Concepts are written in list order whatever their number (more than one insert's worth here), and
// amounts far longer than usual (hundreds of digits) are stored as faithfully as short ones.
TEST_F(ImporterTest, ManyConceptsKeepTheirOrderAndValues) {
    QString concepts;
    // Odd concepts get a short amount and even ones 1e300, so n = 3 gives Importe 3.25 and
    // Descuento 0.03, while n = 4 gives 1e300 and 0.04. Neighbouring rows therefore differ in
    // every column checked, and a swapped pair would be noticed.
    for (int n = 1; n <= 19; ++n) {
        const QString importe = n % 2 == 0 ? QStringLiteral("1e300") : QStringLiteral("%1.25").arg(n);
        concepts += QStringLiteral(
                        "<cfdi:Concepto ClaveProdServ=\"%1\" Descripcion=\"Artículo %1\" Cantidad=\"%1\" "
                        "ValorUnitario=\"%2\" Importe=\"%2\" Descuento=\"0.%3\"/>")
                        .arg(n)
                        .arg(importe)
                        .arg(n, 2, 10, QLatin1Char('0'));
    }
    const QByteArray xml =
        QStringLiteral(
            "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" Version=\"4.0\" "
            "Fecha=\"2024-03-15T10:22:05\" "
            "SubTotal=\"1\" Total=\"1\" TipoDeComprobante=\"I\"><cfdi:Emisor Rfc=\"%1\"/><cfdi:Receptor Rfc=\"%2\"/>"
            "<cfdi:Conceptos>%3</cfdi:Conceptos><cfdi:Complemento><tfd:TimbreFiscalDigital "
            "xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" UUID=\"aaaaaaaa-0000-0000-0000-000000000019\"/>"
            "</cfdi:Complemento></cfdi:Comprobante>")
            .arg(OWNER, OTHER, concepts)
            .toUtf8();
    const ImportResult r = import_xml_file(*db, env.write(QStringLiteral("in/muchos.xml"), xml), OWNER);
    ASSERT_TRUE(r.ok);

    // Ordering by id reads the rows back in the order they were inserted, which is what has to
    // match the order in the XML.
    auto rows = db->query(
        "SELECT cfdi_id, clave_prod_serv, descripcion, cantidad, importe, descuento FROM cfdi_concepts ORDER BY id");
    int n = 0;
    while (rows->executeStep()) {
        ++n;
        SCOPED_TRACE(n);
        EXPECT_EQ(rows->getColumn(0).getInt64(), *r.id);
        EXPECT_EQ(col_text(*rows, 1), QString::number(n));
        EXPECT_EQ(col_text(*rows, 2), QStringLiteral("Artículo %1").arg(n));
        EXPECT_EQ(col_decimal(*rows, 3, 6).to_text(6), QStringLiteral("%1.000000").arg(n));
        const Decimal importe = col_decimal(*rows, 4);
        // 1e300 is compared as a double because that is how it can be stated briefly; the odd rows
        // are compared as text at two places.
        if (n % 2 == 0) {
            EXPECT_EQ(importe.to_double(), 1e300);
        } else {
            EXPECT_EQ(importe.to_text(2), QStringLiteral("%1.25").arg(n));
        }
        EXPECT_EQ(col_decimal(*rows, 5).to_text(2), QStringLiteral("0.%1").arg(n, 2, 10, QLatin1Char('0')));
    }
    // Without this check a query that returned no rows, or too few, would pass, since the loop
    // body would simply run less often.
    EXPECT_EQ(n, 19);
}

TEST_F(ImporterTest, StoresTheFileAndEveryRow) {
    const QString source = env.write(QStringLiteral("in/factura.xml"),
                                     invoice(QStringLiteral("aaaaaaaa-0000-0000-0000-000000000001"), OWNER, OTHER));
    // The mode and the modification time are set to values a newly created file would hardly have
    // by chance, so finding them on the copy shows that they were carried over.
    QFile::setPermissions(source, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1700000000);
    {
        // setFileTime works on an open file, and the inner scope closes it again before the import
        // reads the source.
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(mtime, QFileDevice::FileModificationTime));
    }

    const ImportResult r = import_xml_file(*db, source, OWNER);
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.reason);
    // The stamp was written in lower case; the result, the file name and the row all use the
    // upper-case form.
    EXPECT_EQ(r.uuid, QStringLiteral("AAAAAAAA-0000-0000-0000-000000000001"));
    ASSERT_TRUE(r.id);

    // Year and month come from the invoice's Fecha of 2024-03-15, not from the file's modification
    // time, which falls in November 2023.
    const QString target =
        QDir(config::xml_dir())
            .filePath(QStringLiteral("EKU9003173C9/2024/03-Marzo/Emitidas/AAAAAAAA-0000-0000-0000-000000000001.xml"));
    EXPECT_EQ(store_files(), QStringList{QDir(config::xml_dir()).relativeFilePath(target)});
    const QFileInfo copied(target);
    EXPECT_EQ(copied.lastModified(), mtime);
    // The mask keeps Qt's user, group and other bits and drops the separate owner bits in 0x7000.
    EXPECT_EQ(copied.permissions() & 0x0777, QFileInfo(source).permissions() & 0x0777);
    QFile a(source), b(target);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), b.readAll());

    auto row = db->query(
        "SELECT rfc_owner, uuid, xml_path, estado, subtotal, tipo_cambio, iva_16, nombre_emisor, sha256, imported_at "
        "FROM cfdi WHERE id = ?",
        {*r.id});
    ASSERT_TRUE(row->executeStep());
    EXPECT_EQ(col_text(*row, 0), OWNER);
    EXPECT_EQ(col_text(*row, 1), *r.uuid);
    EXPECT_EQ(col_text(*row, 2), target);
    EXPECT_EQ(col_text(*row, 3), QStringLiteral("LOCAL"));
    EXPECT_EQ(col_decimal(*row, 4).to_text(2), QStringLiteral("1234.56"));  // at the column's scale
    EXPECT_EQ(col_decimal(*row, 5, 6).to_text(6), QStringLiteral("17.123457"));
    // The sample has no tax block at invoice level, so this amount can come only from the Traslado
    // inside the first concept.
    EXPECT_EQ(col_decimal(*row, 6).to_text(2), QStringLiteral("197.53"));
    EXPECT_EQ(col_text(*row, 7), QStringLiteral("Peñasco"));
    // A SHA-256 digest has 256 bits, which makes 64 hexadecimal digits.
    EXPECT_EQ(col_text(*row, 8).size(), 64);
    EXPECT_FALSE(col_text(*row, 9).isEmpty());
    row.reset();
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi_concepts"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi_relations WHERE related_uuid = '11111111-2222-3333-4444-555555555555'"),
              1);
    // The unit price keeps all six decimals, unlike the subtotal, which is cut to two.
    EXPECT_EQ(*db->scalar_text("SELECT valor_unitario FROM cfdi_concepts ORDER BY id LIMIT 1"),
              QStringLiteral("823.043333"));
    // A successful import commits its own work; the caller has no transaction left to finish.
    EXPECT_FALSE(db->in_transaction());
}

TEST_F(ImporterTest, RefusalsWriteNothing) {
    // has_uuid separates the two refusals: an invoice refused for its parties still reports the
    // UUID that was read from its stamp, while an unstamped one has none to report. The second
    // owner is written in lower case with spaces around it, and the expected reason shows it
    // trimmed and in upper case.
    const struct {
        const char* name;
        QByteArray xml;
        QString owner;
        QString reason;
        bool has_uuid;
    } cases[] = {
        {"unstamped", invoice({}, OWNER, OTHER, false), OWNER, QStringLiteral("Sin UUID (no es un CFDI timbrado)"),
         false},
        {"neither emitter nor receiver",
         invoice(QStringLiteral("bbbbbbbb-0000-4000-8000-000000000000"), OTHER, QStringLiteral("XAXX010101000")),
         QStringLiteral(" eku9003173c9 "), QStringLiteral("El RFC EKU9003173C9 no es emisor ni receptor"), true},
    };
    for (const auto& c : cases) {
        const ImportResult r = import_xml_file(*db, env.write(QStringLiteral("in/x.xml"), c.xml), c.owner);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.uuid.has_value(), c.has_uuid) << c.name;
        EXPECT_FALSE(r.id) << c.name;
        // Refusals and duplicates both come back with ok false, so callers tell them apart through
        // is_duplicate.
        EXPECT_FALSE(is_duplicate(r)) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 0);
    EXPECT_TRUE(store_files().isEmpty());
}

TEST_F(ImporterTest, HostileOrBrokenInputRaisesAndWritesNothing) {
    QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY a \"aaaaaaaaaa\">";
    for (int i = 1; i < 8; ++i)
        laughs += "<!ENTITY a" + QByteArray::number(i) + " \"" + QByteArray("&a;").repeated(10) + "\">";
    // The sample starts with a 38-byte XML declaration, which is legal only at the very start of a
    // document. mid(38) removes it so that the DOCTYPE can go in front of the root element.
    laughs += "]>" + invoice(QStringLiteral("cccc"), OWNER, OTHER).mid(38).replace("Peñasco", "&a7;");
    // The entity points at a file that exists and can be read, so if it were resolved its text
    // could turn up in the error message, where the loop below looks for it.
    const QString secret = env.write(QStringLiteral("secreto.txt"), "SECRETO");
    QByteArray xxe = "<!DOCTYPE c [<!ENTITY x SYSTEM \"file://" + secret.toUtf8() + "\">]>" +
                     invoice(QStringLiteral("dddd"), OWNER, OTHER).mid(38).replace("Peñasco", "&x;");
    QByteArray huge = invoice(QStringLiteral("eeee"), OWNER, OTHER);
    // Spaces after the root element leave the document well formed, so this case turns on size and
    // not on syntax.
    huge.append(QByteArray(17 * 1024 * 1024, ' '));
    const struct {
        const char* name;
        QByteArray xml;
    } cases[] = {
        {"billion laughs", laughs},
        {"external entity to a local file", xxe},
        {"17 MiB", huge},
        {"truncated", invoice(QStringLiteral("ffff"), OWNER, OTHER).left(400)},
        {"binary junk", QByteArray::fromHex("504b0304140000000800ffd8ffe000104a464946")},
    };
    for (const auto& c : cases) {
        const QString path = env.write(QStringLiteral("in/hostil.xml"), c.xml);
        // Only XmlError is caught. An exception of another type leaves the loop and fails the
        // test, so the type is part of what is checked.
        try {
            (void)import_xml_file(*db, path, OWNER);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const XmlError& e) {
            EXPECT_FALSE(e.message().contains(QStringLiteral("SECRETO"))) << c.name;
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 0);
    EXPECT_TRUE(store_files().isEmpty());
    // A source that cannot be found is a FileError, kept apart from errors about the content of a
    // file that was read.
    EXPECT_THROW((void)import_xml_file(*db, env.path(QStringLiteral("in/no-existe.xml")), OWNER), FileError);
}

// Valid CFDI up to the 16 MiB ceiling are archived whole: tens of thousands of concepts (past libxml2's
// 10 MB input limit) and an addenda value longer than its 10 MB attribute limit. One byte more is refused.
TEST_F(ImporterTest, LargeCfdiUpToTheCeilingAreArchivedAndOneByteMoreIsRefused) {
    // long_value is the length of the addenda value, and 0 asks for none. The second case fills
    // the ceiling exactly, 16 × 1024 × 1024 = 16,777,216 bytes, which must still be accepted.
    const struct {
        const char* name;
        qsizetype size;
        qsizetype long_value;
    } cases[] = {
        {"12 MB of concepts", 12'000'000, 0},
        {"16 MiB with an 11 MB addenda value", xml::MAX_XML_BYTES, 11'000'000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each document needs a UUID of its own, or the second would be refused as a duplicate.
        // The counter fills the last digit of the final group, so this pattern serves at most nine
        // cases.
        const test::LargeCfdi doc = test::large_cfdi(c.size, c.long_value, OWNER, OTHER,
                                                     QStringLiteral("abcdef01-2345-4678-9abc-00000000000%1").arg(++n));
        const ImportResult r = import_xml_file(*db, env.write(QStringLiteral("in/grande.xml"), doc.xml), OWNER);
        ASSERT_TRUE(r.ok) << r.reason.value_or(QString()).toStdString();
        EXPECT_EQ(r.uuid, doc.uuid);
        // The count is limited to this invoice because the rows of the earlier case are still in
        // the table.
        EXPECT_EQ(*db->scalar_int("SELECT COUNT(*) FROM cfdi_concepts WHERE cfdi_id = ?", {*r.id}), doc.concepts);
        auto row = db->query("SELECT total FROM cfdi WHERE id = ?", {*r.id});
        ASSERT_TRUE(row->executeStep());
        EXPECT_EQ(col_decimal(*row, 0).to_text(2), doc.total);
    }
    // Checks the generated input as much as the importer: with few concepts the cases would no
    // longer reach the sizes they are meant to cover.
    EXPECT_GT(count("SELECT COUNT(*) FROM cfdi_concepts"), 50'000);

    QByteArray over =
        test::large_cfdi(xml::MAX_XML_BYTES, 0, OWNER, OTHER, QStringLiteral("abcdef01-2345-4678-9abc-000000000009"))
            .xml;
    // A newline after the root is legal XML, and the UUID is new, so the one extra byte is the
    // only ground for refusing this document.
    over.append('\n');
    try {
        (void)import_xml_file(*db, env.write(QStringLiteral("in/excede.xml"), over), OWNER);
        ADD_FAILURE() << "16 MiB + 1 accepted";
    } catch (const XmlError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("XML excede el máximo de 16 MiB"));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 2);
}

TEST_F(ImporterTest, SecondImportIsADuplicateAndCopiesNothing) {
    const QString source = env.write(QStringLiteral("in/a.xml"),
                                     invoice(QStringLiteral("abcd0001-0000-4000-8000-000000000001"), OWNER, OTHER));
    const ImportResult first = import_xml_file(*db, source, OWNER);
    ASSERT_TRUE(first.ok);
    const QString target = *db->scalar_text("SELECT xml_path FROM cfdi");
    // With the stored file gone, a second copy would be visible as the file coming back. It stays
    // away, so the row alone decides that the import is a duplicate.
    ASSERT_TRUE(QFile::remove(target));

    const ImportResult again = import_xml_file(*db, source, OWNER);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.reason, QStringLiteral("Duplicado"));
    EXPECT_TRUE(is_duplicate(again));
    EXPECT_EQ(again.uuid, QStringLiteral("ABCD0001-0000-4000-8000-000000000001"));
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 1);
}

TEST_F(ImporterTest, TwoOwnersEachKeepTheirOwnCopy) {
    const QString source = env.write(QStringLiteral("in/a.xml"),
                                     invoice(QStringLiteral("abcd0002-0000-4000-8000-000000000002"), OWNER, OTHER));
    ASSERT_TRUE(import_xml_file(*db, source, OWNER).ok);
    // The same UUID is accepted again for another owner, so a duplicate is judged per owner. The
    // emitter's copy goes to Emitidas and the receiver's to Recibidas, and each import adds the
    // sample's two concepts, giving four.
    ASSERT_TRUE(import_xml_file(*db, source, OTHER).ok);
    EXPECT_EQ(
        store_files(),
        (QStringList{QStringLiteral("EKU9003173C9/2024/03-Marzo/Emitidas/ABCD0002-0000-4000-8000-000000000002.xml"),
                     QStringLiteral("XIA190128J61/2024/03-Marzo/Recibidas/ABCD0002-0000-4000-8000-000000000002.xml")}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi_concepts"), 4);
}

TEST_F(ImporterTest, LowerCaseEmitterIsTheUpperCaseOwner) {
    const QString source =
        env.write(QStringLiteral("in/a.xml"),
                  invoice(QStringLiteral("abcd0003-0000-4000-8000-000000000003"), OWNER.toLower(), OTHER));
    ASSERT_TRUE(import_xml_file(*db, source, OWNER).ok);
    EXPECT_EQ(
        store_files(),
        QStringList{QStringLiteral("EKU9003173C9/2024/03-Marzo/Emitidas/ABCD0003-0000-4000-8000-000000000003.xml")});
    // Case is ignored when the emitter is matched with the owner, but the column keeps the RFC as
    // the invoice wrote it.
    EXPECT_EQ(*db->scalar_text("SELECT rfc_emisor FROM cfdi"), OWNER.toLower());
}

TEST_F(ImporterTest, AFileAlreadyAtItsTargetIsNotCopied) {
    const QString source = env.write(QStringLiteral("in/a.xml"),
                                     invoice(QStringLiteral("abcd0004-0000-4000-8000-000000000004"), OTHER, OWNER));
    ASSERT_TRUE(import_xml_file(*db, source, OWNER).ok);
    const QString target = *db->scalar_text("SELECT xml_path FROM cfdi");
    // With the rows gone the duplicate check finds nothing, so the import goes on to the point
    // where source and target turn out to be the same file.
    db->exec("DELETE FROM cfdi");  // the database was lost; the store was not
    db->exec("DELETE FROM cfdi_concepts");
    db->commit();
    // A second name for the file: a copy over the target would leave the target with one name only.
    const std::filesystem::path link = std::filesystem::path(env.path(QStringLiteral("enlace.xml")).toStdString());
    std::filesystem::create_hard_link(target.toStdString(), link);

    const ImportResult r = import_xml_file(*db, target, OWNER);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*db->scalar_text("SELECT xml_path FROM cfdi"), target);
    // Two names mean the file was left in place. Writing a new file and renaming it over the
    // target would have brought the count down to one.
    EXPECT_EQ(std::filesystem::hard_link_count(target.toStdString()), 2u);
    EXPECT_EQ(store_files().size(), 1);
}

TEST_F(ImporterTest, AConflictAtInsertTimeIsADuplicateAndLeavesNoRows) {
    // Another writer's row appears between the check and the insert: here a trigger puts it there.
    QStringList columns;
    {
        auto info = db->query("PRAGMA table_info(cfdi)");
        while (info->executeStep()) {
            if (col_text(*info, 1) != QStringLiteral("id")) columns << col_text(*info, 1);
        }
    }
    // With columns rfc_owner and uuid the text becomes INSERT INTO cfdi (rfc_owner, uuid) VALUES
    // (NEW.rfc_owner, NEW.uuid). The copy goes in first, so the importer's own insert is the one
    // that meets the conflict.
    const QString trigger =
        QStringLiteral(
            "CREATE TRIGGER otro_escritor BEFORE INSERT ON cfdi BEGIN INSERT INTO cfdi (%1) VALUES (NEW.%2); END")
            .arg(columns.join(QStringLiteral(", ")), columns.join(QStringLiteral(", NEW.")));
    db->exec(trigger.toStdString());
    db->commit();
    const QString source = env.write(QStringLiteral("in/a.xml"),
                                     invoice(QStringLiteral("abcd0005-0000-4000-8000-000000000005"), OWNER, OTHER));
    const ImportResult r = import_xml_file(*db, source, OWNER);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, QStringLiteral("Duplicado"));
    // The conflict arises inside the importer's transaction, which has to be closed before the
    // result is returned, or the caller would carry on within it.
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi_concepts"), 0);
}

TEST_F(ImporterTest, TwoThreadsImportingTheSameFilesLeaveOneRowEach) {
    test::CfdiGenerator gen(7, OWNER);
    const std::vector<QString> files = gen.write_files(env.path(QStringLiteral("in/lote")), 40);
    std::atomic<int> stored = 0;
    std::atomic<int> duplicates = 0;
    std::atomic<int> failures = 0;
    // Both threads wait here once their connections are open, so that they work through the list
    // at the same time and meet on the same files.
    std::barrier start(2);
    auto worker = [&] {
        // Each thread opens its own UnitOfWork; the fixture's connection is used only after both
        // have been joined.
        UnitOfWork own;
        start.arrive_and_wait();
        for (const QString& f : files) {
            try {
                const ImportResult r = import_xml_file(own, f, OWNER);
                (r.ok ? stored : is_duplicate(r) ? duplicates : failures)++;
            } catch (const std::exception&) {
                failures++;
            }
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    // Two threads times 40 files give 80 outcomes: one thread wins each file and the other must be
    // told it is a duplicate. An exception counts as a failure, so losing the race may not surface
    // as an error.
    EXPECT_EQ(stored, 40);
    EXPECT_EQ(duplicates, 40);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 40);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT cfdi_id) FROM cfdi_concepts"), 40);
    // Looks for concepts whose invoice row does not exist, as a losing import would leave if its
    // work were only partly undone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi_concepts WHERE cfdi_id NOT IN (SELECT id FROM cfdi)"), 0);
    EXPECT_EQ(store_files().size(), 40);  // no temporary file left behind
}

// A stamp UUID is checked and put in one form before it decides a duplicate or names a file: a variant
// of an archived UUID is that UUID (a duplicate), anything else is not stamped; the archived file and
// its row are never touched.
TEST_F(ImporterTest, ForgedOrMalformedStampUuidsNeverTouchTheArchivedFile) {
    const test::GeneratedCfdi genuine = test::CfdiGenerator(41, OWNER).make('I');
    const ImportResult first = import_xml_file(*db, env.write(QStringLiteral("in/genuino.xml"), genuine.xml), OWNER);
    ASSERT_TRUE(first.ok);
    const QString archived = *db->scalar_text("SELECT xml_path FROM cfdi");
    const QStringList files_before = store_files();

    // The variants are tried one after another against the same archived invoice, so a change
    // caused by one would also show in the checks of those that follow.
    for (const test::UuidVariant& v : test::uuid_variants(genuine.uuid)) {
        const QString path =
            env.write(QStringLiteral("in/variante.xml"), test::with_stamp_uuid(genuine, v.attribute_text));
        const ImportResult r = import_xml_file(*db, path, OWNER);
        EXPECT_FALSE(r.ok) << v.label;
        // names_genuine splits the variants in two: those that reduce to the archived UUID are
        // duplicates and report its canonical form, the others are treated as having no stamp.
        if (v.names_genuine) {
            EXPECT_TRUE(is_duplicate(r)) << v.label;
            EXPECT_EQ(r.uuid, genuine.uuid) << v.label;
        } else {
            EXPECT_EQ(r.reason, QStringLiteral("Sin UUID (no es un CFDI timbrado)")) << v.label;
        }
        EXPECT_EQ(store_files(), files_before) << v.label;
        QFile f(archived);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), genuine.xml) << v.label;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 1);
    // Surrounding whitespace, tabs and newlines included, is dropped and the letters are put in
    // upper case.
    EXPECT_EQ(canonical_uuid(QStringLiteral(" \tabcdef01-2345-6789-abcd-ef0123456789\n")),
              QStringLiteral("ABCDEF01-2345-6789-ABCD-EF0123456789"));
}

// A file already under the target name with other bytes (a forged copy left in the store while its row
// was lost) is never replaced: the import fails naming both, and writes no row.
TEST_F(ImporterTest, OtherBytesAtTheTargetAreAnErrorNamingBoth) {
    const test::GeneratedCfdi doc = test::CfdiGenerator(42, OWNER).make('I');
    const QString source = env.write(QStringLiteral("in/a.xml"), doc.xml);
    ASSERT_TRUE(import_xml_file(*db, source, OWNER).ok);
    const QString target = *db->scalar_text("SELECT xml_path FROM cfdi");
    db->exec("DELETE FROM cfdi");
    db->commit();
    QByteArray forged = doc.xml;
    // The change only has to make the bytes differ from the source, since the file name stays the
    // same.
    forged.replace("Total=", "Descuento=\"0\" Total=");
    {
        // The scope closes the file, which flushes the new bytes to disk before the import
        // compares them.
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(forged);
    }
    try {
        (void)import_xml_file(*db, source, OWNER);
        FAIL() << "se esperaba FileError";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.message().contains(QDir::toNativeSeparators(target))) << e.what();
        EXPECT_TRUE(e.message().contains(source)) << e.what();
        // The message gives a digest for each of the two files, hence two mentions.
        EXPECT_EQ(e.message().count(QStringLiteral("SHA-256")), 2) << e.what();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 0);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), forged);
    // A single file also means that the failed import left no temporary file beside the target.
    EXPECT_EQ(store_files().size(), 1);
}

// On a real full disk the copy fails midway: no row, nothing under the final name or any other.
TEST_F(ImporterTest, AFullDiskLeavesNeitherRowNorFile) {
    test::SmallDisk disk(config::xml_dir(), 256 * 1024);
    QUILLAN_REQUIRE_SMALL_DISK(disk);
    test::GeneratedCfdi doc = test::CfdiGenerator(43, OWNER).make('I');
    // Every Nombre attribute grows by 20,000 bytes, while only 8,192 are left free below, so the
    // copy cannot fit.
    doc.xml.replace("Nombre=\"", QByteArray("Nombre=\"").append(QByteArray(20000, 'Z')));  // larger than the room left
    const QString source = env.write(QStringLiteral("in/a.xml"), doc.xml);
    disk.fill_leaving(8 * 1024);
    try {
        (void)import_xml_file(*db, source, OWNER);
        FAIL() << "se esperaba DiskFullError";
    } catch (const DiskFullError& e) {
        EXPECT_TRUE(is_disk_full(e));
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("No hay espacio en disco"))) << e.what();
    }
    EXPECT_FALSE(db->in_transaction());
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 0);
    // The listing includes hidden files, so a partly written temporary copy would appear next to
    // relleno.bin.
    EXPECT_EQ(store_files(), QStringList{QStringLiteral("relleno.bin")});
}

}  // namespace
}  // namespace quillan::ingest
