/*
 * Builds folders of invoices, logs and SQLite databases and checks what a scan picks out of them:
 * the XML files that belong to one RFC, and the ids of download requests left behind by other
 * programs. The first tests call the text helpers directly: hint, UUID shape, UTF-8 decoding and
 * RFC clean-up. FolderScanTest then writes files under one temporary folder and runs walk_files(),
 * scan_folder() or discover_sat_request_ids() on it. An id counts when a hint is near it in a
 * text, in its file name or in its database column's name, and it is reported with the first place
 * it was found.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "ingest/folder_scan.h"
#include "support/cfdi_generator.h"
#include "support/printers.h"
#include "support/temp_env.h"

namespace quillan::ingest {
namespace {

const QString OWNER = QStringLiteral("EKU9003173C9");
// The request ids are in upper case, the form in which the scan reports them, while many inputs
// hold them in lower case. They sort as B, A, C, which decides the order of the expected lists
// after std::sort.
const QString REQ_A = QStringLiteral("4E3F1A2B-9C8D-4E7F-A6B5-C4D3E2F1A0B9");
const QString REQ_B = QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const QString REQ_C = QStringLiteral("FFFFFFFF-0000-4000-8000-123456789ABC");

struct HintCase {
    const char* text;
    bool hint;
};

// A hint is the word id next to solicitud, consulta or request, in either order, or sat followed
// by request or solicitud. Blanks, hyphens and underscores may stand between them, also several in
// a row, but a dot may not. A single "de" is accepted after id; "de la" is not. The hint may be
// part of a longer word, unlike the UUID in the next test.
TEST(RequestHint, FormsAndNonHints) {
    const HintCase cases[] = {
        {"IdSolicitud", true},
        {"id_de_consulta", true},
        {"request-id", true},
        {"Solicitud ID", true},
        {"sat_request", true},
        {"ID DE SOLICITUD", true},
        {"consulta__-  id", true},
        {"SAT-Solicitud", true},
        {"requestid", true},
        {"xxIdSolicitudxx", true},
        {"mi_sat_request_log", true},
        {"id\tde\nconsulta", true},
        {"id", false},
        {"solicitud", false},
        {"request", false},
        {"id de la solicitud", false},
        {"request.id", false},
        {"sat.request", false},
        {"identificador de solicitud", false},
        {"uuid", false},
        {"", false},
    };
    for (const HintCase& c : cases) {
        EXPECT_EQ(has_request_hint(QString::fromUtf8(c.text)), c.hint) << c.text;
    }
}

// `ids` lists the matches in the order of the text, in upper case; an empty list means no match.
struct UuidCase {
    const char* text;
    QStringList ids;
};

TEST(UuidShape, WholeWordsUpperCased) {
    const UuidCase cases[] = {
        {"IdSolicitud: 4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9.", {REQ_A}},
        {"(0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d|ffffffff-0000-4000-8000-123456789abc)", {REQ_B, REQ_C}},
        {"x4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9", {}},     // part of a longer word
        {"4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9_log", {}},  // underscore is a word character
        {"ñ4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9", {}},     // so is a letter with an accent
        {"4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b", {}},       // 11 digits in the last group
        {"4e3f1a2b9c8d4e7fa6b5c4d3e2f1a0b9", {}},          // no hyphens
        {"4e3f1a2g-9c8d-4e7f-a6b5-c4d3e2f1a0b9", {}},      // not hexadecimal
    };
    for (const UuidCase& c : cases) {
        EXPECT_EQ(uuid_matches(QString::fromUtf8(c.text)), c.ids) << c.text;
    }
}

TEST(Utf8Decoding, DropsOnlyTheBrokenBytes) {
    // Some literals are cut in two because a hex escape takes in every hex digit that follows:
    // \xff and b written together would be one escape. The row with the zero byte passes its
    // length, 3, since QByteArray would otherwise stop at the zero. Broken bytes vanish without a
    // replacement character.
    const std::pair<QByteArray, QString> cases[] = {
        {QByteArray("a\xff"
                    "b"),
         QStringLiteral("ab")},
        {QByteArray("\xe2\x82"
                    "A"),
         QStringLiteral("A")},  // truncated sequence, then a letter
        {QByteArray("\xc0\xaf"
                    "z"),
         QStringLiteral("z")},  // overlong form
        {QByteArray("\xed\xa0\x80"
                    "x"),
         QStringLiteral("x")},  // an encoded surrogate
        {QByteArray("a\x00"
                    "b",
                    3),
         QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b")},
        {QByteArray("Año \xf0\x9f\x98\x80 \xff"), QStringLiteral("Año 😀 ")},
    };
    for (const auto& [bytes, text] : cases) {
        // The bytes are printed as hex because the broken input may not be printable as text.
        EXPECT_EQ(decode_utf8_dropping_invalid(bytes), text) << bytes.toHex().constData();
    }
}

// Upper-cases and then drops what cannot occur in an RFC, such as blanks, hyphens and dots; Ñ and
// & stay. Input without a usable character gives an empty string, which scan_folder() has to treat
// as nobody's RFC.
TEST(RfcNormalisation, KeepsOnlyRfcCharacters) {
    EXPECT_EQ(normalize_rfc(QStringLiteral(" eku-900317 3c9 ")), QStringLiteral("EKU9003173C9"));
    EXPECT_EQ(normalize_rfc(QStringLiteral("ñ&a.b")), QStringLiteral("Ñ&AB"));
    EXPECT_EQ(normalize_rfc(QStringLiteral("--")), QString());
}

class FolderScanTest : public ::testing::Test {
protected:
    QString root() const { return env.path(QStringLiteral("carpeta")); }
    QString write(const QString& relative, const QByteArray& bytes) const {
        return env.write(QStringLiteral("carpeta/") + relative, bytes);
    }
    // A stamped CFDI of `owner` (emitter or receiver) written at `relative`; returns its UUID.
    QString write_cfdi(const QString& relative, const QString& owner = OWNER) {
        // A new seed per call makes the documents differ. The generator repeats itself for equal
        // seeds, so with a fixed one two files would hold the same CFDI with the same UUID.
        test::CfdiGenerator gen(++seed_, owner);
        const test::GeneratedCfdi doc = gen.make('I');
        write(relative, doc.xml);
        return doc.uuid;
    }
    // A SQLite file of another program at `relative`, made with `sql`.
    QString write_database(const QString& relative, const std::vector<std::string>& sql) const {
        const QString path = env.path(QStringLiteral("carpeta/") + relative);
        // SQLite creates a missing database file but not a missing folder.
        QDir().mkpath(QFileInfo(path).absolutePath());
        SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // A single transaction spares a commit per statement, which matters for the 402 statements
        // of the table-limit test. The database is closed on return, so the scan does not meet a
        // file still held open here.
        SQLite::Transaction tx(db);
        for (const std::string& s : sql) db.exec(s);
        tx.commit();
        return path;
    }
    // Keeps the order of the results, so a comparison without sorting also checks the order of
    // discovery.
    static std::vector<std::pair<QString, QString>> pairs(const std::vector<FoundRequestId>& found) {
        std::vector<std::pair<QString, QString>> out;
        for (const FoundRequestId& f : found) out.emplace_back(f.id, f.source);
        return out;
    }

    test::TempEnv env;
    std::uint64_t seed_ = 0;
};

TEST_F(FolderScanTest, MixedFolderKeepsOnlyTheOwnersXml) {
    write_cfdi(QStringLiteral("propio.xml"));
    write_cfdi(QStringLiteral("otro.XML"), QStringLiteral("XAXX010101000"));
    write(QStringLiteral("danado.xml"), "<cfdi:Comprobante Version=\"4.0\"><cfdi:Emisor");
    write(QStringLiteral("nota.txt"), "sin xml");

    // The RFC is typed in lower case with a hyphen and still matches, because it is normalised
    // first. The .XML file is counted as unrelated, so the extension is matched without regard to
    // case, and the text file appears in neither count.
    const FolderScan scan = scan_folder(root(), QStringLiteral("eku900317-3c9"));
    ASSERT_EQ(scan.xml_files.size(), 1u);
    EXPECT_TRUE(scan.xml_files[0].endsWith(QStringLiteral("/propio.xml")));
    EXPECT_EQ(scan.unrelated_xml, 1);
    EXPECT_EQ(scan.invalid_xml, 1);

    // Without a working RFC nothing is the owner's.
    const FolderScan none = scan_folder(root(), QStringLiteral("  "));
    EXPECT_TRUE(none.xml_files.empty());
    EXPECT_EQ(none.unrelated_xml, 2);
}

TEST_F(FolderScanTest, WalkSkipsToolFoldersAndLinkedFolders) {
    write(QStringLiteral("b.txt"), "");
    write(QStringLiteral("sub/c.txt"), "");
    write(QStringLiteral("sub/deeper/d.txt"), "");
    // Tool folders are skipped at any depth and whatever the case of their name. Being hidden is
    // no reason to skip: .oculto below is walked.
    for (const char* skipped : {"node_modules", ".git", ".SVN", "__PYCACHE__", "sub/__pycache__"}) {
        write(QString::fromLatin1(skipped) + QStringLiteral("/hidden.txt"), "");
    }
    write(QStringLiteral(".oculto/e.txt"), "");
    // A link back to the top would loop forever if followed; a link to a file is a file.
    ASSERT_TRUE(QFile::link(root(), root() + QStringLiteral("/sub/loop")));
    ASSERT_TRUE(QFile::link(root() + QStringLiteral("/b.txt"), root() + QStringLiteral("/sub/link.txt")));
    // A pipe and a device would block or never end if read.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root() + QStringLiteral("/sub/tuberia.xml")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), root() + QStringLiteral("/sub/cero.txt")));

    QStringList seen;
    // The callback gets full paths, made relative here because the temporary folder differs from
    // run to run. Sorting is needed because the order within a folder is up to the file system.
    // b.txt turns up twice, once under its own name and once through the link.
    walk_files(root(), [&](const QString& path) { seen << QDir(root()).relativeFilePath(path); });
    seen.sort();
    EXPECT_EQ(seen, (QStringList{QStringLiteral(".oculto/e.txt"), QStringLiteral("b.txt"), QStringLiteral("sub/c.txt"),
                                 QStringLiteral("sub/deeper/d.txt"), QStringLiteral("sub/link.txt")}));
}

// Not sorted, since the order itself is the subject. With one file per folder the file system has
// no say in it. RequestIdInALogKeepsItsFirstSource relies on this order.
TEST_F(FolderScanTest, WalkListsAFoldersFilesBeforeItsSubfolders) {
    write(QStringLiteral("z/inner.txt"), "");
    write(QStringLiteral("top.txt"), "");
    QStringList seen;
    walk_files(root(), [&](const QString& path) { seen << QFileInfo(path).fileName(); });
    EXPECT_EQ(seen, (QStringList{QStringLiteral("top.txt"), QStringLiteral("inner.txt")}));
}

TEST_F(FolderScanTest, UnreadableFolderIsSkipped) {
    write_cfdi(QStringLiteral("propio.xml"));
    write_cfdi(QStringLiteral("cerrada/propio2.xml"));
    const QString locked = root() + QStringLiteral("/cerrada");
    ASSERT_TRUE(QFile::setPermissions(locked, QFileDevice::Permissions()));
    // Taking away the permissions does not stop root, so the test checks whether they had any
    // effect and gives up if not. Both ways out restore them first, since the folder's content
    // cannot be listed or deleted without them.
    if (QDir(locked).entryList(QDir::Files).size() > 0) {
        QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        GTEST_SKIP() << "this user can list any folder";
    }
    const FolderScan scan = scan_folder(root(), OWNER);
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The closed folder neither stops the scan nor counts as invalid XML; its file is simply not
    // there.
    EXPECT_EQ(scan.xml_files.size(), 1u);
    EXPECT_EQ(scan.invalid_xml, 0);
}

// Both files name the same request, one in lower and one in upper case, so the scan must return it
// once. The log lies at the top and is walked before the files in sub, which makes it the source.
TEST_F(FolderScanTest, RequestIdInALogKeepsItsFirstSource) {
    const QString log = write(QStringLiteral("descargas.log"),
                              "2024-05-01 10:00 IdSolicitud: 4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9 aceptada\n");
    write(QStringLiteral("sub/otra.txt"), "request_id=4E3F1A2B-9C8D-4E7F-A6B5-C4D3E2F1A0B9\n");
    // An id with no hint anywhere near it is only a number of some other kind.
    write(QStringLiteral("sub/sin_pista.txt"), "folio 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n");

    const FolderScan scan = scan_folder(root(), OWNER);
    EXPECT_EQ(pairs(scan.request_ids), (std::vector<std::pair<QString, QString>>{{REQ_A, log}}));
}

// An invoice's UUID has the same shape as a request id, and here it stands right after a hint. The
// scan has to know the UUIDs of the CFDI files to leave it out, whatever its case and whether it
// is in a text or a database. REQ_B in the same log is still found.
TEST_F(FolderScanTest, CfdiUuidIsNeverARequestId) {
    const QString uuid = write_cfdi(QStringLiteral("propio.xml"));
    write(QStringLiteral("bitacora.txt"),
          (QStringLiteral("IdSolicitud: ") + uuid.toLower() + QStringLiteral("\nIdSolicitud: ") + REQ_B).toUtf8());
    write_database(QStringLiteral("otro.db"),
                   {"CREATE TABLE t (request_id TEXT)", "INSERT INTO t VALUES ('" + uuid.toStdString() + "')"});
    write(QStringLiteral("id_solicitud_") + uuid + QStringLiteral(".pdf"), "");

    const FolderScan scan = scan_folder(root(), OWNER);
    EXPECT_EQ(pairs(scan.request_ids),
              (std::vector<std::pair<QString, QString>>{{REQ_B, root() + QStringLiteral("/bitacora.txt")}}));
}

// The whole hint has to fit into the 180 characters before or after the id. IdSolicitud has 11, so
// 169 blanks make 180 and it is found, while 170 push its first letter out. request_id has 10, so
// after the id the limit is 170 blanks. In the last row 11 + 168 + 1 is 180 characters but 348
// bytes, and the id is found.
TEST_F(FolderScanTest, HintMustLieWithin180CharactersOfTheId) {
    const QByteArray id = REQ_A.toLatin1();
    struct Case {
        QByteArray text;
        bool found;
    };
    const Case cases[] = {
        {"IdSolicitud" + QByteArray(169, ' ') + id, true},
        {"IdSolicitud" + QByteArray(170, ' ') + id, false},
        {id + QByteArray(170, ' ') + "request_id", true},
        {id + QByteArray(171, ' ') + "request_id", false},
        // Characters, not bytes: 169 two-byte letters still leave the hint inside the context.
        {"IdSolicitud" + QString(169, QChar(u'ñ')).toUtf8() + " " + id, false},
        {"IdSolicitud" + QString(168, QChar(u'ñ')).toUtf8() + " " + id, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A folder of its own per case, as the same id is used throughout and would otherwise be
        // found through a neighbour's file.
        const QString folder = env.path(QStringLiteral("ctx%1").arg(++n));
        env.write(QStringLiteral("ctx%1/a.txt").arg(n), c.text);
        EXPECT_EQ(discover_sat_request_ids(folder, {}).size(), c.found ? 1u : 0u) << n;
    }
}

// The name of a file counts whatever its extension, but its content is read just for text
// extensions, matched without regard to case. So the id in the .pdf name is found and the one
// inside the .docx is not.
TEST_F(FolderScanTest, FileNameRuleAndTextExtensions) {
    const QString pdf = write(QStringLiteral("IdSolicitud-") + REQ_A.toLower() + QStringLiteral(".pdf"), "%PDF");
    // An underscore is part of the word, so this id does not stand alone.
    write(QStringLiteral("solicitud_id_") + REQ_B + QStringLiteral(".pdf"), "");
    write(REQ_B + QStringLiteral(".pdf"), "");                                               // no hint in the name
    write(QStringLiteral("notas.docx"), (QStringLiteral("IdSolicitud ") + REQ_C).toUtf8());  // not a text extension
    const QString yaml = write(QStringLiteral("conf.YAML"), (QStringLiteral("sat_request: ") + REQ_C).toUtf8());

    std::vector<std::pair<QString, QString>> got = pairs(scan_folder(root(), OWNER).request_ids);
    std::sort(got.begin(), got.end());  // files of one folder come in the file system's order
    EXPECT_EQ(got, (std::vector<std::pair<QString, QString>>{{REQ_A, pdf}, {REQ_C, yaml}}));
}

TEST_F(FolderScanTest, HostileTextFiles) {
    // Binary noise named .txt: undecodable bytes are dropped, the readable id around them is still found.
    QByteArray noise;
    // The | 0x80 is applied last and sets the top bit, so the noise holds no ASCII character that
    // could join the id or break up the hint. For i = 4, (148 + 128) % 256 is 20, which becomes
    // 0x94.
    for (int i = 0; i < 4096; ++i) noise.append(static_cast<char>((i * 37 + 128) % 256 | 0x80));
    const QString binary =
        write(QStringLiteral("binario.txt"), noise + "\nIdSolicitud=" + REQ_A.toLatin1() + "\n" + noise);
    // Over 10 MiB: not read at all.
    QByteArray big = "IdSolicitud " + REQ_B.toLatin1() + " ";
    // The hint, the id and two blanks take 49 bytes, so this file is 49 bytes over the ceiling.
    // The id stands at the very start, so reading a first part of the file would find it and fail
    // the test.
    big.append(QByteArray(MAX_TEXT_FILE_BYTES, 'x'));
    write(QStringLiteral("grande.log"), big);
    // Exactly at the ceiling: read.
    QByteArray edge = "IdSolicitud " + REQ_C.toLatin1() + " ";
    // The filler is shortened by what is already there, which gives exactly MAX_TEXT_FILE_BYTES.
    // The blank after the id keeps the x's from joining its word.
    edge.append(QByteArray(MAX_TEXT_FILE_BYTES - edge.size(), 'x'));
    const QString at_limit = write(QStringLiteral("limite.log"), edge);

    const std::vector<FoundRequestId> found = discover_sat_request_ids(root(), {});
    std::vector<std::pair<QString, QString>> got = pairs(found);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<QString, QString>>{{REQ_A, binary}, {REQ_C, at_limit}}));
}

TEST_F(FolderScanTest, SqliteColumnsWithHintsYieldTheirIds) {
    // What each value is for: REQ_C in `notas` has no hint in its column name and must be passed
    // over, or it would be reported from there first. REQ_A appears again as a blob in the third
    // column, and its first source, request_id, stays. The doubled quotes in the SQL stand for
    // single ones in the names.
    const QString db = write_database(
        QStringLiteral("programa/estado.sqlite3"),
        {"CREATE TABLE descargas (id INTEGER PRIMARY KEY, request_id TEXT, notas TEXT, \"solicitud_id \"\"x\"\"\" "
         "TEXT)",
         "INSERT INTO descargas VALUES (1, '4e3f1a2b-9c8d-4e7f-a6b5-c4d3e2f1a0b9', '" + REQ_C.toStdString() +
             "', NULL)",
         "INSERT INTO descargas VALUES (2, NULL, '', 'x " + REQ_B.toStdString() + " y')",
         "INSERT INTO descargas VALUES (3, 'sin id', '', X'" + REQ_A.toLatin1().toHex().toStdString() + "')",
         "CREATE TABLE \"my \"\"odd\"\" table\" (sat_solicitud BLOB)",
         "INSERT INTO \"my \"\"odd\"\" table\" VALUES (X'" + REQ_C.toLatin1().toHex().toStdString() + "')",
         "CREATE VIEW v_request_id AS SELECT request_id FROM descargas"});

    const std::vector<FoundRequestId> found = discover_sat_request_ids(root(), {});
    // The source of an id from a database is the path, then ::table.column with the names as they
    // are, without SQL quoting. The order follows tables and columns, so no sorting is needed.
    EXPECT_EQ(pairs(found), (std::vector<std::pair<QString, QString>>{
                                {REQ_A, db + QStringLiteral("::descargas.request_id")},
                                {REQ_B, db + QStringLiteral("::descargas.solicitud_id \"x\"")},
                                {REQ_C, db + QStringLiteral("::my \"odd\" table.sat_solicitud")},
                            }));
}

TEST_F(FolderScanTest, SqliteReadLimits) {
    std::vector<std::string> sql;
    // 201 tables, each with one id: only the first 200 are read.
    for (int t = 0; t < MAX_DATABASE_TABLES + 1; ++t) {
        sql.push_back("CREATE TABLE t" + std::to_string(t) + " (request_id TEXT)");
        // The number is padded to the 12 digits of a UUID's last group, so table 7 holds an id
        // ending in 000000000007. The first group differs between the three databases, which lets
        // the counts below tell them apart.
        sql.push_back("INSERT INTO t" + std::to_string(t) + " VALUES ('00000000-0000-4000-8000-" +
                      QStringLiteral("%1").arg(t, 12, 10, QLatin1Char('0')).toStdString() + "')");
    }
    write_database(QStringLiteral("tablas.db"), sql);

    // 21 hinted columns: the first 20 are read.
    std::string columns;
    std::string values;
    for (int c = 0; c < MAX_HINTED_COLUMNS + 1; ++c) {
        columns += (c ? ", " : "") + std::string("request_id_") + std::to_string(c);
        values += (c ? ", '" : "'") +
                  ("11111111-0000-4000-8000-" + QStringLiteral("%1").arg(c, 12, 10, QLatin1Char('0')).toStdString()) +
                  "'";
    }
    write_database(QStringLiteral("columnas.db"),
                   {"CREATE TABLE c (" + columns + ")", "INSERT INTO c VALUES (" + values + ")"});

    // 20,001 rows: the first 20,000 are read.
    write_database(QStringLiteral("filas.db"),
                   {"CREATE TABLE r (id_solicitud TEXT)",
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                    "INSERT INTO r SELECT printf('22222222-0000-4000-8000-%012d', i) FROM n"});

    // One scan covers the three databases, so reaching a limit in one must not end the reading of
    // the others. The files may come in any order, hence counts instead of a list.
    const std::vector<FoundRequestId> found = discover_sat_request_ids(root(), {});
    int tables = 0, cols = 0, rows = 0;
    for (const FoundRequestId& f : found) {
        if (f.id.startsWith(QStringLiteral("00000000"))) ++tables;
        if (f.id.startsWith(QStringLiteral("11111111"))) ++cols;
        if (f.id.startsWith(QStringLiteral("22222222"))) ++rows;
    }
    EXPECT_EQ(tables, MAX_DATABASE_TABLES);
    EXPECT_EQ(cols, MAX_HINTED_COLUMNS);
    EXPECT_EQ(rows, MAX_COLUMN_VALUES);
}

TEST_F(FolderScanTest, HostileDatabaseFilesAreSkipped) {
    // Not a database at all, a sparse file over 300 MiB, and a database its writer holds locked.
    write(QStringLiteral("basura.db"), QByteArray(4096, '\x7f'));
    const QString huge = write(QStringLiteral("enorme.sqlite"), "SQLite format 3");
    // truncate() lengthens the file with zero bytes that take up no disk space. The first of them
    // also completes the 16-byte header of a SQLite file, so the size is what sets this file apart
    // at first sight.
    ASSERT_EQ(::truncate(QFile::encodeName(huge).constData(), MAX_DATABASE_FILE_BYTES + 1), 0);
    const QString locked =
        write_database(QStringLiteral("ocupada.db"),
                       {"CREATE TABLE t (request_id TEXT)", "INSERT INTO t VALUES ('" + REQ_A.toStdString() + "')"});
    SQLite::Database writer(locked.toStdString(), SQLite::OPEN_READWRITE);
    // EXCLUSIVE takes the lock at once instead of waiting for the first write. REQ_A in this
    // database must therefore be missing from the result.
    writer.exec("BEGIN EXCLUSIVE");
    // A good database among the bad ones shows that the scan goes on after a file it cannot use.
    const QString readable =
        write_database(QStringLiteral("bien.db"),
                       {"CREATE TABLE t (request_id TEXT)", "INSERT INTO t VALUES ('" + REQ_B.toStdString() + "')"});
    const QByteArray before = [&] {
        QFile f(locked);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();

    const std::vector<FoundRequestId> found = discover_sat_request_ids(root(), {});
    // The transaction wrote nothing, so ending it leaves the content as it was, and a difference
    // in the bytes compared below would come from the scan.
    writer.exec("ROLLBACK");
    EXPECT_EQ(pairs(found),
              (std::vector<std::pair<QString, QString>>{{REQ_B, readable + QStringLiteral("::t.request_id")}}));
    QFile after(locked);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);  // the other program's file is untouched
}

}  // namespace
}  // namespace quillan::ingest
