#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "platform/file_copy.h"
#include "platform/store_files.h"
#include "support/small_disk.h"
#include "support/temp_env.h"

namespace quillan::platform {
namespace {

QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<sin archivo>");
}

QString put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path;
}

// Every file below `root` (hidden ones too), relative to it.
QStringList files_below(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

TEST(StoreFiles, TemporaryNamesAreRecognisedAndOnlyDeadWritersLeftoversGo) {
    test::TempEnv env;
    const QString folder = env.path(QStringLiteral("xml/AAA010101AAA/2024/03-Marzo/Emitidas"));
    const QString uuid_file = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001.xml");
    const qint64 gone = test::dead_pid();
    const QString dead = put(QDir(folder).filePath(QStringLiteral(".%1.%2-7.part").arg(uuid_file).arg(gone)), "<medio");
    const QString mine =
        put(QDir(folder).filePath(QStringLiteral(".%1.%2-0.part").arg(uuid_file).arg(::getpid())), "<en curso");
    const QString final_file = put(QDir(folder).filePath(uuid_file), "<completo/>");
    const QString user_file = put(QDir(folder).filePath(QStringLiteral(".notas.part")), "del usuario");
    const QString staged =
        put(env.path(QStringLiteral("xml/AAA010101AAA/_incoming/.entrada.xml.%1-3.part").arg(gone)), "x");

    EXPECT_TRUE(is_store_temp_name(QFileInfo(dead).fileName()));
    EXPECT_TRUE(is_store_temp_name(QFileInfo(mine).fileName()));
    for (const char* name : {"0A1B2C3D-0000-4000-8000-000000000001.xml", ".notas.part", ".a.12.part", ".a.-1-2.part",
                             "a.12-3.part", ".a.12-x.part"}) {
        EXPECT_FALSE(is_store_temp_name(QString::fromUtf8(name))) << name;
    }

    EXPECT_EQ(remove_store_leftovers(env.path(QStringLiteral("xml"))), 2);
    EXPECT_FALSE(QFileInfo::exists(dead));
    EXPECT_FALSE(QFileInfo::exists(staged));
    EXPECT_TRUE(QFileInfo::exists(mine));  // a write of this very process, still going
    EXPECT_EQ(contents(final_file), QByteArray("<completo/>"));
    EXPECT_EQ(contents(user_file), QByteArray("del usuario"));
    EXPECT_EQ(remove_store_leftovers(env.path(QStringLiteral("no-existe"))), 0);
}

// The start-up walks the store only when a writer's marker says that one died: a live marker (this
// process's, made by its first write) costs one folder listing, a dead one a whole sweep, and then goes.
TEST(StoreFiles, TheStartUpSweepsOnlyAfterAWriterDied) {
    test::TempEnv env;
    const QString data = env.path(QStringLiteral("datos"));
    const QString root = QDir(data).filePath(QStringLiteral("xml"));
    set_store_root(root);
    (void)write_store_file(QDir(root).filePath(QStringLiteral("R/A.xml")), "<a/>", false);
    const QString mine = QDir(data).filePath(QStringLiteral(".escritura-xml.%1-0.part").arg(::getpid()));
    EXPECT_TRUE(QFileInfo::exists(mine));

    const qint64 gone = test::dead_pid();
    const QString leftover = put(QDir(root).filePath(QStringLiteral("R/.B.xml.%1-0.part").arg(gone)), "<b");
    EXPECT_EQ(remove_store_leftovers_after_crash(root), 0);
    EXPECT_TRUE(QFileInfo::exists(leftover));  // no writer died as far as the markers say

    const QString dead_marker = put(QDir(data).filePath(QStringLiteral(".escritura-xml.%1-0.part").arg(gone)), "");
    EXPECT_EQ(remove_store_leftovers_after_crash(root), 1);
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_FALSE(QFileInfo::exists(dead_marker));
    EXPECT_TRUE(QFileInfo::exists(mine));
    EXPECT_EQ(files_below(root), QStringList{QStringLiteral("R/A.xml")});
}

TEST(StoreFiles, AFinalNameIsNeverReplacedByOtherBytes) {
    test::TempEnv env;
    const QString target = env.path(QStringLiteral("almacen/A.xml"));
    EXPECT_EQ(write_store_file(target, "<original/>", true), Placed::Written);
    EXPECT_EQ(write_store_file(target, "<original/>", false), Placed::AlreadyThere);
    try {
        (void)write_store_file(target, "<falso/>", false, QStringLiteral("respaldo.zip"));
        FAIL() << "se esperaba FileError";
    } catch (const FileError& e) {
        const QString text = e.message();
        EXPECT_TRUE(text.contains(target)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("respaldo.zip"))) << text.toStdString();
        EXPECT_EQ(text.count(QStringLiteral("SHA-256")), 2) << text.toStdString();
    }
    EXPECT_EQ(contents(target), QByteArray("<original/>"));

    // A copy onto another file, and a move onto one: refused, both files stay as they were.
    const QString source = put(env.path(QStringLiteral("origen/A.xml")), "<otro/>");
    const auto read = read_bounded(source, 100);
    ASSERT_TRUE(read);
    EXPECT_THROW((void)write_copy(source, read->stamp, target, read->bytes), FileError);
    EXPECT_THROW((void)move_into_store(source, target), FileError);
    EXPECT_EQ(contents(target), QByteArray("<original/>"));
    EXPECT_EQ(contents(source), QByteArray("<otro/>"));

    // A move onto the same bytes drops the source; a move to a free name moves it, making its folder.
    const QString twin = put(env.path(QStringLiteral("origen/gemelo.xml")), "<original/>");
    EXPECT_EQ(move_into_store(twin, target), Placed::AlreadyThere);
    EXPECT_FALSE(QFileInfo::exists(twin));
    const QString moved = env.path(QStringLiteral("almacen/2024/B.xml"));
    EXPECT_EQ(move_into_store(source, moved), Placed::Written);
    EXPECT_EQ(contents(moved), QByteArray("<otro/>"));
    EXPECT_FALSE(QFileInfo::exists(source));
    EXPECT_EQ(files_below(env.path(QStringLiteral("almacen"))),
              (QStringList{QStringLiteral("2024/B.xml"), QStringLiteral("A.xml")}));
}

// A real full disk under each writer: the write fails with DiskFullError and nothing is left, neither
// under the final name nor under a temporary one; a move keeps its source.
TEST(StoreFiles, AFullDiskLeavesNoFileUnderAnyName) {
    test::TempEnv env;
    test::SmallDisk disk(env.path(QStringLiteral("almacen")), 256 * 1024);
    QUILLAN_REQUIRE_SMALL_DISK(disk);
    const QByteArray big(64 * 1024, 'x');  // larger than the room left: the write starts and then fails
    const QString source = put(env.path(QStringLiteral("origen/A.xml")), big);
    const auto read = read_bounded(source, big.size());
    ASSERT_TRUE(read);
    disk.fill_leaving(16 * 1024);

    struct Writer {
        const char* name;
        std::function<void(const QString& target)> write;
    };
    const std::vector<Writer> writers = {
        {"write_copy", [&](const QString& t) { (void)write_copy(source, read->stamp, t, read->bytes); }},
        {"write_store_file", [&](const QString& t) { (void)write_store_file(t, big, true); }},
        {"move_into_store", [&](const QString& t) { (void)move_into_store(source, t); }},  // across file systems
        {"StoreFileWriter",
         [&](const QString& t) {
             StoreFileWriter w(t);
             for (int i = 0; i < 8; ++i) w.write(big);
             (void)w.keep(true);
         }},
    };
    for (const Writer& w : writers) {
        const QString target = QDir(disk.folder()).filePath(QStringLiteral("RFC/2024/01-Enero/Emitidas/A.xml"));
        try {
            w.write(target);
            ADD_FAILURE() << w.name << ": se esperaba DiskFullError";
        } catch (const DiskFullError& e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("No hay espacio en disco"))) << e.what();
        }
        EXPECT_EQ(files_below(disk.folder()), QStringList{QStringLiteral("relleno.bin")}) << w.name;
        EXPECT_EQ(contents(source), big) << w.name;
    }
}

}  // namespace
}  // namespace quillan::platform
