/*
 * Renders generated retention documents to XML, runs them through the parser and the importer, and
 * compares what comes back with the rows of retention_documents and the files below
 * config::xml_dir(). New documents go into the temporary environment's in/ folder, and the
 * importer gets one path or the whole folder, together with the RFC it imports for. The fixture's
 * db_ stays open for the length of a test, so later steps build on rows and files left by earlier
 * ones. Expected values are exact counters, Spanish messages, paths and bytes, so a change of
 * wording or folder layout shows up here.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "retentions/retention_import.h"
#include "retentions/retention_parser.h"
#include "support/cfdi_generator.h"
#include "support/retention_generator.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"

namespace quillan::retentions {
namespace {

// OWNER is the receiver and ISSUER the issuer of a generated document left at its defaults, so
// such a document can be imported for either of them.
const QString OWNER = QStringLiteral("PELJ800101AB1");
const QString ISSUER = QStringLiteral("EKU9003173C9");

class RetentionImportTest : public ::testing::Test {
protected:
    // The caller's own object is handed to the generator, not a copy, because tests read doc.uuid
    // after this call to find the row or the stored file.
    QString write(const QString& name, test::RetentionDoc& doc) {
        return env_.write(QStringLiteral("in/") + name, test::retention_xml(doc));
    }
    // A query without a value gives -1, so a failed count cannot pass for the 0 of an empty table.
    std::int64_t rows() { return db_.scalar_int("SELECT COUNT(*) FROM retention_documents").value_or(-1); }
    // Walks the whole tree below xml_dir() and counts files whatever their extension, so a stray
    // partial copy would raise the number as well as a second XML.
    int stored_files() {
        int n = 0;
        QDirIterator it(config::xml_dir(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++n;
        }
        return n;
    }

    test::TempEnv env_;
    // Members are initialised in the order of their declaration. The comma expression prepares the
    // data folder at this point, after env_ exists and before db_ opens its database; moving any
    // of the three would break that order.
    bool prepared_ = (env_.prepare_data_folder(), true);
    UnitOfWork db_;
};

TEST_F(RetentionImportTest, BothVersionsAndTheForeignReceiverReadAlike) {
    struct Case {
        const char* label;
        test::RetentionDoc doc;
        QString version, cve, rfc_receptor, nombre_receptor;
    };
    // The totals are written as 1234.5 or 1234.50 on purpose: both must read as the same amount,
    // which the loop compares with two decimals.
    test::RetentionDoc v1;
    v1.version_1 = true;
    v1.total = QStringLiteral("1234.5");
    test::RetentionDoc v2;
    v2.total = QStringLiteral("1234.50");
    test::RetentionDoc foreign2;
    foreign2.foreign = true;
    foreign2.total = QStringLiteral("1234.5");
    // Copied before either document is rendered, so the two foreign cases differ in nothing but
    // the version flag.
    test::RetentionDoc foreign1 = foreign2;
    foreign1.version_1 = true;
    // The expected key is 14 for version 1.0 and 16 for 2.0. A foreign receiver has a name but an
    // empty RFC, and since Qt treats a null and an empty QString as equal, the comparison accepts
    // both.
    std::vector<Case> cases = {
        {"1.0", v1, QStringLiteral("1.0"), QStringLiteral("14"), OWNER, QStringLiteral("JUANA PEREZ LOPEZ")},
        {"2.0", v2, QStringLiteral("2.0"), QStringLiteral("16"), OWNER, QStringLiteral("JUANA PEREZ LOPEZ")},
        {"2.0 foreign", foreign2, QStringLiteral("2.0"), QStringLiteral("16"), QString(),
         QStringLiteral("FOREIGN BUYER INC")},
        {"1.0 foreign", foreign1, QStringLiteral("1.0"), QStringLiteral("14"), QString(),
         QStringLiteral("FOREIGN BUYER INC")},
    };
    // The cases are taken by non-const reference because the uuid is compared after c.doc has gone
    // through the generator.
    for (Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QByteArray bytes = test::retention_xml(c.doc);
        const QString path = env_.write(QStringLiteral("fixture.xml"), bytes);
        const ParsedRetention r = parse_retention_xml(path);
        EXPECT_EQ(r.uuid, c.doc.uuid);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.fecha_exp, QStringLiteral("2024-05-10T12:00:00"));
        EXPECT_EQ(r.cve_retenc, c.cve);
        EXPECT_EQ(r.rfc_emisor, ISSUER);
        EXPECT_FALSE(r.nombre_emisor.isEmpty());
        EXPECT_EQ(r.rfc_receptor, c.rfc_receptor);
        EXPECT_EQ(r.nombre_receptor, c.nombre_receptor);
        EXPECT_EQ(r.monto_tot_operacion.to_text(2), QStringLiteral("1234.50"));
        EXPECT_EQ(r.monto_tot_ret.to_text(2), QStringLiteral("50.00"));
        // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
        EXPECT_EQ(r.sha256.size(), 64);
    }
}

TEST_F(RetentionImportTest, RefusalsCarryTheirMessages) {
    const QString not_retention =
        env_.write(QStringLiteral("cfdi.xml"), QByteArray("<cfdi:Comprobante xmlns:cfdi=\"x\"/>"));
    // The root and the issuer are in place here, so the absent stamp is what leads to the refusal,
    // and the message has to say so.
    const QString no_stamp =
        env_.write(QStringLiteral("nostamp.xml"),
                   QByteArray("<Retenciones Version=\"2.0\"><Emisor RfcE=\"EKU9003173C9\"/></Retenciones>"));
    // The UUID is given through an entity declared in the DOCTYPE. The expected XmlError, not a
    // ValidationError, shows that the document is turned down as XML, before its stamp is judged.
    const QString entity = env_.write(QStringLiteral("entity.xml"),
                                      QByteArray("<!DOCTYPE r [<!ENTITY e \"x\">]><Retenciones><TimbreFiscalDigital "
                                                 "UUID=\"&e;\"/></Retenciones>"));
    const struct {
        QString path;
        QString message;
    } cases[] = {
        {not_retention, QStringLiteral("El archivo no corresponde a un CFDI de retenciones e información de pagos.")},
        {no_stamp, QStringLiteral("El XML de retenciones no contiene Timbre Fiscal Digital/UUID.")},
    };
    // A parse that returns is reported by ADD_FAILURE, and an exception of another type leaves the
    // loop and fails the test, so only a ValidationError with the exact text passes.
    for (const auto& c : cases) {
        try {
            (void)parse_retention_xml(c.path);
            ADD_FAILURE() << c.path.toStdString();
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    EXPECT_THROW((void)parse_retention_xml(entity), XmlError);
}

TEST_F(RetentionImportTest, SecondImportIsADuplicateAndTheStoreHoldsOneCopy) {
    test::RetentionDoc doc;
    const QString path = write(QStringLiteral("a.xml"), doc);
    // The RFC is passed in lower case with blanks around it; the row and the folder name checked
    // below must carry it trimmed and in upper case.
    const RetentionImport first = import_retention_xml(db_, path, QStringLiteral("  pelj800101ab1 "));
    ASSERT_TRUE(first.ok);
    const QString target =
        QDir(config::xml_dir())
            .filePath(OWNER + QStringLiteral("/RETENCIONES/2024/05/") + doc.uuid + QStringLiteral(".xml"));
    EXPECT_TRUE(QFileInfo::exists(target));
    // The stored copy keeps the modification time of its source instead of the moment of the
    // import.
    EXPECT_EQ(QFileInfo(target).lastModified(), QFileInfo(path).lastModified());
    // Both columns are joined into one text so that a single comparison covers the owner and the
    // full path of the stored file.
    EXPECT_EQ(db_.scalar_text("SELECT rfc_owner || '|' || xml_path FROM retention_documents"),
              QString(OWNER + QLatin1Char('|') + target));
    // Parsed back to a Decimal first, so the check does not depend on how many decimals the
    // column's text has.
    EXPECT_EQ(Decimal::parse_or_zero(*db_.scalar_text("SELECT monto_tot_ret FROM retention_documents")).to_text(2),
              QStringLiteral("50.00"));

    const RetentionImport second = import_retention_xml(db_, path, OWNER);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.reason, REASON_DUPLICATE);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(stored_files(), 1);
    // Importing the stored file itself changes nothing either.
    EXPECT_EQ(import_retention_xml(db_, target, OWNER).reason, REASON_DUPLICATE);
}

// A duplicate is more than an early return: the importer still compares the stored file and the
// row's path with what they should be and puts them right, while the reason stays REASON_DUPLICATE
// and no row is added.
TEST_F(RetentionImportTest, MissingOrDamagedStoredFileIsWrittenAgain) {
    test::RetentionDoc doc;
    const QString path = write(QStringLiteral("a.xml"), doc);
    ASSERT_TRUE(import_retention_xml(db_, path, OWNER).ok);
    const QString target = *db_.scalar_text("SELECT xml_path FROM retention_documents");
    // The cast to const has the document rendered read-only, giving the bytes that the repaired
    // file is compared with at the end of the second step.
    const QByteArray original = test::retention_xml(static_cast<const test::RetentionDoc&>(doc));

    ASSERT_TRUE(QFile::remove(target));
    EXPECT_EQ(import_retention_xml(db_, path, OWNER).reason, REASON_DUPLICATE);
    ASSERT_TRUE(QFileInfo::exists(target));

    // A copy cut short (as a crash in the middle of a plain copy would leave it) is replaced whole.
    QFile cut(target);
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly | QIODevice::Truncate));
    cut.write(original.left(100));
    // Closing flushes the 100 bytes to disk; until then the importer might not see the shortened
    // file.
    cut.close();
    EXPECT_EQ(import_retention_xml(db_, path, OWNER).reason, REASON_DUPLICATE);
    QFile back(target);
    ASSERT_TRUE(back.open(QIODevice::ReadOnly));
    EXPECT_EQ(back.readAll(), original);

    // A row whose path was lost gets the stored location.
    db_.exec("UPDATE retention_documents SET xml_path = ''");
    // The emptied path is committed first, so the import meets it as saved data and not as a
    // change still pending.
    db_.commit();
    EXPECT_EQ(import_retention_xml(db_, path, OWNER).reason, REASON_DUPLICATE);
    EXPECT_EQ(db_.scalar_text("SELECT xml_path FROM retention_documents"), target);
    EXPECT_EQ(rows(), 1);
}

// One folder holds a sample of each outcome, and it is scanned twice, for OWNER and then for
// ISSUER, to show that the counters depend on whom the import is for.
TEST_F(RetentionImportTest, FolderCountersSkipOrdinaryCfdiAndCountBrokenOnes) {
    for (int i = 0; i < 3; ++i) {
        test::RetentionDoc doc;
        // Subfolders and the upper-case extension are part of the check: with i = 0 the file is
        // sub0/new0.XML, and it must be found all the same.
        write(QStringLiteral("sub%1/new%1.XML").arg(i), doc);
        if (i == 0) write(QStringLiteral("again.xml"), doc);  // the same document a second time
    }
    test::RetentionDoc other;
    // With this receiver, and ISSUER as issuer, OWNER has no part in the document, so it counts
    // under other RFCs.
    other.rfc_receptor = QStringLiteral("XIA190128J61");
    write(QStringLiteral("other.xml"), other);
    // A foreign receiver's document belongs only to its issuer.
    test::RetentionDoc foreign;
    foreign.foreign = true;
    write(QStringLiteral("foreign.xml"), foreign);
    // Not counted: ordinary CFDI, and files that are not .xml.
    test::CfdiGenerator generator(7, OWNER);
    env_.write(QStringLiteral("in/invoice.xml"), generator.make('I').xml);
    env_.write(QStringLiteral("in/notes.txt"), QByteArray("x"));
    // Counted invalid: not XML at all, no stamp, and one byte over the ceiling (refused unread).
    env_.write(QStringLiteral("in/broken.xml"), QByteArray("<Retenciones"));
    env_.write(QStringLiteral("in/nostamp.xml"), QByteArray("<Retenciones Version=\"2.0\"/>"));
    test::RetentionDoc big;
    QByteArray bytes = test::retention_xml(big);
    // XML allows blanks after the root element, so the padded document stays well formed and its
    // size alone is the ground for refusal.
    bytes.append(QByteArray(MAX_RETENTION_BYTES + 1 - bytes.size(), ' '));
    ASSERT_EQ(bytes.size(), MAX_RETENTION_BYTES + 1);
    env_.write(QStringLiteral("in/big.xml"), bytes);

    // The 3 imported are the files in sub0 to sub2 and the duplicate is again.xml. Other RFCs are
    // other.xml and foreign.xml; invalid are broken.xml, nostamp.xml and big.xml. The messages
    // stay empty even though files were refused.
    const RetentionCounters c = import_retentions_from_folder(db_, env_.path(QStringLiteral("in")), OWNER);
    EXPECT_EQ(c.imported, 3);
    EXPECT_EQ(c.duplicates, 1);
    EXPECT_EQ(c.other_rfc, 2);
    EXPECT_EQ(c.invalid, 3);
    EXPECT_TRUE(c.messages.isEmpty());
    EXPECT_EQ(counters_message(c), QStringLiteral("Nuevas: 3 · Duplicadas: 1 · De otros RFC: 2 · Inválidas: 3"));
    EXPECT_EQ(rows(), 3);

    // The issuer of them all imports them for itself too, the foreign receiver's document included.
    const RetentionCounters issuer = import_retentions_from_folder(db_, env_.path(QStringLiteral("in")), ISSUER);
    // The three documents of OWNER plus other.xml and foreign.xml make 5. They are not duplicates
    // although three of them already have rows, because a duplicate is judged per owner.
    EXPECT_EQ(issuer.imported, 5);
    EXPECT_EQ(issuer.duplicates, 1);
    EXPECT_EQ(issuer.other_rfc, 0);
    // OWNER's scan left this document out, so the uuid alone finds the issuer's row. An optional
    // without a value would not equal QString(), so the column has to come back as empty text.
    EXPECT_EQ(db_.scalar_text("SELECT rfc_receptor FROM retention_documents WHERE uuid = ?", {foreign.uuid}),
              QString());
}

TEST_F(RetentionImportTest, UuidMustHaveItsFormBeforeItNamesAFile) {
    // Two values climb out of the folder, with either kind of slash. The others come close to a
    // UUID: a last group of 11 digits instead of 12, a G among the hexadecimal digits, and 32
    // digits without hyphens.
    const QString bad[] = {QStringLiteral("../../../../escape"), QStringLiteral("..\\..\\x"),
                           QStringLiteral("2C3D4E5F-6071-4B82-9CA3-B4C5D6E7F80"),
                           QStringLiteral("2C3D4E5F-6071-4B82-9CA3-B4C5D6E7F8G9"),
                           QStringLiteral("2C3D4E5F60714B829CA3B4C5D6E7F809")};
    for (const QString& uuid : bad) {
        SCOPED_TRACE(uuid.toStdString());
        test::RetentionDoc doc;
        doc.uuid = uuid;
        // The same name is written on each pass, so the folder holds one file and the invalid
        // count below stays at 1.
        const QString path = write(QStringLiteral("bad.xml"), doc);
        EXPECT_THROW((void)import_retention_xml(db_, path, OWNER), ValidationError);
        EXPECT_EQ(import_retentions_from_folder(db_, env_.path(QStringLiteral("in")), OWNER).invalid, 1);
    }
    EXPECT_EQ(rows(), 0);
    // Four steps up from OWNER/RETENCIONES/2024/05 lead to xml_dir() itself, which this count
    // includes.
    EXPECT_EQ(stored_files(), 0);
    EXPECT_FALSE(QFileInfo::exists(env_.path(QStringLiteral("escape.xml"))));

    // Lower case with blanks around is put in canonical form.
    test::RetentionDoc doc;
    doc.uuid = QStringLiteral(" 2c3d4e5f-6071-4b82-9ca3-b4c5d6e7f809 ");
    ASSERT_TRUE(import_retention_xml(db_, write(QStringLiteral("lower.xml"), doc), OWNER).ok);
    EXPECT_EQ(db_.scalar_text("SELECT uuid FROM retention_documents"),
              QStringLiteral("2C3D4E5F-6071-4B82-9CA3-B4C5D6E7F809"));
}

// A date in ISO form files the document under the month written in it, with or without a trailing
// Z. A date in another form, or none, falls back to the current local month, and the import still
// succeeds.
TEST_F(RetentionImportTest, StoredMonthComesFromTheExpeditionDate) {
    const QString now_month = Clock::now_local().toString(QStringLiteral("yyyy/MM"));
    const struct {
        QString fecha;
        QString month;
    } cases[] = {{QStringLiteral("2024-05-10T12:00:00"), QStringLiteral("2024/05")},
                 {QStringLiteral("2023-12-31T23:30:00Z"), QStringLiteral("2023/12")},
                 {QStringLiteral("31/01/2024"), now_month},
                 {QString(), now_month}};
    for (const auto& c : cases) {
        test::RetentionDoc doc;
        doc.fecha_exp = c.fecha;
        // d.xml is rewritten on each pass, but the documents must differ in uuid: a repeated one
        // would be a duplicate and end the test here.
        ASSERT_TRUE(import_retention_xml(db_, write(QStringLiteral("d.xml"), doc), OWNER).ok);
        // Rows of earlier passes remain in the table, so the path is looked up by this pass's
        // uuid.
        EXPECT_TRUE(db_.scalar_text("SELECT xml_path FROM retention_documents WHERE uuid = ?", {doc.uuid})
                        ->endsWith(QStringLiteral("/RETENCIONES/") + c.month + QLatin1Char('/') + doc.uuid +
                                   QStringLiteral(".xml")))
            << c.fecha.toStdString();
    }
}

}  // namespace
}  // namespace quillan::retentions
