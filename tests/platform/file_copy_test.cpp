/*
 * Checks reading a file up to a size limit and writing its copy, on real files in a temporary
 * folder. A read yields the bytes together with a stamp of the source, and both are handed to the
 * write along with the source path, so a test has to give the source its time and permissions
 * before reading it. The write answers true when it made the copy, false when the target already
 * is the source or holds the same bytes, and throws FileError when it cannot make it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "platform/file_copy.h"
#include "support/temp_env.h"

namespace quillan::platform {
namespace {

class FileCopyTest : public ::testing::Test {
protected:
    // Creates the parent folders and replaces earlier contents. The file is closed when f goes out
    // of scope, so the caller finds the bytes on disk. A failed open is an EXPECT because gtest's
    // ASSERT macros need a function that returns void.
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = env.path(name);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        return path;
    }
    // The marker makes a missing file differ from an empty one in a comparison.
    static QByteArray contents(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<sin archivo>");
    }
    test::TempEnv env;
};

TEST_F(FileCopyTest, ReadStopsAtTheLimit) {
    struct Case {
        qint64 size;
        qint64 limit;
        bool read;
    };
    // The limit is inclusive: 10 bytes with a limit of 10 are read, 11 are not. Above it there is
    // no result at all, not a shortened one.
    for (const Case& c : {Case{0, 10, true}, Case{10, 10, true}, Case{11, 10, false}, Case{70000, 69999, false},
                          Case{70000, 1 << 20, true}}) {
        const QString path = write(QStringLiteral("f.xml"), QByteArray(c.size, 'x'));
        const auto result = read_bounded(path, c.limit);
        ASSERT_EQ(result.has_value(), c.read) << c.size << " " << c.limit;
        if (result) {
            EXPECT_EQ(result->bytes, QByteArray(c.size, 'x'));
        }
    }
    EXPECT_THROW((void)read_bounded(env.path(QStringLiteral("falta.xml")), 10), FileError);
    EXPECT_THROW((void)read_bounded(env.path(QString()), 10), FileError);  // a folder
}

TEST_F(FileCopyTest, CopyKeepsTimeAndPermissionsAndMakesItsFolders) {
    const QString source = write(QStringLiteral("origen/a.xml"), "<a/>");
    // The 250 milliseconds show whether the copy keeps the time finer than whole seconds.
    const QDateTime mtime = QDateTime::fromString(QStringLiteral("2021-03-04T05:06:07.250Z"), Qt::ISODateWithMs);
    {
        // setFileTime needs an open file; the block closes it again before the source is read.
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(mtime, QFileDevice::FileModificationTime));
    }
    const auto perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    ASSERT_TRUE(QFile::setPermissions(source, perms));
    const auto read = read_bounded(source, 100);
    ASSERT_TRUE(read);

    const QString target = env.path(QStringLiteral("almacen/2021/03-Marzo/Emitidas/a.xml"));
    EXPECT_TRUE(write_copy(source, read->stamp, target, read->bytes));
    EXPECT_EQ(contents(target), QByteArray("<a/>"));
    const QFileInfo copied(target);
    EXPECT_EQ(copied.lastModified().toUTC(), mtime);
    EXPECT_EQ(copied.permissions(), QFileInfo(source).permissions());
    // On Unix, Qt also reports what the current user may do, as ReadUser and WriteUser; these are
    // masked out to compare the bits that were set.
    EXPECT_EQ(copied.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), perms);

    // Another file at the target is never replaced: other bytes are an error, the same bytes are already
    // the copy; the source itself is left exactly as it is.
    write(QStringLiteral("almacen/otro.xml"), "<viejo>contenido más largo</viejo>");
    EXPECT_THROW((void)write_copy(source, read->stamp, env.path(QStringLiteral("almacen/otro.xml")), read->bytes),
                 FileError);
    EXPECT_EQ(contents(env.path(QStringLiteral("almacen/otro.xml"))), QByteArray("<viejo>contenido más largo</viejo>"));
    write(QStringLiteral("almacen/igual.xml"), "<a/>");
    EXPECT_FALSE(write_copy(source, read->stamp, env.path(QStringLiteral("almacen/igual.xml")), read->bytes));
    // The bytes differ from the file's and still there is no error: a target that is the source
    // itself is recognised before contents matter. The same goes for the path with .. further
    // down.
    EXPECT_FALSE(write_copy(source, read->stamp, source, QByteArray("no debe escribirse")));
    EXPECT_EQ(contents(source), QByteArray("<a/>"));
    EXPECT_FALSE(write_copy(source, read->stamp, env.path(QStringLiteral("origen/../origen/a.xml")), "x"));
}

TEST_F(FileCopyTest, NewCopyHasExactlyTheSourcesPermissionBitsWhateverTheCreationMask) {
    // 0640 and 0444 pass through a usual mask of 022; 0666 and 0777 lose bits to it and are set again.
    int n = 0;
    for (const mode_t mode : {0640, 0444, 0666, 0777, 0600}) {
        const QString name = QStringLiteral("permisos/%1.xml").arg(n++);
        const QString source = write(QStringLiteral("origen/") + name, "<a/>");
        // Set after writing, since 0444 would keep an ordinary user from opening the file to write
        // it.
        ASSERT_EQ(::chmod(QFile::encodeName(source).constData(), mode), 0);
        const auto read = read_bounded(source, 100);
        ASSERT_TRUE(read);
        const QString target = env.path(QStringLiteral("almacen/") + name);
        ASSERT_TRUE(write_copy(source, read->stamp, target, read->bytes));
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
        // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file
        // type that st_mode also carries.
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(contents(target), QByteArray("<a/>"));
    }
}

TEST_F(FileCopyTest, UnwritableTargetIsAFileError) {
    const QString source = write(QStringLiteral("a.xml"), "<a/>");
    const auto read = read_bounded(source, 100);
    ASSERT_TRUE(read);
    // A plain file where a folder is needed makes the target impossible even for root, whom
    // permission bits would not stop.
    write(QStringLiteral("bloqueo"), "un archivo, no una carpeta");
    try {
        (void)write_copy(source, read->stamp, env.path(QStringLiteral("bloqueo/a.xml")), read->bytes);
        FAIL() << "se esperaba FileError";
    } catch (const FileError& e) {
        // The message has to name the source, so the exception is caught here and not just
        // expected.
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(source)) << e.what();
    }
}

}  // namespace
}  // namespace quillan::platform
