// The restore at start-up, in process: what it moves, what it keeps, every way it can fail before and
// after its moves, and the stored paths of a backup made in another data folder.
#include <gtest/gtest.h>
#include <zip.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "backup/backup_crypto.h"
#include "backup/restore_apply.h"
#include "backup/restore_extract.h"
#include "backup/zip_stream.h"
#include "core/errors.h"
#include "restore_fixture.h"
#include "support/zip_builder.h"

namespace quillan::backup {
namespace {

using test_support::NOT_COMPARED;
using test_support::put_data;
using test_support::tree;

// The opening of the message for a restore that failed and left the data as it was. It ends in a
// blank line because the cause is appended to it, so the tests compare prefix plus cause as one
// exact text.
const QString NOT_CHANGED = QStringLiteral("No se pudo restaurar el respaldo. Sus datos no se modificaron.\n\n");
// A changed byte in the body and one in the tag must both end in this same text.
const QString ALTERED =
    QStringLiteral("No se pudo autenticar el respaldo: está alterado o pertenece a otro usuario Windows");

// The data folder the backup holds: its "data/" entries, their folders, and the kept folders as they are now.
std::map<QString, QByteArray> backup_tree(const test::TempEnv& env, const QString& container,
                                          const std::map<QString, QByteArray>& now) {
    // The decrypted copy goes into the test's own temporary folder and is deleted before
    // returning, so it never shows up in the trees being compared.
    const QString plain = env.path(QStringLiteral("esperado.zip"));
    (void)decrypt_to(container, plain, std::nullopt);
    std::map<QString, QByteArray> out;
    int err = 0;
    zip_t* za = zip_open(QFile::encodeName(plain).constData(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr);
    // The expectation above does not stop the function, so the loop tests `za` itself: a container
    // that cannot be opened gives a map without backup entries, and the caller's comparison fails
    // instead of the process crashing.
    for (zip_int64_t i = 0; za && i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, zip_uint64_t(i), 0, &st);
        const QString name = QString::fromUtf8(st.name);
        // Entries outside "data/", such as MANIFEST.json, describe the backup and are not restored
        // as data, so they must not be expected in the folder.
        if (!name.startsWith(QStringLiteral("data/"))) continue;
        QByteArray data(qsizetype(st.size), '\0');
        zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
        // An entry of size zero has nothing to read and stays in the map as an empty array, just
        // as tree() records an empty file.
        if (st.size) {
            EXPECT_EQ(zip_fread(zf, data.data(), st.size), zip_int64_t(st.size));
        }
        zip_fclose(zf);
        // Five is the length of "data/", so "data/xml/a.xml" becomes "xml/a.xml", the relative
        // form tree() uses for its keys.
        const QString rel = name.mid(5);
        out[rel] = data;
        // Adds a key for each parent folder, because tree() lists folders too. For
        // "xml/2025/a.xml" the slashes are at 3 and 8, which gives "xml/" and "xml/2025/"; then
        // indexOf returns -1 and the loop ends.
        for (qsizetype at = rel.indexOf(QLatin1Char('/')); at > 0; at = rel.indexOf(QLatin1Char('/'), at + 1)) {
            out[rel.left(at + 1)] = QByteArray();
        }
    }
    if (za) zip_close(za);
    QFile::remove(plain);
    // A restore leaves these two folders alone, so their expected content comes from the present
    // tree and not from the container. Where both hold the same name, the present bytes win.
    for (const auto& [rel, bytes] : now) {
        if (rel.startsWith(QStringLiteral("packages/")) || rel.startsWith(QStringLiteral("updates/"))) {
            out[rel] = bytes;
        }
    }
    return out;
}

// Returns bare folder names, not paths; callers join them to the backups folder. An empty list
// means that no previous data was set aside, or that all of it was put back.
QStringList previous_folders() {
    return QDir(config::backup_dir()).entryList({QStringLiteral("antes_de_restaurar_*")}, QDir::Dirs);
}

QStringList work_folders() {
    return QDir(config::base_dir()).entryList({QStringLiteral("_restaurando_*")}, QDir::Dirs | QDir::Hidden);
}

// The journal lies in the base folder, while data_now() reads only the data folder, so a journal
// left behind has to be checked for separately.
bool journal_left() {
    return QFileInfo::exists(QDir(config::base_dir()).filePath(QStringLiteral("restauracion_en_curso.json")));
}

// The hook outlives the test that sets it, and the lambdas capture that test's locals by
// reference. Clearing it in a destructor also covers the early return of a failed ASSERT, so that
// a later test never calls into dead variables.
struct HookReset {
    ~HookReset() { restore_testing::set_step_hook({}); }
};

class RestoreApplyTest : public test_support::ScheduledRestore {};

TEST_F(RestoreApplyTest, BackupReplacesTheDataAndTheKeptFoldersStay) {
    // The kept folders are taken from `original`, read after the backup was made, so paquete2.zip,
    // which was added after the backup, is expected to survive.
    const auto expected = backup_tree(env, backup, original);
    const std::optional<RestoreOutcome> outcome = apply_pending();
    ASSERT_TRUE(outcome);
    const QStringList previous = previous_folders();
    // Must be an ASSERT: the next line calls front(), which is not valid on an empty list.
    ASSERT_EQ(previous.size(), 1);
    const QString previous_path = QDir(config::backup_dir()).filePath(previous.front());
    EXPECT_TRUE(outcome->ok) << outcome->message.toStdString();
    EXPECT_EQ(outcome->message, QStringLiteral("Los datos se restauraron desde el respaldo %1.\n\nSus datos anteriores "
                                               "se guardaron en:\n%2")
                                    .arg(QFileInfo(backup).fileName(), QDir::toNativeSeparators(previous_path)));
    // The name carries the time of the restore, so only its shape can be checked: eight digits, an
    // underscore and six digits.
    EXPECT_TRUE(previous.front().contains(QRegularExpression(QStringLiteral("^antes_de_restaurar_\\d{8}_\\d{6}$"))));

    EXPECT_EQ(data_now(), expected);
    // The previous data, whole, minus the folders that never move.
    auto moved_aside = original;
    std::erase_if(moved_aside, [](const auto& item) {
        return item.first.startsWith(QStringLiteral("packages/")) || item.first.startsWith(QStringLiteral("updates/"));
    });
    // tree() gets no skip list here, so the folder must hold the previous data and nothing else: a
    // "backups" folder or a marker moved along with it would fail the comparison.
    EXPECT_EQ(tree(previous_path), moved_aside);
    EXPECT_TRUE(QFileInfo::exists(backup));
    EXPECT_FALSE(QFileInfo::exists(config::restore_pending_file()));
    EXPECT_TRUE(work_folders().isEmpty());
    EXPECT_FALSE(journal_left());
    // Settled once: the next start has nothing to do.
    EXPECT_FALSE(apply_pending());
}

// Failures found before anything moves: the data folder is untouched, the marker is gone.
TEST_F(RestoreApplyTest, FailuresBeforeAnyMoveLeaveTheDataAlone) {
    const QByteArray good = platform::read_file(backup);
    // Flips the lowest bit of one byte and keeps the size, so the container differs from the good
    // one by a single bit and only its authentication can tell.
    auto flipped = [&](qsizetype at) {
        QByteArray bytes = good;
        bytes[at] = char(bytes[at] ^ 0x01);
        return bytes;
    };
    // Encrypts a hand-made zip the same way as a real backup. The container then authenticates,
    // and the failure can come only from what the zip holds.
    auto container_of = [&](const QByteArray& zip) {
        const QString path = env.path(QStringLiteral("hecho.cfdbak"));
        GCMZipWriter writer(path);
        writer.write(zip);
        writer.finish();
        return platform::read_file(path);
    };
    struct Case {
        const char* what;
        QByteArray marker;                    // empty: a marker naming the container below
        std::optional<QByteArray> container;  // nullopt: no file at all
        QString message;
    };
    const QByteArray no_database = container_of(test::build_zip({{QStringLiteral("data/xml/a.xml"), "<a/>"}}));
    // The database entry is there so that the case gets past the missing-database check and fails
    // only on the name that climbs out of the data folder.
    const QByteArray unsafe = container_of(test::build_zip(
        {{QStringLiteral("data/cfdi_local.sqlite3"), "x"}, {QStringLiteral("data/../../fuera.txt"), "x"}}));
    // The two marker cases come with a good container, so the marker alone causes the failure;
    // their message has no NOT_CHANGED prefix. An empty message, as in "backup gone", means that
    // only the prefix is checked.
    const std::vector<Case> cases = {
        {"marker not JSON", "{esto no", good, QStringLiteral("La restauración programada no era válida y se canceló.")},
        {"marker without backup", R"({"scheduled_at": "2026-01-01"})", good,
         QStringLiteral("La restauración programada no era válida y se canceló.")},
        {"backup gone", {}, std::nullopt, {}},
        {"flipped body byte", {}, flipped(good.size() / 2), NOT_CHANGED + ALTERED},
        {"flipped tag byte", {}, flipped(good.size() - 1), NOT_CHANGED + ALTERED},
        {"no database", {}, no_database, NOT_CHANGED + QStringLiteral("El respaldo no contiene la base de datos.")},
        {"unsafe name", {}, unsafe, NOT_CHANGED + QStringLiteral("Ruta insegura en respaldo")},
    };
    const QString target = QDir(config::backup_dir()).filePath(QStringLiteral("CFDI_LOCAL_prueba.cfdbak"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one target path. Without this removal, "backup gone" would find the good
        // container that the case before it wrote, and the restore would succeed.
        QFile::remove(target);
        if (c.container) platform::write_file_atomic(target, *c.container);
        // The path goes into the JSON unescaped, which works because Qt builds paths with forward
        // slashes; a backslash would need doubling.
        const QByteArray marker =
            c.marker.isEmpty() ? QByteArray(R"({"backup": ")" + target.toUtf8() + R"("})") : c.marker;
        // Written again for each case, because every apply_pending() here must use up the marker,
        // even when it fails.
        platform::write_file_atomic(config::restore_pending_file(), marker);
        const std::optional<RestoreOutcome> outcome = apply_pending();
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->ok);
        if (c.message.isEmpty()) {
            EXPECT_TRUE(outcome->message.startsWith(NOT_CHANGED)) << outcome->message.toStdString();
        } else {
            EXPECT_EQ(outcome->message, c.message);
        }
        // Nothing is reset between cases, so each one also starts from the data the earlier
        // failures left; damage done by one case would show in those after it too.
        EXPECT_EQ(data_now(), original);
        EXPECT_FALSE(QFileInfo::exists(config::restore_pending_file()));
        EXPECT_TRUE(previous_folders().isEmpty());
        EXPECT_TRUE(work_folders().isEmpty());
        EXPECT_FALSE(journal_left());
    }
}

// A failure after each of the moves (the hook fails the step): every moved item goes back, the backup's
// own items go away with the work folder.
TEST_F(RestoreApplyTest, FailureAfterEachMovePutsEverythingBack) {
    HookReset reset;
    // Both files are kept in memory because the counting run below uses up the marker, and the
    // cleanup in the loop deletes the data folder together with the backups in it.
    const QByteArray marker = platform::read_file(config::restore_pending_file());
    const QByteArray container = platform::read_file(backup);
    int moves = 0;
    // A first run without failures counts the moves: the comparison adds 1 for each "movido" step
    // and 0 for any other. That count then sets how many failure points the loop tries.
    restore_testing::set_step_hook([&](const QString& step, int) { moves += step == QStringLiteral("movido"); });
    ASSERT_TRUE(apply_pending()->ok);
    // Guards the loop below, which would prove little or nothing if the hook reported few moves or
    // none.
    ASSERT_GE(moves, 10);
    const auto restored = data_now();
    for (int fail_at = 1; fail_at <= moves; ++fail_at) {
        SCOPED_TRACE(fail_at);
        // Back to the state before the restore.
        for (const QString& name : previous_folders())
            QDir(QDir(config::backup_dir()).filePath(name)).removeRecursively();
        QDir(config::data_dir()).removeRecursively();
        // Keys ending in "/" are folders and have no bytes. Creating them separately brings back
        // empty folders too, which writing the files alone would lose.
        for (const auto& [rel, bytes] : original) {
            if (rel.endsWith(QLatin1Char('/'))) {
                QDir().mkpath(QDir(config::data_dir()).filePath(rel));
            } else {
                put_data(rel, bytes);
            }
        }
        QDir().mkpath(config::backup_dir());
        platform::write_file_atomic(backup, container);
        platform::write_file_atomic(config::restore_pending_file(), marker);
        int seen = 0;
        restore_testing::set_step_hook([&](const QString& step, int) {
            // "movido" is reported once the move is done, so with fail_at = 3 three items have
            // already moved when this throws. The counter goes up only on "movido" and equals
            // fail_at once, so the undo that follows is not disturbed.
            if (step == QStringLiteral("movido") && ++seen == fail_at)
                throw FileError(QStringLiteral("disco retirado"));
        });
        const std::optional<RestoreOutcome> outcome = apply_pending();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->message, NOT_CHANGED + QStringLiteral("FileError: disco retirado"));
        EXPECT_EQ(data_now(), original);
        EXPECT_NE(data_now(), restored);
        EXPECT_TRUE(previous_folders().isEmpty());
        EXPECT_FALSE(QFileInfo::exists(config::restore_pending_file()));
        EXPECT_FALSE(journal_left());
    }
}

// When an item cannot be put back the message says so and names the folder that holds the previous data.
TEST_F(RestoreApplyTest, UndoThatCannotPutAnItemBackSaysWhere) {
    HookReset reset;
    int moved = 0, undoing = 0;
    // Three moves are done when the first exception is thrown. The undo then returns the third and
    // the second, and fails on the first, so exactly one item should remain in the folder of
    // previous data.
    restore_testing::set_step_hook([&](const QString& step, int) {
        if (step == QStringLiteral("movido") && ++moved == 3) throw FileError(QStringLiteral("disco retirado"));
        // The undo runs last move first: its third step puts back the first item moved aside.
        if (step == QStringLiteral("deshacer") && ++undoing == 3) throw FileError(QStringLiteral("en uso"));
    });
    const std::optional<RestoreOutcome> outcome = apply_pending();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    const QStringList previous = previous_folders();
    ASSERT_EQ(previous.size(), 1);
    const QString previous_path = QDir(config::backup_dir()).filePath(previous.front());
    const QStringList kept_there =
        QDir(previous_path).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(kept_there.size(), 1);
    EXPECT_EQ(outcome->message,
              QStringLiteral("No se pudo restaurar el respaldo, y algunos de sus datos anteriores no se pudieron "
                             "devolver a su lugar (%1). Sus datos anteriores quedaron en:\n%2\n\nFileError: disco "
                             "retirado")
                  .arg(kept_there.front(), QDir::toNativeSeparators(previous_path)));
    EXPECT_FALSE(outcome->message.contains(QStringLiteral("no se modificaron")));
    // Everything else is back.
    auto expected = original;
    // Drops the item that stayed behind, whether it is a file (exact name) or a folder (everything
    // under it). The added slash keeps "fiel" from also matching a neighbour such as "fiel2/x".
    std::erase_if(expected, [&](const auto& item) {
        return item.first == kept_there.front() || item.first.startsWith(kept_there.front() + QLatin1Char('/'));
    });
    EXPECT_EQ(data_now(), expected);
    EXPECT_FALSE(QFileInfo::exists(config::restore_pending_file()));
}

// The instance before never lets go of the database: Windows then refuses to rename it; here an immutable
// file stands in for that. After the wait the restore fails and nothing has moved.
TEST_F(RestoreApplyTest, DatabaseStillHeldAfterTheWaitMovesNothing) {
    const QString db = config::db_path();
    // The flag has to come off before the fixture deletes its folder, since an immutable file
    // cannot be removed. The destructor does this on every way out, the skip included, and sets
    // the wait back to 45 seconds for the other tests.
    struct Release {
        QString db;
        ~Release() {
            QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), db});
            restore_testing::set_wait_seconds(45);
        }
    } release{db};
    // Setting the flag needs privileges and a file system that supports it. A non-zero result also
    // covers a chattr that cannot be started, and the test is then skipped, not failed.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), db}) != 0) {
        GTEST_SKIP() << "this file system cannot make a file immutable";
    }
    restore_testing::set_wait_seconds(1);
    const std::optional<RestoreOutcome> outcome = apply_pending();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->message, NOT_CHANGED + QStringLiteral("La aplicación anterior sigue abierta; no se pudo "
                                                             "restaurar. Ciérrela e intente de nuevo."));
    EXPECT_EQ(data_now(), original);
    EXPECT_FALSE(QFileInfo::exists(config::restore_pending_file()));
    EXPECT_TRUE(previous_folders().isEmpty());
    EXPECT_TRUE(work_folders().isEmpty());
    EXPECT_FALSE(journal_left());
}

TEST_F(RestoreApplyTest, LeftoverRenameProbeIsRepaired) {
    // Read before the rename, so that the bytes can be compared with the database that ends up
    // among the previous data.
    const QByteArray db = platform::read_file(config::db_path());
    // The probe of an earlier start was cut between its two renames.
    ASSERT_TRUE(QFile::rename(config::db_path(), config::db_path() + QStringLiteral(".restorecheck")));
    const std::optional<RestoreOutcome> outcome = apply_pending();
    ASSERT_TRUE(outcome && outcome->ok) << (outcome ? outcome->message.toStdString() : "nothing");
    // value(0) gives an empty name when there is no such folder, where front() would not be valid;
    // the checks below then fail in the ordinary way.
    const QString previous = QDir(config::backup_dir()).filePath(previous_folders().value(0));
    EXPECT_EQ(platform::read_file(QDir(previous).filePath(QStringLiteral("cfdi_local.sqlite3"))), db);
    EXPECT_FALSE(QFileInfo::exists(QDir(previous).filePath(QStringLiteral("cfdi_local.sqlite3.restorecheck"))));

    // Also with no restore pending.
    ASSERT_TRUE(QFile::rename(config::db_path(), config::db_path() + QStringLiteral(".restorecheck")));
    // No outcome is reported as nothing is pending, yet this call must still give the database its
    // name back, or the program would start without its data.
    EXPECT_FALSE(apply_pending());
    EXPECT_TRUE(QFileInfo::exists(config::db_path()));
    EXPECT_FALSE(QFileInfo::exists(config::db_path() + QStringLiteral(".restorecheck")));
}

TEST(RestoreResultFileTest, ReadOnceWhenNoRestoreIsPending) {
    test::TempEnv env;
    config::ensure_folders();
    EXPECT_FALSE(apply_pending());
    struct Case {
        QByteArray content;
        // nullopt means that apply_pending() must report nothing for this content.
        std::optional<bool> ok;
        QString message;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"ok": true, "message": "Listo"})", true, QStringLiteral("Listo")},
             {R"({"ok": false, "message": "Falló"})", false, QStringLiteral("Falló")},
             {"no es JSON", std::nullopt, {}},
             {R"({"message": "sin ok"})", std::nullopt, {}},
         }) {
        SCOPED_TRACE(c.content.toStdString());
        platform::write_file_atomic(config::restore_result_file(), c.content);
        const std::optional<RestoreOutcome> outcome = apply_pending();
        ASSERT_EQ(outcome.has_value(), c.ok.has_value());
        if (outcome) {
            EXPECT_EQ(outcome->ok, *c.ok);
            EXPECT_EQ(outcome->message, c.message);
        }
        // The file goes away even when its content is unusable, so a bad one is not read again at
        // every start; the second call confirms that nothing is reported twice.
        EXPECT_FALSE(QFileInfo::exists(config::restore_result_file()));
        EXPECT_FALSE(apply_pending());
    }
}

TEST(MovedPathTest, Table) {
    const QString win = QStringLiteral("C:\\Users\\ana\\AppData\\Local\\CFDI_Quillan_PRO\\data");
    const QString here = QStringLiteral("/home/luis/AppData/Local/CFDI_Quillan_PRO/data");
    struct Case {
        QString value, old_prefix, expected;
    };
    // On a match, the rest of the path is joined to the new folder with forward slashes:
    // "\xml\a.xml" after the old prefix becomes "/xml/a.xml". Case, the kind of slash and a
    // trailing separator in the Windows prefix make no difference. Without a match, or with an
    // empty prefix or value, the value comes back exactly as it was.
    const std::vector<Case> cases = {
        {win + QStringLiteral("\\xml\\EKU9003173C9\\a.xml"), win, here + QStringLiteral("/xml/EKU9003173C9/a.xml")},
        {QStringLiteral("c:\\users\\ANA\\appdata\\local\\cfdi_quillan_pro\\DATA\\fiel\\x.cer"), win,
         here + QStringLiteral("/fiel/x.cer")},
        {win + QStringLiteral("\\xml\\a.xml"), win + QStringLiteral("\\"), here + QStringLiteral("/xml/a.xml")},
        {QStringLiteral("C:/Users/ana/AppData/Local/CFDI_Quillan_PRO/data/xml/a.xml"), win,
         here + QStringLiteral("/xml/a.xml")},
        // Only whole folder names match.
        {win + QStringLiteral("2\\xml\\a.xml"), win, win + QStringLiteral("2\\xml\\a.xml")},
        {QStringLiteral("D:\\fiel\\x.key"), win, QStringLiteral("D:\\fiel\\x.key")},
        {QStringLiteral("/home/ana/CFDI/data/xml/a.xml"), QStringLiteral("/home/ana/CFDI/data"),
         here + QStringLiteral("/xml/a.xml")},
        {QStringLiteral("/home/ana/CFDI/database.xml"), QStringLiteral("/home/ana/CFDI/data"),
         QStringLiteral("/home/ana/CFDI/database.xml")},
        {win + QStringLiteral("\\xml\\a.xml"), QString(), win + QStringLiteral("\\xml\\a.xml")},
        {QString(), win, QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(moved_path(c.value, c.old_prefix, here), c.expected) << c.value.toStdString();
    }
}

// A backup made in another Windows account's data folder: its stored paths move under this data folder.
class ForeignBackupTest : public ::testing::Test {
protected:
    // A local container holding a database with the four path columns and a manifest naming `data_dir`.
    QString foreign_backup(const QString& data_dir, const QString& extra_sql = {}) {
        const QString db_file = env.path(QStringLiteral("ajena.sqlite3"));
        QFile::remove(db_file);
        {
            // The inner scope closes the database before the file is added to the zip, so that
            // everything written is in it.
            SQLite::Database db(db_file.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            db.exec(
                "CREATE TABLE cfdi (id INTEGER PRIMARY KEY, xml_path TEXT);"
                "CREATE TABLE rfc_accounts (id INTEGER PRIMARY KEY, cer_path TEXT, key_path TEXT);");
            const std::string old = data_dir.toStdString();
            // Four rows, read back in id order: one under the old folder, one in a sibling whose
            // name merely starts the same ("data2"), one on another drive and one NULL. Only the
            // first may change.
            db.exec("INSERT INTO cfdi (xml_path) VALUES ('" + old + "\\xml\\EKU9003173C9\\a.xml'), ('" + old +
                    "2\\otra.xml'), ('E:\\sueltos\\b.xml'), (NULL)");
            db.exec("INSERT INTO rfc_accounts (cer_path, key_path) VALUES ('" + old +
                    "\\fiel\\EKU9003173C9\\e.cer', '" + old + "\\fiel\\EKU9003173C9\\e.key.dpapi')");
            // Runs after the inserts, so a trigger passed in here meets only what the restore
            // does.
            if (!extra_sql.isEmpty()) db.exec(extra_sql.toStdString());
        }
        const QString path = QDir(config::backup_dir()).filePath(QStringLiteral("CFDI_LOCAL_ajeno.cfdbak"));
        GCMZipWriter writer(path);
        {
            ZipStream zip(writer);
            EXPECT_TRUE(zip.add_file(QStringLiteral("data/cfdi_local.sqlite3"), db_file));
            zip.add_bytes(QStringLiteral("data/xml/EKU9003173C9/a.xml"), "<cfdi/>");
            // Backslashes are doubled because JSON reads a single one as the start of an escape:
            // C:\Users has to be written as C:\\Users.
            zip.add_bytes(QStringLiteral("MANIFEST.json"), QByteArray(R"({"format": "local", "data_dir": ")") +
                                                               data_dir.toUtf8().replace("\\", "\\\\") + R"("})");
            // The order matters: the zip stream writes its closing part through the writer, so it
            // must be closed before finish() seals the container.
            zip.close();
        }
        writer.finish();
        platform::write_file_atomic(config::restore_pending_file(),
                                    QByteArray(R"({"backup": ")") + path.toUtf8() + R"("})");
        return path;
    }

    // Opens the restored database afresh, read-only, and returns the first column of each row.
    // NULL becomes the text "NULL", so it can be told from an empty string.
    std::vector<std::string> column(const std::string& sql) const {
        SQLite::Database db(config::db_path().toStdString(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, sql);
        std::vector<std::string> out;
        while (q.executeStep()) out.push_back(q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString());
        return out;
    }

    test::TempEnv env;
};

TEST_F(ForeignBackupTest, PathsUnderTheOldDataFolderMoveHere) {
    config::ensure_folders();
    const QString win = QStringLiteral("C:\\Users\\ana\\AppData\\Local\\CFDI_Quillan_PRO\\data");
    (void)foreign_backup(win);
    const std::optional<RestoreOutcome> outcome = apply_pending();
    ASSERT_TRUE(outcome && outcome->ok) << (outcome ? outcome->message.toStdString() : "nothing");
    const std::string here = config::data_dir().toStdString();
    EXPECT_EQ(column("SELECT xml_path FROM cfdi ORDER BY id"),
              (std::vector<std::string>{here + "/xml/EKU9003173C9/a.xml", win.toStdString() + "2\\otra.xml",
                                        "E:\\sueltos\\b.xml", "NULL"}));
    // column() reads only the first column, so the two paths are joined into one value.
    EXPECT_EQ(column("SELECT cer_path || '|' || key_path FROM rfc_accounts"),
              (std::vector<std::string>{here + "/fiel/EKU9003173C9/e.cer|" + here + "/fiel/EKU9003173C9/e.key.dpapi"}));
    // Goes beyond the text of the path: the rewritten value must lead to the file that the same
    // restore put in place.
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(column("SELECT xml_path FROM cfdi WHERE id = 1").front())));
}

TEST_F(ForeignBackupTest, SameDataFolderInOtherCaseRewritesNothing) {
    config::ensure_folders();
    const QString same = config::data_dir().toUpper();
    (void)foreign_backup(same);
    ASSERT_TRUE(apply_pending()->ok);
    // The stored value keeps its upper case and its backslashes. A rewrite to the same folder
    // would have changed both, so this shows the row was not touched.
    EXPECT_EQ(column("SELECT xml_path FROM cfdi WHERE id = 1"),
              (std::vector<std::string>{same.toStdString() + "\\xml\\EKU9003173C9\\a.xml"}));
}

TEST_F(ForeignBackupTest, FailureWhileRewritingPathsChangesNothing) {
    env.prepare_data_folder();
    put_data(QStringLiteral("xml/actual.xml"), "<actual/>");
    // Taken before the backup is written, which is sound because foreign_backup() adds only a
    // container and a marker to the data folder, and both are left out of the comparison.
    const auto before = tree(config::data_dir(), NOT_COMPARED);
    (void)foreign_backup(QStringLiteral("C:\\Users\\ana\\data"),
                         QStringLiteral("CREATE TRIGGER no_update BEFORE UPDATE ON cfdi "
                                        "BEGIN SELECT RAISE(ABORT, 'solo lectura'); END;"));
    const std::optional<RestoreOutcome> outcome = apply_pending();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    // Only the start is compared, since the rest is the database's own error text. The trigger
    // fires because the first cfdi row lies under the old folder and so needs an UPDATE.
    EXPECT_TRUE(outcome->message.startsWith(NOT_CHANGED + QStringLiteral("DatabaseError: ")))
        << outcome->message.toStdString();
    EXPECT_EQ(tree(config::data_dir(), NOT_COMPARED), before);
    EXPECT_FALSE(QFileInfo::exists(config::restore_pending_file()));
    EXPECT_TRUE(previous_folders().isEmpty());
}

}  // namespace
}  // namespace quillan::backup
