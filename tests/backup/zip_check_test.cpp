/*
 * Feeds hand-made ZIP files to the validator and compares the verdict with an expected text. A ZIP
 * is built in memory, patched where a builder can't express the case, saved to one fixed path and
 * validated there. The verdict is either the number of accepted entries or the error message, so
 * accepted and refused cases share one comparison. Covered are unsafe names, duplicates, a
 * symbolic link, declared sizes, the entry count and data that is no ZIP.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "backup/zip_check.h"
#include "core/errors.h"
#include "support/temp_env.h"
#include "support/zip_builder.h"

namespace quillan::backup {
namespace {

const QString UNSAFE = QStringLiteral("Ruta insegura en respaldo");
const QString LIMITS = QStringLiteral("Respaldo excede límites seguros de restauración");

// Reuses one path and truncates it, so a path from an earlier call now holds the newer ZIP. The
// file is closed when f goes out of scope, which puts the bytes on disk before the validator opens
// them.
QString save(const test::TempEnv& env, const QByteArray& zip) {
    const QString path = env.path(QStringLiteral("plain.zip"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(zip);
    return path;
}

// Turns both results into text: three accepted entries give "3", and a refusal gives its message.
QString outcome(const QString& path) {
    try {
        return QString::number(validate_zip(path).size());
    } catch (const Error& e) {
        return e.message();
    }
}

TEST(ZipCheckTest, EntryNameTable) {
    test::TempEnv env;
    struct Case {
        std::vector<QString> names;
        QString expected;
    };
    // The null goes in as a QChar so that the name keeps its full 12 characters instead of ending
    // at "data/a".
    const QString nul = QStringLiteral("data/a") + QChar(0) + QStringLiteral("b.xml");
    // Dots are refused as a whole path part, as in "data/x/..", but allowed inside one, as in
    // "..x" or "ok..xml". The last two rows are duplicates, the second differing just by a
    // trailing slash.
    const std::vector<Case> cases = {
        {{QStringLiteral("data/cfdi_local.sqlite3"), QStringLiteral("data/xml/a.xml"), QStringLiteral("MANIFEST.json")},
         QStringLiteral("3")},
        {{QStringLiteral("data/"), QStringLiteral("data/ñandú/árbol.xml")}, QStringLiteral("2")},
        {{QStringLiteral("data/..x/ok..xml")}, QStringLiteral("1")},
        {{QStringLiteral("../fuera.xml")}, UNSAFE},
        {{QStringLiteral("data/../../fuera.xml")}, UNSAFE},
        {{QStringLiteral("data/x/..")}, UNSAFE},
        {{QStringLiteral("data\\x.xml")}, UNSAFE},
        {{QStringLiteral("C:/x.xml")}, UNSAFE},
        {{QStringLiteral("data/a:b")}, UNSAFE},
        {{QStringLiteral("/etc/passwd")}, UNSAFE},
        {{QString()}, UNSAFE},
        {{nul}, UNSAFE},
        {{QStringLiteral("data/a.xml"), QStringLiteral("data/a.xml")}, UNSAFE},
        {{QStringLiteral("data/a"), QStringLiteral("data/a/")}, UNSAFE},
    };
    for (const Case& c : cases) {
        std::vector<test::ZipItem> items;
        for (const QString& n : c.names) items.emplace_back(n, QByteArray("contenido"));
        EXPECT_EQ(outcome(save(env, test::build_zip(items))), c.expected) << c.names.front().toStdString();
    }
}

TEST(ZipCheckTest, SymlinkEntryIsRefused) {
    test::TempEnv env;
    QByteArray zip = test::build_zip({{QStringLiteral("data/enlace"), QByteArray("/etc/passwd"), false}});
    // Finds the first central directory header, where the file attributes live; the local header
    // before the data has no such field.
    const qsizetype at = zip.indexOf(QByteArrayLiteral("PK\x01\x02"));
    ASSERT_GE(at, 0);
    zip[at + 5] = 3;  // made by Unix
    // Octal 0120777 is the Unix mode of a symbolic link, 0xA1FF, and it belongs in the upper 16
    // bits of the attributes. The loop writes it low byte first at offset 38: 00 00 FF A1.
    const quint32 external = 0120777u << 16;
    for (int i = 0; i < 4; ++i) zip[at + 38 + i] = static_cast<char>((external >> (8 * i)) & 0xff);
    EXPECT_EQ(outcome(save(env, zip)), UNSAFE);
}

TEST(ZipCheckTest, LimitsCountDeclaredSizesAndEntries) {
    test::TempEnv env;
    // Eleven entries declaring 4 GiB each pass 40 GiB in total although each alone is allowed.
    std::vector<test::ZipItem> items;
    for (int i = 0; i < 11; ++i) {
        items.push_back(test::declared_entry(QStringLiteral("data/b%1").arg(i), 0xfffffff0u, 16));
    }
    EXPECT_EQ(outcome(save(env, test::build_zip(items))), LIMITS);
    // Nine entries declare 9 x 4,294,967,280 = 38,654,705,520 bytes, below the 42,949,672,960 of
    // 40 GiB, so the same kind of entry is now accepted.
    items.resize(9);
    EXPECT_EQ(outcome(save(env, test::build_zip(items))), QStringLiteral("9"));

    // An end record announcing 300,001 entries is refused before the directory is read.
    QByteArray eocd = QByteArrayLiteral("PK\x05\x06") + QByteArray(18, '\0');
    eocd[8] = eocd[10] = static_cast<char>(300001 & 0xff);
    eocd[9] = eocd[11] = static_cast<char>((300001 >> 8) & 0xff);
    // 300,001 does not fit in two bytes: say so through a ZIP64 end record.
    QByteArray z64 = QByteArrayLiteral("PK\x06\x06") + QByteArray(52, '\0');
    // The size field leaves out the signature and itself: 56 - 12 = 44.
    z64[4] = 44;
    const quint64 n = 300001;
    // Writes the count to both 64-bit fields, entries on this disk and entries in total. 300,001
    // is 0x493E1, so the bytes are E1 93 04 and then zeros.
    for (int i = 0; i < 8; ++i) z64[24 + i] = z64[32 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    QByteArray loc = QByteArrayLiteral("PK\x06\x07") + QByteArray(16, '\0');
    // One disk in total. The record offset in the locator stays zero because the ZIP64 record is
    // at the start of the file.
    loc[16] = 1;
    // All ones in the 16-bit counts tell a reader to take the count from the ZIP64 record, so
    // these replace the cut-off values set above.
    eocd[8] = eocd[9] = eocd[10] = eocd[11] = char(0xff);
    EXPECT_EQ(outcome(save(env, z64 + loc + eocd)), LIMITS);
    EXPECT_EQ(outcome(save(env, QByteArray("no es un zip"))), QStringLiteral("ZIP interno dañado"));
}

}  // namespace
}  // namespace quillan::backup
