/*
 * Builds SAT packages in memory, imports them, and compares the returned counts with the rows of
 * the cfdi table and the files found on disk. The fixture gives a test its own data folder, an
 * open unit of work and one committed account. Packages enter as bytes, as a kept package, as an
 * external ZIP file, through the recovery cycle or through the command line program. These paths
 * write to one archive, so what an earlier import left decides whether a later one counts a
 * document as new or as a duplicate.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Exception.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimeZone>
#include <functional>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "ingest/cfdi_parser.h"
#include "ingest/xml_store.h"
#include "platform/files.h"
#include "sat/import_recovery.h"
#include "sat/monitor.h"
#include "sat/package_import.h"
#include "support/accounts_fixture.h"
#include "support/cfdi_generator.h"
#include "support/printers.h"
#include "support/small_disk.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"
#include "support/zip_builder.h"

namespace quillan::sat {
namespace {

using test::build_zip;
using test::declared_entry;
using test::GeneratedCfdi;
using test::ZipItem;

// The largest expanded size one entry may declare: the limit cases below accept exactly this value
// and refuse it plus one. Sixty-four times this value is 1 GiB, the limit for the whole package.
constexpr std::uint32_t MIB16 = 16u * 1024u * 1024u;

// A file that cannot be opened reads as empty, so a comparison with real content fails at the
// caller's line. A missing file and an empty one look the same here.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file below `root`, as absolute paths.
QStringList files_below(const QString& root) {
    QStringList out;
    // Hidden files are listed because a forgotten staging file may start with a dot. A root that
    // does not exist gives an empty list, so the checks for an empty staging folder also hold when
    // the folder itself is gone.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    return out;
}

// Pass a name only when the test is about entry names; otherwise the entry is called after the
// UUID, which keeps names unique within a package.
ZipItem xml_item(const GeneratedCfdi& doc, const QString& name = QString()) {
    return ZipItem{name.isEmpty() ? doc.uuid + QStringLiteral(".xml") : name, doc.xml};
}

// Tests read results back through the same unit of work that they hand to the import, so they see
// its rows without opening another connection.
class PackageImportTest : public ::testing::Test {
protected:
    // The order matters: the data folder must exist before the database is opened in it, and the
    // account must be committed because the command line process and the second unit of work in
    // the kill test use connections of their own.
    void SetUp() override {
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
        user_id = ensure_admin(*db).id;
        (void)test::insert_account(*db, test::TEST_RFC, QString());
        // The optional is dereferenced unchecked: the account was inserted on this same connection
        // just before, so the lookup has a row to find.
        account = *find_rfc_account_by_rfc(*db, test::TEST_RFC);
        db->commit();
    }
    // The clock is shared by the whole process, so a time fixed by one test would otherwise still
    // hold in the tests that run after it.
    void TearDown() override { Clock::set_fixed(QDateTime()); }

    GeneratedCfdi doc(char tipo = 'I') { return owned.make(tipo); }
    // A CFDI made for another RFC. The import still archives it under the account, and its file
    // goes to the folder "Otros".
    GeneratedCfdi others_doc() { return others.make('I'); }

    // Counts rows by owner, not by issuer or receiver, so documents from others_doc are included
    // once imported.
    int archived() {
        return static_cast<int>(
            db->scalar_int("SELECT COUNT(*) FROM cfdi WHERE rfc_owner = ?", {account.rfc}).value_or(0));
    }
    // A CFDI without a row and a row with an empty path both give an empty string. Neither exists
    // as a file, so the callers' existence checks fail in both cases.
    QString xml_path_of(const QString& uuid) {
        return db->scalar_text("SELECT xml_path FROM cfdi WHERE rfc_owner = ? AND uuid = ?", {account.rfc, uuid})
            .value_or(QString());
    }
    // The staging folder lies inside the account's store folder, so store_files also lists
    // anything left in it.
    QString incoming() const { return QDir(config::xml_dir()).filePath(account.rfc + QStringLiteral("/_incoming")); }
    // Kept packages live elsewhere: after importing a package of four XML files this list has four
    // names, not five.
    QStringList store_files() const { return files_below(QDir(config::xml_dir()).filePath(account.rfc)); }

    // Declared before db and so destroyed after it: the database connection is closed before the
    // environment that holds its files goes away.
    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    std::int64_t user_id = 0;
    RfcAccount account;
    test::CfdiGenerator owned{11, test::TEST_RFC};
    test::CfdiGenerator others{12, QStringLiteral("AAA010101AAA")};
};

// An entry whose name no file system holds (300 characters) never stops the package: entries are staged
// under names of their own, so it is imported like the others.
TEST_F(PackageImportTest, AnEntryWithAnOverlongNameDoesNotStopThePackage) {
    // Three documents of different types, so the entry with the odd name has one ordinary entry
    // before it and one after it. Both must survive.
    const std::vector<GeneratedCfdi> docs = {doc('I'), doc('E'), doc('P')};
    std::vector<ZipItem> items;
    for (const GeneratedCfdi& d : docs) items.push_back(xml_item(d));
    items[1].name = QString(300, QLatin1Char('n')) + QStringLiteral(".xml");
    const PackageStats stats =
        _import_package_bytes(*db, account, build_zip(items), QStringLiteral("0A1B2C3D-BBBB_01"));
    // Comparing the three counts as one tuple shows them together when a test fails, in the order
    // imported, duplicates, bad.
    EXPECT_EQ(std::tie(stats.imported, stats.duplicates, stats.bad), std::make_tuple(3, 0, 0));
    for (const GeneratedCfdi& d : docs) EXPECT_TRUE(QFileInfo::exists(xml_path_of(d.uuid))) << d.uuid.toStdString();
    EXPECT_TRUE(files_below(incoming()).isEmpty());
}

TEST_F(PackageImportTest, ImportsEveryXmlIntoStoreAndArchiveAndKeepsThePackage) {
    const std::vector<GeneratedCfdi> docs = {doc('I'), doc('P'), doc('N'), others_doc()};
    // A folder entry and a text file are skipped without being counted: this package has six
    // entries, yet the expected counts are 4, 0 and 0, with nothing under bad.
    std::vector<ZipItem> items = {{QStringLiteral("carpeta/"), {}, false},
                                  {QStringLiteral("LEEME.txt"), QByteArray("hola")}};
    for (const GeneratedCfdi& d : docs) items.push_back(xml_item(d));
    items.back().name = docs.back().uuid + QStringLiteral(".XML");  // the extension in any letter case
    const QByteArray raw = build_zip(items);

    const PackageStats stats = _import_package_bytes(*db, account, raw, QStringLiteral("0A1B2C3D-AAAA_01"));
    EXPECT_EQ(stats.package_id, QStringLiteral("0A1B2C3D-AAAA_01"));
    EXPECT_EQ(stats.path, package_path(account.rfc, QStringLiteral("0A1B2C3D-AAAA_01")));
    // The package is kept byte for byte, which is what lets import_kept_package read it again
    // later.
    EXPECT_EQ(read_all(stats.path), raw);
    EXPECT_EQ(std::tie(stats.imported, stats.duplicates, stats.bad), std::make_tuple(4, 0, 0));

    for (const GeneratedCfdi& d : docs) {
        const QString path = xml_path_of(d.uuid);
        ASSERT_TRUE(QFileInfo::exists(path)) << d.uuid.toStdString();
        // The stored XML must be the entry's exact bytes, not a rewritten form, because later
        // imports compare bytes under the same UUID.
        EXPECT_EQ(read_all(path), d.xml);
        // The expected folder comes from the same function the store has for it, so this line
        // checks that the right issuer and receiver were used. The literal "Otros" after the loop
        // pins down one actual value.
        EXPECT_EQ(QFileInfo(path).dir().dirName(), ingest::direction_folder(account.rfc, d.rfc_emisor, d.rfc_receptor));
        // The concept rows hang from the cfdi row by its id, so the UUID is resolved first. The
        // fallback of -1 can match no real number of concepts.
        const auto concepts = db->scalar_int(
            "SELECT COUNT(*) FROM cfdi_concepts WHERE cfdi_id = (SELECT id FROM cfdi WHERE uuid = ?)", {d.uuid});
        EXPECT_EQ(concepts.value_or(-1), d.concepts);
    }
    EXPECT_EQ(QFileInfo(xml_path_of(docs.back().uuid)).dir().dirName(), QStringLiteral("Otros"));
    EXPECT_TRUE(files_below(incoming()).isEmpty());
    EXPECT_EQ(store_files().size(), 4);

    // The same package again: every CFDI is a duplicate and nothing changes.
    const PackageStats again = _import_package_bytes(*db, account, raw, QStringLiteral("0A1B2C3D-AAAA_01"));
    // Nothing in the package makes it new or old; each of its four documents is recognised in the
    // archive by itself.
    EXPECT_EQ(std::tie(again.imported, again.duplicates, again.bad), std::make_tuple(0, 4, 0));
    EXPECT_EQ(archived(), 4);

    // A stored file that went missing, and a row that lost its path, are placed again.
    const QString lost = xml_path_of(docs[0].uuid);
    // Two different kinds of damage: the first document keeps its row but loses its file, the
    // second keeps its file but its row no longer says where.
    ASSERT_TRUE(QFile::remove(lost));
    db->exec("UPDATE cfdi SET xml_path = '' WHERE uuid = ?", {docs[1].uuid});
    db->commit();
    const PackageStats repaired = _import_package_bytes(*db, account, raw, QStringLiteral("0A1B2C3D-AAAA_01"));
    // Repairs do not count as imports. Both damaged documents still have a row, so the counts stay
    // 0, 4 and 0 as in the undamaged run.
    EXPECT_EQ(std::tie(repaired.imported, repaired.duplicates, repaired.bad), std::make_tuple(0, 4, 0));
    EXPECT_EQ(read_all(xml_path_of(docs[0].uuid)), docs[0].xml);
    // The replaced file goes back to the path already in the row, so anything that remembered that
    // path still finds it.
    EXPECT_EQ(xml_path_of(docs[0].uuid), lost);
    EXPECT_TRUE(QFileInfo::exists(xml_path_of(docs[1].uuid)));
    EXPECT_EQ(archived(), 4);
}

// One bad entry must not stop the rest. The good document is placed last, so it is reached only
// after three entries have been turned down.
TEST_F(PackageImportTest, EntriesThatAreNotStampedCfdiCountAsBadAndLeaveNothing) {
    GeneratedCfdi good = doc();
    QByteArray unstamped = doc().xml;
    // Cuts the whole stamp element out of an otherwise complete document. With a start at 100 and
    // the closing mark at 180, 82 bytes go: the 80 between them and the two of the mark itself.
    const qsizetype start = unstamped.indexOf("<tfd:TimbreFiscalDigital");
    const qsizetype end = unstamped.indexOf("/>", start);
    // Without a stamp element to remove, the entry would be a stamped CFDI and the test would
    // prove nothing, so it stops here.
    ASSERT_GT(start, 0);
    unstamped.remove(start, end + 2 - start);
    const QByteArray raw =
        build_zip({{QStringLiteral("sin-timbre.xml"), unstamped},
                   {QStringLiteral("roto.xml"), QByteArray("<cfdi:Comprobante")},
                   {QStringLiteral("entidad.xml"), QByteArray("<!DOCTYPE x [<!ENTITY a \"b\">]><x>&a;</x>")},
                   xml_item(good)});
    const PackageStats stats = _import_package_bytes(*db, account, raw, QStringLiteral("P_01"));
    EXPECT_EQ(std::tie(stats.imported, stats.duplicates, stats.bad), std::make_tuple(1, 0, 3));
    EXPECT_TRUE(files_below(incoming()).isEmpty());
    // Comparing the whole list, not just its size, also shows that the one remaining file is the
    // one its row points to.
    EXPECT_EQ(store_files(), QStringList{xml_path_of(good.uuid)});
}

TEST_F(PackageImportTest, EntryNamesAreReducedToTheirLastComponent) {
    const GeneratedCfdi a = doc(), b = doc(), c = doc();
    // Three forms of path: nested folders, steps to the parent with slashes, and the same steps
    // with backslashes and a drive-like prefix. Backslashes matter even where the platform does
    // not treat them as separators.
    const QByteArray raw = build_zip({xml_item(a, QStringLiteral("2025/enero/sub/") + a.uuid + QStringLiteral(".xml")),
                                      xml_item(b, QStringLiteral("../../fuera.xml")),
                                      xml_item(c, QStringLiteral("..\\..\\C:fuera2.xml"))});
    const PackageStats stats = _import_package_bytes(*db, account, raw, QStringLiteral("P_02"));
    EXPECT_EQ(std::tie(stats.imported, stats.duplicates, stats.bad), std::make_tuple(3, 0, 0));

    // Every XML on disk is one of the three, in the store's own layout.
    const QString store_root = QDir(config::xml_dir()).filePath(account.rfc);
    QStringList xml_files;
    // The search starts at the root of the test environment, not at the store, so that a file
    // written a few folders too high is found as well.
    for (const QString& f : files_below(env.root())) {
        if (f.endsWith(QStringLiteral(".xml"), Qt::CaseInsensitive)) xml_files << f;
    }
    // Directory iteration promises no order, so both lists are sorted before they are compared.
    xml_files.sort();
    QStringList expected = {xml_path_of(a.uuid), xml_path_of(b.uuid), xml_path_of(c.uuid)};
    expected.sort();
    EXPECT_EQ(xml_files, expected);
    // The slash after the root keeps a sibling folder whose name merely begins with the RFC from
    // passing as the store.
    for (const QString& f : xml_files) EXPECT_TRUE(f.startsWith(store_root + QLatin1Char('/'))) << f.toStdString();
    EXPECT_FALSE(QFileInfo::exists(QDir(store_root).filePath(QStringLiteral("2025/enero"))));
}

// On a full disk the entry being staged fails midway: the import stops with DiskFullError, the entries
// imported before it stay, and nothing is left under a final name or a staging name for the failed one.
TEST_F(PackageImportTest, AFullDiskStopsTheImportAndLeavesNoPartialFile) {
    // The size must leave room for the first document but not for all 150, since the test needs
    // the disk to fill partway. The bounds on kept below confirm that it did.
    test::SmallDisk disk(config::xml_dir(), 512 * 1024);
    QUILLAN_REQUIRE_SMALL_DISK(disk);
    std::vector<ZipItem> items;
    for (int i = 0; i < 150; ++i) items.push_back(xml_item(doc()));
    const QByteArray raw = build_zip(items);
    try {
        (void)_import_package_bytes(*db, account, raw, QStringLiteral("LLENO_01"));
        // FAIL leaves the test at once: without the exception the disk never filled, and the
        // checks below would have nothing to say.
        FAIL() << "se esperaba DiskFullError";
    } catch (const DiskFullError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("No hay espacio en disco"))) << e.what();
    }
    const int kept = archived();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 150);
    QStringList finals;
    for (const QString& f : store_files()) {
        // A leading dot marks a staging name, so a file with one would be the remains of an
        // unfinished write.
        EXPECT_FALSE(QFileInfo(f).fileName().startsWith(QLatin1Char('.'))) << f.toStdString();
        finals << f;
    }
    // Files and rows agree in number, so the entry that failed added no file beyond those of the
    // archived documents.
    EXPECT_EQ(finals.size(), kept);
    for (const QString& f : finals) EXPECT_GT(QFileInfo(f).size(), 0) << f.toStdString();
}

// A file claiming an archived UUID with other bytes never replaces the archived one, in either order.
TEST_F(PackageImportTest, AnEntryWithOtherBytesUnderAnArchivedUuidIsRefused) {
    const GeneratedCfdi genuine = doc();
    ASSERT_EQ(_import_package_bytes(*db, account, build_zip({xml_item(genuine)}), QStringLiteral("G_01")).imported, 1);
    const QString archived_path = xml_path_of(genuine.uuid);
    QByteArray forged = genuine.xml;
    forged.replace("Total=", "Descuento=\"0\" Total=");
    const PackageStats stats = _import_package_bytes(
        *db, account, build_zip({ZipItem{QStringLiteral("falso.xml"), forged}}), QStringLiteral("F_01"));
    // The refusal counts as bad, not as a duplicate: a duplicate would tell the user that this
    // same document is already archived, which is not so.
    EXPECT_EQ(std::tie(stats.imported, stats.duplicates, stats.bad), std::make_tuple(0, 0, 1));
    EXPECT_EQ(read_all(archived_path), genuine.xml);
    EXPECT_EQ(store_files(), QStringList{archived_path});
}

// One row of the limits table. The package is a function because some packages need the size of
// the document that will be added to them, and that document is made only when the case runs.
struct LimitCase {
    const char* what;
    std::function<QByteArray(const GeneratedCfdi&)> package;
    QString refusal;  // empty: accepted and the XML imported
};

// Pads a package with entries that are not XML and so change no count. With a declared size,
// 40,000 is the compressed size: 16,777,216 / 40,000 is about 419, below the limit of 500, so only
// the size rule can react. A declared size of 0 gives plain empty entries, used to reach the entry
// limit.
std::vector<ZipItem> fillers(int count, std::uint32_t declared) {
    std::vector<ZipItem> items;
    for (int i = 0; i < count; ++i) {
        items.push_back(declared ? declared_entry(QStringLiteral("relleno%1.bin").arg(i), declared, 40000)
                                 : ZipItem{QStringLiteral("vacio%1.txt").arg(i), {}, false});
    }
    return items;
}

// Adds one real document to the padding, so that an accepted package has something to import and
// its success can be told from an import that did nothing.
QByteArray with_xml(std::vector<ZipItem> items, const GeneratedCfdi& d) {
    items.push_back(xml_item(d));
    return build_zip(items);
}

TEST_F(PackageImportTest, LimitsAreCheckedFromTheDirectoryBeforeAnythingIsExtracted) {
    const QString too_many =
        QStringLiteral("El paquete SAT supera los límites de seguridad (archivos o tamaño expandido)");
    const QString too_big = QStringLiteral("Paquete SAT contiene un XML mayor a 16 MiB");
    const QString ratio = QStringLiteral("Paquete SAT presenta compresión anómala");
    const QString not_zip = QStringLiteral("El paquete recibido no es un ZIP válido.");
    // Reaches the total exactly: 63 entries of 16 MiB, then one of 16 MiB less the size of the
    // XML, then the XML itself, which makes 64 × 16 MiB = 1 GiB. An extra of 1 passes the total
    // while each entry stays within its own limit.
    auto gib_exactly = [](const GeneratedCfdi& d, std::uint32_t extra) {
        std::vector<ZipItem> items = fillers(63, MIB16);
        items.push_back(declared_entry(QStringLiteral("resto.bin"),
                                       MIB16 - static_cast<std::uint32_t>(d.xml.size()) + extra, 40000));
        return with_xml(items, d);
    };
    auto bomb_in_disguise = [](const GeneratedCfdi&) {
        // The directory declares 2 KiB; the data expands to 4 MiB.
        ZipItem item{QStringLiteral("bomba.xml"), QByteArray(4 * 1024 * 1024, ' ')};
        item.payload = test::raw_deflate(item.data);
        // The declared size passes the entry and total limits by far. The real data are 4,194,304
        // / 2,048 = 2,048 times larger, and the refusal carries the message of the compression
        // rule.
        item.declared_size = 2048;
        return build_zip({item});
    };
    // The limits come in pairs, one value that is still accepted and the next one that is not. The
    // XML counts as an entry too: 14,999 fillers and the document make 15,000.
    const std::vector<LimitCase> cases = {
        {"15,000 entries", [](const GeneratedCfdi& d) { return with_xml(fillers(14999, 0), d); }, {}},
        {"15,001 entries", [](const GeneratedCfdi& d) { return with_xml(fillers(15000, 0), d); }, too_many},
        {"1 GiB expanded", [&](const GeneratedCfdi& d) { return gib_exactly(d, 0); }, {}},
        {"1 GiB + 1 expanded", [&](const GeneratedCfdi& d) { return gib_exactly(d, 1); }, too_many},
        {"entry of 16 MiB", [](const GeneratedCfdi& d) { return with_xml(fillers(1, MIB16), d); }, {}},
        {"non-XML entry of 16 MiB + 1", [](const GeneratedCfdi& d) { return with_xml(fillers(1, MIB16 + 1), d); },
         too_big},
        {"XML entry of 16 MiB + 1",
         [](const GeneratedCfdi& d) {
             // The size rule must give the same refusal for an XML entry as for any other, so this
             // case repeats the previous one with a different extension.
             return with_xml({declared_entry(QStringLiteral("x.xml"), MIB16 + 1, 40000)}, d);
         },
         too_big},
        {"500 times",
         [](const GeneratedCfdi& d) { return with_xml({declared_entry(QStringLiteral("a.bin"), 500000, 1000)}, d); },
         {}},
        {"501 times",
         [](const GeneratedCfdi& d) { return with_xml({declared_entry(QStringLiteral("a.bin"), 501000, 1000)}, d); },
         ratio},
        {"stored, compressed size 0",
         [](const GeneratedCfdi& d) {
             // With a compressed size of 0 there is no finite ratio to compare with 500. Such an
             // entry must pass, and must not cause a division by zero.
             return with_xml({declared_entry(QStringLiteral("vacío.bin"), 1048576, 0, false)}, d);
         },
         {}},
        {"expands past its declared size", bomb_in_disguise, ratio},
        {"not a ZIP", [](const GeneratedCfdi&) { return QByteArray("esto no es un zip"); }, not_zip},
        {"empty", [](const GeneratedCfdi&) { return QByteArray(); }, not_zip},
        {"cut short", [](const GeneratedCfdi& d) { return with_xml({}, d).left(60); }, not_zip},
    };
    // The cases share one archive, so the expected number of rows grows with each accepted case
    // and must stand still after a refused one.
    int expected_rows = 0;
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new document for each case: one that had already been imported would count as a
        // duplicate and break the expected count of 1.
        const GeneratedCfdi d = doc();
        const QByteArray raw = c.package(d);
        // Taken just before the import, so a refused package can be shown to leave the earlier
        // cases' files as they were and to add none.
        const QStringList before = store_files();
        if (c.refusal.isEmpty()) {
            const PackageStats stats = _import_package_bytes(*db, account, raw, QStringLiteral("LIMITES_01"));
            EXPECT_EQ(std::tie(stats.imported, stats.bad), std::make_tuple(1, 0));
            ++expected_rows;
        } else {
            try {
                (void)_import_package_bytes(*db, account, raw, QStringLiteral("LIMITES_01"));
                // Records the failure but lets the loop go on, so one wrong limit does not hide
                // the results of the cases after it.
                ADD_FAILURE() << "accepted";
            } catch (const ZipError& e) {
                EXPECT_EQ(e.message(), c.refusal);
            }
            EXPECT_EQ(store_files(), before);
        }
        EXPECT_EQ(archived(), expected_rows);
        EXPECT_TRUE(files_below(incoming()).isEmpty());
    }
}

TEST_F(PackageImportTest, PackageOverTheCompressedLimitIsNeitherKeptNorOpened) {
    // These bytes are not a ZIP either. Getting the message about size instead of the one about an
    // invalid ZIP shows that the size is checked first.
    const QByteArray raw(MAX_PACKAGE_BYTES + 1, 'P');
    try {
        (void)_import_package_bytes(*db, account, raw, QStringLiteral("GRANDE_01"));
        ADD_FAILURE() << "accepted";
    } catch (const ZipError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Paquete SAT excede 150 MiB comprimidos: se rechazó para evitar agotar el disco"));
    }
    // A refused package must not stay on disk, since the limit is there to spare the disk.
    EXPECT_FALSE(QFileInfo::exists(package_path(account.rfc, QStringLiteral("GRANDE_01"))));
}

TEST_F(PackageImportTest, KeptPackageIsImportedAgainFromDiskOnlyWhenItIsAZip) {
    const GeneratedCfdi d = doc();
    // A package that was never kept is an ordinary answer, not an error: the result is empty and
    // nothing is thrown.
    EXPECT_FALSE(import_kept_package(*db, account, QStringLiteral("K_01")).has_value());
    (void)_import_package_bytes(*db, account, build_zip({xml_item(d)}), QStringLiteral("K_01"));
    const std::optional<PackageStats> kept = import_kept_package(*db, account, QStringLiteral("K_01"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(std::tie(kept->imported, kept->duplicates), std::make_tuple(0, 1));

    QFile broken(package_path(account.rfc, QStringLiteral("K_02")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // A ZIP keeps its directory at the end, so the first 100 bytes have the look of a ZIP at the
    // start but no directory to read entries from.
    broken.write(build_zip({xml_item(doc())}).left(100));
    broken.close();
    EXPECT_FALSE(import_kept_package(*db, account, QStringLiteral("K_02")).has_value());
    // The identifier becomes part of a path, so one with a step to the parent folder is refused
    // outright, unlike a name that simply has no file.
    EXPECT_THROW((void)import_kept_package(*db, account, QStringLiteral("../K_01")), ValidationError);
}

TEST(LocalPackageName, KeepsSafeCharactersAndCutsTheName) {
    const QDateTime at(QDate(2026, 3, 2), QTime(9, 4, 5));
    // Only the last extension is dropped, so ".v2" stays. Letters outside plain ASCII, spaces and
    // brackets turn into underscores, a run of them into one: " (" gives a single underscore.
    // Hyphens and dots are kept. The cut to 50 characters applies to the file's own name, not to
    // the prefix with the time.
    const struct {
        QString file;
        QString expected;
    } cases[] = {
        {QStringLiteral("Paquete de enero (copia).zip"),
         QStringLiteral("IMPORTADO_20260302_090405_Paquete_de_enero_copia_")},
        {QStringLiteral("ñandú--2025.v2.zip"), QStringLiteral("IMPORTADO_20260302_090405__and_--2025.v2")},
        {QStringLiteral("sin_extension"), QStringLiteral("IMPORTADO_20260302_090405_sin_extension")},
        {QString(60, QLatin1Char('a')) + QStringLiteral(".zip"),
         QStringLiteral("IMPORTADO_20260302_090405_") + QString(50, QLatin1Char('a'))},
    };
    for (const auto& c : cases) EXPECT_EQ(local_package_name(c.file, at), c.expected) << c.file.toStdString();
}

TEST_F(PackageImportTest, ExternalZipGetsARowOfItsOwnAndAFailureIsRecorded) {
    Clock::set_fixed(QDateTime(QDate(2026, 3, 2), QTime(15, 4, 5), QTimeZone::utc()));  // 09:04:05 in Mexico City
    const GeneratedCfdi a = doc(), b = others_doc();
    const QString zip =
        env.write(QStringLiteral("traidos/Paquete de enero (copia).zip"), build_zip({xml_item(a), xml_item(b)}));

    const ExternalZipImport done = import_external_zip(*db, account.id, zip, user_id);
    const QString name = QStringLiteral("IMPORTADO_20260302_090405_Paquete_de_enero_copia_");
    // The row is loaded again from the database, so the checks see what was stored and not just
    // what the call returned.
    const DownloadRequest stored = load_request(*db, done.row.id);
    EXPECT_EQ(stored.direction, QStringLiteral("ZIP_OTRO_EQUIPO"));
    // An external ZIP has no requested period, so both dates stay empty.
    EXPECT_EQ(std::tie(stored.date_from, stored.date_to), std::make_tuple(QString(), QString()));
    // The prefix takes the place of a SAT identifier and leads back to the kept package, which has
    // the same name without it.
    EXPECT_EQ(stored.sat_request_id, QStringLiteral("LOCAL:") + name);
    EXPECT_EQ(stored.status, QStringLiteral("DESCARGADA"));
    EXPECT_EQ(stored.sat_message,
              QStringLiteral("ZIP externo importado. XML nuevos: 2 | Duplicados: 0 | No procesados: 0"));
    EXPECT_EQ(stored.requested_by, user_id);
    EXPECT_EQ(done.stats.path, package_path(account.rfc, name));
    // The package is copied into the archive, and the user's own file must still be readable
    // afterwards.
    EXPECT_EQ(read_all(done.stats.path), read_all(zip));
    const std::vector<ordered_json> events = recent(5);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["kind"], "SAT_RECUPERACION");
    EXPECT_EQ(events.front()["level"], "OK");
    EXPECT_EQ(events.front()["message"], stored.sat_message.toStdString());

    const QString bad = env.write(QStringLiteral("traidos/roto.zip"), "no soy un zip");
    // The exception reaches the caller, yet the request row stays behind with the failure, as the
    // next checks show.
    EXPECT_THROW((void)import_external_zip(*db, account.id, bad, user_id), ZipError);
    const DownloadRequest failed = account_requests(*db, account.id).front();
    EXPECT_EQ(failed.status, QStringLiteral("ERROR_LOCAL"));
    // The stored text names the error's type before its message, so the kind of failure can be
    // read from the row alone.
    EXPECT_EQ(
        failed.sat_message,
        QStringLiteral("No fue posible importar ZIP externo: ZipError: El paquete recibido no es un ZIP válido."));
    EXPECT_EQ(recent(1).front()["message"], stored.sat_message.toStdString());  // no entry for the failure

    const QString missing = env.path(QStringLiteral("traidos/no-existe.zip"));
    try {
        (void)import_external_zip(*db, account.id, missing, user_id);
        ADD_FAILURE() << "accepted";
    } catch (const FileError& e) {
        EXPECT_TRUE(e.message().contains(missing));
    }
    try {
        (void)import_external_zip(*db, account.id + 99, zip, user_id);
        ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("RFC no encontrado."));
    }
    // Two rows: the successful import and the broken ZIP. A missing file and an unknown account
    // are refused before a row is made.
    EXPECT_EQ(account_requests(*db, account.id).size(), 2u);
}

// An external ZIP import whose importer died (its row still "IMPORTANDO", part of its package archived) is
// finished by the cycle from the kept package once its stamp is stale, and never while it is fresh.
TEST_F(PackageImportTest, AnAbandonedZipImportIsFinishedByTheCycleFromItsKeptPackage) {
    const std::vector<GeneratedCfdi> docs = {doc('I'), doc('E'), doc('P')};
    std::vector<ZipItem> items;
    for (const GeneratedCfdi& d : docs) items.push_back(xml_item(d));
    const QString name = QStringLiteral("IMPORTADO_20260302_090405_enero");
    (void)_import_package_bytes(*db, account, build_zip({items[0]}), name);  // the part done before the kill
    // Replaces the kept package of one entry with the complete one. Together with the first
    // document already archived, this is the state of an import that stopped after its first
    // entry.
    platform::write_file_atomic(package_path(account.rfc, name), build_zip(items));
    // Inserts the row as an importer leaves it while it works. Nothing will ever update it, so it
    // looks alive until its stamp grows old.
    const auto abandoned = [&](const QString& id) {
        return insert_request_row(*db, account.id, user_id, DIRECTION_ZIP_OTRO_EQUIPO, QString(), QString(),
                                  LOCAL_ID_PREFIX + id, STATUS_IMPORTANDO,
                                  QStringLiteral("Importando ZIP externo: x.zip"));
    };
    const DownloadRequest kept = abandoned(name);
    // This row's package was never kept, so there is nothing to finish it from and it can only end
    // as an error.
    const DownloadRequest lost = abandoned(QStringLiteral("IMPORTADO_20260302_090405_perdido"));

    const ResumedImports fresh = resume_interrupted_imports(*db, {account.id});
    EXPECT_EQ(std::tie(fresh.resumed, fresh.failed), std::make_tuple(0, 0)) << "its importer may still be alive";
    EXPECT_EQ(load_request(*db, kept.id).status, STATUS_IMPORTANDO);

    // The clock is moved instead of waiting: one second past the limit is enough to make both rows
    // stale.
    Clock::set_fixed(Clock::now_utc().addSecs(IMPORT_STALE_SECONDS + 1));
    (void)run_monitor_cycle(*db, {account.id});
    const DownloadRequest finished = load_request(*db, kept.id);
    EXPECT_EQ(finished.status, STATUS_DESCARGADA);
    // The resumed import goes through the whole package again: the document archived before the
    // stop is the one duplicate, and the other two are new.
    EXPECT_EQ(finished.sat_message,
              QStringLiteral("ZIP externo importado. XML nuevos: 2 | Duplicados: 1 | No procesados: 0"));
    EXPECT_EQ(archived(), 3);
    const DownloadRequest failed = load_request(*db, lost.id);
    EXPECT_EQ(failed.status, STATUS_ERROR_LOCAL);
    EXPECT_TRUE(failed.sat_message.contains(QStringLiteral("importe el ZIP otra vez")))
        << failed.sat_message.toStdString();
    EXPECT_EQ(resume_interrupted_imports(*db, {account.id}).resumed, 0);  // nothing left to resume
}

// The command line is killed while it imports: it is held between two batches of entries by a write lock
// taken here after its first commit, then killed. Whatever was committed has its file; the next import completes it.
TEST_F(PackageImportTest, ImportKilledBetweenEntriesLosesNothingAndCompletesLater) {
    constexpr int ENTRIES = 700;  // more than one batch
    std::vector<GeneratedCfdi> docs;
    std::vector<ZipItem> items;
    for (int i = 0; i < ENTRIES; ++i) {
        docs.push_back(doc());
        items.push_back(xml_item(docs.back()));
    }
    // The package has to be a real file, because the process that imports it shares no memory with
    // this test.
    const QString zip = env.write(QStringLiteral("paquete.zip"), build_zip(items));

    QProcess cli;
    cli.start(test::built_program(QStringLiteral("quillan")),
              {QStringLiteral("sat"), QStringLiteral("import-zip"), QStringLiteral("--rfc"), account.rfc, zip});
    ASSERT_TRUE(cli.waitForStarted());
    UnitOfWork watcher;
    // The write lock is tried over and over without SQLite's busy handler, whose naps of milliseconds would
    // miss the moment between two batches: taken there, it holds the importer before its next batch.
    watcher.connection().exec("PRAGMA busy_timeout=0");
    bool locked = false;
    // If the importer ends before the lock is taken, the loop ends too and the assertion below
    // fails with the program's error output, instead of spinning for ever.
    while (!locked && cli.state() == QProcess::Running) {
        // A lock taken before the first commit would leave nothing archived, and the test needs an
        // import that is partly done.
        if (watcher.scalar_int("SELECT COUNT(*) FROM cfdi").value_or(0) == 0) continue;
        try {
            // Asks for the write lock at once. While the importer holds it, this throws and the
            // loop simply tries again.
            watcher.connection().exec("BEGIN IMMEDIATE");
            locked = true;
        } catch (const SQLite::Exception&) {
        }
    }
    ASSERT_TRUE(locked) << cli.readAllStandardError().toStdString();
    cli.kill();
    ASSERT_TRUE(cli.waitForFinished());
    // The lock is released only when the process is gone; earlier, the importer could take it and
    // commit another batch. The import below needs it as well.
    watcher.rollback();

    const int committed = archived();
    EXPECT_GT(committed, 0);
    EXPECT_LT(committed, ENTRIES);
    EXPECT_EQ(db->scalar_text("PRAGMA integrity_check").value_or(QString()), QStringLiteral("ok"));
    auto rows = db->query("SELECT uuid, xml_path FROM cfdi");
    // Every committed row must have its file, and the file must parse to the UUID in that row. A
    // row whose file was missing or half written would fail here.
    while (rows->executeStep()) {
        const QString path = col_text(*rows, 1);
        ASSERT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        EXPECT_EQ(ingest::parse_cfdi(path).cfdi.uuid, col_text(*rows, 0));
    }
    // Drops the open query before the same connection starts to write.
    rows.reset();

    const ExternalZipImport again = import_external_zip(*db, account.id, zip, user_id);
    // Rows decide what is new: had 250 of the 700 been committed before the kill, this import
    // would report 450 new and 250 duplicates.
    EXPECT_EQ(again.stats.imported, ENTRIES - committed);
    EXPECT_EQ(again.stats.duplicates, committed);
    EXPECT_EQ(archived(), ENTRIES);
    EXPECT_EQ(db->scalar_int("SELECT COUNT(DISTINCT uuid) FROM cfdi").value_or(0), ENTRIES);
}

}  // namespace
}  // namespace quillan::sat
