/*
 * Checks where the XML store puts an invoice and how existing files are brought into that layout.
 * The path cases go from a date to a year and month, from the two parties to a direction folder,
 * and from there to a complete target path. The organizing cases build files and database rows
 * separately, so that either can be missing or out of step, then run the reorganization and
 * compare its statistics, the stored paths and the folders that remain.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "ingest/xml_store.h"
#include "support/small_disk.h"
#include "support/temp_env.h"

namespace quillan::ingest {
namespace {

const QString RFC = QStringLiteral("EKU9003173C9");

TEST(XmlStorePaths, YearAndMonthOfEveryDateForm) {
    // Values that hold no usable date fall back to the current month, so the clock is fixed to
    // give those cases a known answer, July 2026.
    Clock::set_fixed(QDateTime(QDate(2026, 7, 4), QTime(12, 0), Qt::UTC));
    const struct {
        const char* value;
        int year;
        int month;
    } cases[] = {
        {"2025-02-28T23:59:59", 2025, 2},
        {"2025-02-28 23:59:59", 2025, 2},
        {"2025-02-28", 2025, 2},
        {"28/02/2025", 2025, 2},
        {"  2025-02-28T23:59:59.250Z ", 2025, 2},
        {"2025-2-3T4:05:06", 2025, 2},
        {"3/11/2024", 2024, 11},
        {"2024-11-30T10:00", 2024, 11},  // the date part alone
        {"20231105", 2023, 11},          // ISO 8601 basic form
        {"2023-11-05T10:00:00+06:00", 2023, 11},
        {"", 2026, 7},
        {"sin fecha", 2026, 7},
        {"2025-02-30", 2026, 7},  // no such day
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_year_month(QString::fromUtf8(c.value)), std::make_pair(c.year, c.month)) << c.value;
    }
    // The fixed time is set on the Clock class and not on an object of this test, so it is cleared
    // for the tests that follow. The loop uses EXPECT and not ASSERT, so a mismatch does not skip
    // this line.
    Clock::set_fixed(QDateTime());
}

TEST(XmlStorePaths, MonthNamesAndDirections) {
    EXPECT_EQ(month_dir_name(1), QStringLiteral("01-Enero"));
    EXPECT_EQ(month_dir_name(9), QStringLiteral("09-Septiembre"));
    EXPECT_EQ(month_dir_name(12), QStringLiteral("12-Diciembre"));
    // A number outside 1 to 12 gets its two digits without a month name, and does not raise an
    // error.
    EXPECT_EQ(month_dir_name(0), QStringLiteral("00"));
    EXPECT_EQ(month_dir_name(13), QStringLiteral("13"));
    const struct {
        const char* rfc;
        const char* emisor;
        const char* receptor;
        const char* folder;
    } cases[] = {
        {"EKU9003173C9", "EKU9003173C9", "XIA190128J61", "Emitidas"},
        {"EKU9003173C9", "XIA190128J61", "EKU9003173C9", "Recibidas"},
        {"EKU9003173C9", "EKU9003173C9", "EKU9003173C9", "Emitidas"},  // self-issued
        {" eku9003173c9", "EKU9003173C9 ", "X", "Emitidas"},
        {"EKU9003173C9", "XIA190128J61", " eku9003173c9", "Recibidas"},
        {"EKU9003173C9", "XIA190128J61", "XAXX010101000", "Otros"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(direction_folder(QString::fromLatin1(c.rfc), QString::fromLatin1(c.emisor),
                                   QString::fromLatin1(c.receptor)),
                  QString::fromLatin1(c.folder))
            << c.rfc << " " << c.emisor << " " << c.receptor;
    }
}

TEST(XmlStorePaths, TargetNamesStayInsideTheirFolder) {
    test::TempEnv env;
    const QString root = env.path(QStringLiteral("xml"));
    const QString folder = QDir(root).filePath(QStringLiteral("EKU9003173C9/2024/03-Marzo/Recibidas"));
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"ABC", "ABC.xml"},
        {"  ABC  ", "ABC.xml"},
        {"", "CFDI.xml"},
        {"Factura.XML", "Factura.XML"},
        {"../../../../etc/passwd", "passwd.xml"},
        {"..\\..\\win.ini", "win.ini.xml"},
        {"sub/", ".xml"},
        {"..", "...xml"},
    };
    for (const auto& c : cases) {
        const QString target = xml_target(root, RFC, QStringLiteral("2024-03-09T10:00:00"), QString::fromLatin1(c.name),
                                          QStringLiteral("XIA190128J61"), RFC);
        EXPECT_EQ(target, QDir(folder).filePath(QString::fromLatin1(c.file))) << c.name;
    }
    // xml_target creates the folder it names, whereas month_folder called with false just works
    // out the path; the check on the 2019 folder further down confirms that.
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(month_folder(root, RFC, QStringLiteral("2019-12-01"), false),
              QDir(root).filePath(QStringLiteral("EKU9003173C9/2019/12-Diciembre")));
    EXPECT_EQ(month_folder(root + QLatin1Char('/'), RFC, QStringLiteral("2019-12-01"), false),
              QDir(root).filePath(QStringLiteral("EKU9003173C9/2019/12-Diciembre")));
    EXPECT_FALSE(QFileInfo::exists(QDir(root).filePath(QStringLiteral("EKU9003173C9/2019"))));
    // The owner's RFC becomes a folder name directly below the root, so anything that is empty,
    // refers to another folder or contains a separator or a drive is refused before a path is
    // built.
    for (const char* bad : {"", ".", "..", "../OTRO", "A/B", "A\\B", "C:"}) {
        EXPECT_THROW((void)month_folder(root, QString::fromLatin1(bad), QStringLiteral("2024-01-01")), ValidationError)
            << bad;
    }
}

// Sets up one owner's folder in the store and lets each test place files and rows independently.
// file() and row() do not check each other, which is what allows a row without its file or a file
// without its row.
class OrganizeTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
        root = config::xml_dir();
        base = QDir(root).filePath(RFC);
    }
    // Takes a path relative to the owner's folder, creates the folders above it and returns the
    // full path, ready to be passed to row().
    QString file(const QString& relative, const QByteArray& content = "<x/>") {
        const QString path = QDir(base).filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    // Fills each column the table needs with a neutral value and leaves open those that decide the
    // target: the UUID, the two parties and the date. The insert is committed so that the
    // reorganization starts without an open transaction.
    std::int64_t row(const QString& uuid, const QString& xml_path, const QString& emisor, const QString& receptor,
                     const QString& fecha = QStringLiteral("2024-03-15T10:00:00")) {
        db->exec(
            "INSERT INTO cfdi (rfc_owner, uuid, serie, folio, fecha, tipo, version, rfc_emisor, nombre_emisor, "
            "rfc_receptor, "
            "nombre_receptor, subtotal, descuento, total, moneda, tipo_cambio, metodo_pago, forma_pago, uso_cfdi, "
            "iva_16, "
            "iva_8, iva_0, iva_exento_base, iva_retenido, isr_retenido, ieps, tiene_pago, tiene_nomina, "
            "tiene_carta_porte, "
            "estado, xml_path, sha256, imported_at) VALUES (?, ?, '', '', ?, 'I', '4.0', ?, '', ?, '', 0, 0, 0, '', 1, "
            "'', "
            "'', '', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'LOCAL', ?, '', '2024-03-15 10:00:00.000000')",
            {RFC, uuid, fecha, emisor, receptor, xml_path});
        db->commit();
        return db->last_insert_id();
    }
    QString path_of(std::int64_t id) { return *db->scalar_text("SELECT xml_path FROM cfdi WHERE id = ?", {id}); }
    // A missing file reads as empty text, so comparing with non-empty content also proves that the
    // file exists.
    QString read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    QString root;
    QString base;
};

TEST_F(OrganizeTest, MovesTheOldLayoutRepairsPathsAndRemovesEmptiedFolders) {
    const QString other = QStringLiteral("XIA190128J61");
    const QString old_issued = file(QStringLiteral("2024/03/AAA.xml"), "emitida");
    const QString old_received = file(QStringLiteral("2024/03/BBB.xml"), "recibida");
    const QString old_self = file(QStringLiteral("2024/03/CCC.xml"), "propia");
    const std::int64_t issued = row(QStringLiteral("AAA"), old_issued, RFC, other);
    const std::int64_t received = row(QStringLiteral("BBB"), old_received, other, RFC);
    const std::int64_t self = row(QStringLiteral("CCC"), old_self, RFC, RFC);
    // Both the old file and one at the target with the same bytes: the old one goes, the target stays.
    const QString old_kept = file(QStringLiteral("2023/11/DDD.xml"), "actual");
    const QString kept_target = file(QStringLiteral("2023/11-Noviembre/Emitidas/DDD.xml"), "actual");
    const std::int64_t kept = row(QStringLiteral("DDD"), old_kept, RFC, other, QStringLiteral("2023-11-02"));
    // The old file is gone but the target exists: only the path is repaired.
    const QString repaired_target = file(QStringLiteral("2022/01-Enero/Recibidas/EEE.xml"));
    const std::int64_t repaired = row(QStringLiteral("EEE"), QDir(base).filePath(QStringLiteral("2022/01/EEE.xml")),
                                      other, RFC, QStringLiteral("2022-01-05"));
    // Neither exists: the stale path stays.
    const QString stale = QDir(base).filePath(QStringLiteral("2021/05/FFF.xml"));
    const std::int64_t missing = row(QStringLiteral("FFF"), stale, RFC, other, QStringLiteral("2021-05-05"));
    // Folders of other owners inside the RFC folder are never removed, even when empty.
    QDir().mkpath(QDir(base).filePath(QStringLiteral("RETENCIONES/2024")));
    QDir().mkpath(QDir(base).filePath(QStringLiteral("_incoming/paquete")));
    QDir().mkpath(QDir(base).filePath(QStringLiteral("2020/vacia/mas")));

    const OrganizeStats stats = organize_existing(*db, root, RFC);
    // Moved counts AAA, BBB, CCC and also DDD, whose old file was dropped in favour of the
    // identical target. Updated adds EEE, where only the path changed, which makes five. FFF has
    // no file anywhere and counts neither as a change nor as an error.
    EXPECT_EQ(stats.moved, 4);
    EXPECT_EQ(stats.updated, 5);
    EXPECT_EQ(stats.errors, 0);
    EXPECT_EQ(stats.base, base);

    const QString march = QDir(base).filePath(QStringLiteral("2024/03-Marzo"));
    EXPECT_EQ(path_of(issued), QDir(march).filePath(QStringLiteral("Emitidas/AAA.xml")));
    EXPECT_EQ(path_of(received), QDir(march).filePath(QStringLiteral("Recibidas/BBB.xml")));
    EXPECT_EQ(path_of(self), QDir(march).filePath(QStringLiteral("Emitidas/CCC.xml")));
    EXPECT_EQ(read(path_of(issued)), QStringLiteral("emitida"));
    EXPECT_EQ(path_of(kept), kept_target);
    EXPECT_EQ(read(kept_target), QStringLiteral("actual"));
    EXPECT_FALSE(QFileInfo::exists(old_kept));
    EXPECT_EQ(path_of(repaired), repaired_target);
    EXPECT_EQ(path_of(missing), stale);

    for (const char* gone : {"2024/03", "2023/11", "2022/01", "2020"}) {
        EXPECT_FALSE(QFileInfo::exists(QDir(base).filePath(QString::fromLatin1(gone)))) << gone;
    }
    // The last entry is the owner's folder itself, which stays whatever is removed below it.
    for (const char* kept_dir : {"RETENCIONES/2024", "_incoming/paquete", "."}) {
        EXPECT_TRUE(QFileInfo(QDir(base).filePath(QString::fromLatin1(kept_dir))).isDir()) << kept_dir;
    }
    // The missing row's target folder was created by xml_target and then removed as empty.
    EXPECT_FALSE(QFileInfo::exists(QDir(base).filePath(QStringLiteral("2021"))));

    // A second run finds everything in place.
    const OrganizeStats again = organize_existing(*db, root, RFC);
    // FFF is still missing in this run, so a total of zero also shows that a stale row is not
    // reported again.
    EXPECT_EQ(again.moved + again.updated + again.errors, 0);
}

// An old file whose target already holds other bytes is never deleted nor written over: the row counts
// as an error and both files stay. Temporary files of a writer that died are swept first.
TEST_F(OrganizeTest, NeverDeletesADifferentFileAndSweepsDeadWritersLeftovers) {
    const QString old_file = file(QStringLiteral("2023/11/DDD.xml"), "vieja");
    const QString target = file(QStringLiteral("2023/11-Noviembre/Emitidas/DDD.xml"), "actual");
    const std::int64_t id =
        row(QStringLiteral("DDD"), old_file, RFC, QStringLiteral("XIA190128J61"), QStringLiteral("2023-11-02"));
    // The name carries the writer's process number: for process 4242 it would be
    // .EEE.xml.4242-0.part. The number belongs to a process that has ended, so nobody can still be
    // writing the file.
    const QString leftover =
        file(QStringLiteral("2023/11-Noviembre/Emitidas/.EEE.xml.%1-0.part").arg(test::dead_pid()), "<a medias");

    const OrganizeStats stats = organize_existing(*db, root, RFC);
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(stats.moved, 0);
    EXPECT_EQ(read(old_file), QStringLiteral("vieja"));
    EXPECT_EQ(read(target), QStringLiteral("actual"));
    // The row keeps pointing at the old file, which still holds the content it was recorded for.
    EXPECT_EQ(path_of(id), old_file);
    EXPECT_FALSE(QFileInfo::exists(leftover));
}

// A move from another file system onto a full disk: the copy fails midway, the old file stays where it
// was with its row pointing at it, and nothing appears under the target name.
TEST_F(OrganizeTest, AMoveAcrossFileSystemsOntoAFullDiskKeepsTheOldFile) {
    // The small disk is mounted as the store's root while the old file lies outside it. A rename
    // cannot cross file systems, so the move has to copy first and delete the old file afterwards.
    test::SmallDisk disk(root, 256 * 1024);
    QUILLAN_REQUIRE_SMALL_DISK(disk);
    const QString old_file = env.write(QStringLiteral("otro-disco/AAA.xml"), QByteArray(64 * 1024, 'x'));
    const std::int64_t id = row(QStringLiteral("AAA"), old_file, RFC, QStringLiteral("XIA190128J61"));
    // The file has 65,536 bytes and 16,384 are left free, so the copy starts and then runs out of
    // room.
    disk.fill_leaving(16 * 1024);

    const OrganizeStats stats = organize_existing(*db, root, RFC);
    EXPECT_EQ(stats.errors, 1);
    EXPECT_EQ(read(old_file), QString(64 * 1024, QLatin1Char('x')));
    EXPECT_EQ(path_of(id), old_file);
    EXPECT_FALSE(QFileInfo::exists(QDir(base).filePath(QStringLiteral("2024/03-Marzo/Emitidas/AAA.xml"))));
    QStringList names;
    // Hidden files are listed too, so a partial copy under a temporary name would be found.
    for (QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();)
        names << QDir(root).relativeFilePath(it.next());
    EXPECT_EQ(names, QStringList{QStringLiteral("relleno.bin")});
}

TEST_F(OrganizeTest, AFailedRowLeavesTheFlagUnsetUntilARunWithoutErrors) {
    const QString other = QStringLiteral("XIA190128J61");
    const std::int64_t good = row(QStringLiteral("AAA"), file(QStringLiteral("2024/03/AAA.xml")), RFC, other);
    const std::int64_t bad =
        row(QStringLiteral("BBB"), file(QStringLiteral("2024/04/BBB.xml")), other, RFC, QStringLiteral("2024-04-01"));
    // A plain file where the direction folder must go makes that row fail.
    file(QStringLiteral("2024/04-Abril/Recibidas"), "estorbo");

    EXPECT_FALSE(xml_layout_current(RFC));
    const OrganizeStats first = migrate_rfc_xml_layout(*db, RFC);
    EXPECT_EQ(first.errors, 1);
    // The failing row does not stop the run: AAA is moved although BBB cannot be. The layout flag
    // stays unset because of the one error, so the work will be tried again.
    EXPECT_EQ(first.moved, 1);
    EXPECT_FALSE(xml_layout_current(RFC));
    EXPECT_TRUE(path_of(good).endsWith(QStringLiteral("03-Marzo/Emitidas/AAA.xml")));

    QFile::remove(QDir(base).filePath(QStringLiteral("2024/04-Abril/Recibidas")));
    const OrganizeStats second = migrate_rfc_xml_layout(*db, RFC);
    EXPECT_EQ(second.errors, 0);
    // Only BBB is left to move, since AAA is already in place and does not count a second time.
    EXPECT_EQ(second.moved, 1);
    EXPECT_TRUE(xml_layout_current(RFC));
    EXPECT_TRUE(path_of(bad).endsWith(QStringLiteral("04-Abril/Recibidas/BBB.xml")));

    const auto events = recent(5);
    // Each run logs one event, and the newest comes first, so events[0] describes the second run
    // with its single move and no errors. The size is asserted because the lines below index into
    // the list.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["kind"], "XML_ALMACEN");
    EXPECT_EQ(events[0]["level"], "INFO");
    EXPECT_EQ(json_qstring(events[0]["message"]),
              QStringLiteral("Almacén XML organizado en Emitidas/Recibidas para EKU9003173C9: "
                             "{\"moved\": 1, \"updated\": 1, \"errors\": 0, \"base\": \"%1\"}")
                  .arg(base));
}

TEST_F(OrganizeTest, RemovingEmptyFoldersGoesDeepestFirst) {
    QDir().mkpath(QDir(base).filePath(QStringLiteral("a/b/c")));
    QDir().mkpath(QDir(base).filePath(QStringLiteral("a/d")));
    file(QStringLiteral("e/f/lleno.xml"));
    QDir().mkpath(QDir(base).filePath(QStringLiteral("retenciones/x")));  // compared in upper case
    // The order matters for the count: a and a/b become empty only once their subfolders are gone.
    // Going from the top down, a single pass would remove just c and d.
    EXPECT_EQ(_remove_empty_dirs(base), 4);                               // c, b, d, a
    EXPECT_TRUE(QFileInfo::exists(QDir(base).filePath(QStringLiteral("e/f/lleno.xml"))));
    // This folder is empty as well, but its name is one of those that are kept, whatever the case
    // it is written in.
    EXPECT_TRUE(QFileInfo::exists(QDir(base).filePath(QStringLiteral("retenciones/x"))));
    EXPECT_TRUE(QFileInfo(base).isDir());
}

}  // namespace
}  // namespace quillan::ingest
