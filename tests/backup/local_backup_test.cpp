/*
 * Runs local backups, portable exports, pruning and verification against a temporary data folder
 * filled with files that belong in a backup and files that do not. Containers are decrypted and
 * listed entry by entry, so the tests judge what was really stored. Failure cases remove the
 * database, lower the restore limits, make files grow or vanish through a hook, or interrupt the
 * thread, and then look for leftovers. The limits and the hook are shared state, so the tests that
 * set them restore them on exit. The last test takes a snapshot while another thread keeps
 * committing.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "backup/backup_crypto.h"
#include "backup/local_backup.h"
#include "backup/zip_check.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "platform/files.h"
#include "platform/sealing.h"
#include "support/temp_env.h"

namespace quillan::backup {
namespace {

// Turns an Error into its message and a normal return into a marker, so success and failure can
// both be compared as text. Anything else thrown escapes and fails the test.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<sin error>");
}

// The entries of a container, in order, with their contents.
std::vector<std::pair<QString, QByteArray>> entries_of(const test::TempEnv& env, const QString& container,
                                                       const std::optional<QString>& password = std::nullopt) {
    // The decrypted ZIP uses one fixed name in the test's folder and is removed again below, so
    // the helper can be called repeatedly.
    const QString plain = env.path(QStringLiteral("leido.zip"));
    (void)decrypt_to(container, plain, password);
    std::vector<std::pair<QString, QByteArray>> out;
    int err = 0;
    zip_t* za = zip_open(QFile::encodeName(plain).constData(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr);
    if (!za) return out;
    // Indexes follow the archive's own order, which lets the tests require the database first and
    // the manifest last.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, zip_uint64_t(i), 0, &st);
        QByteArray data(qsizetype(st.size), '\0');
        zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
        // An empty entry has nothing to read, and its emptiness is already represented by the
        // empty array.
        if (st.size > 0) {
            EXPECT_EQ(zip_fread(zf, data.data(), st.size), zip_int64_t(st.size));
        }
        zip_fclose(zf);
        // The name belongs to the open archive, so it is copied into a QString before zip_close.
        out.emplace_back(QString::fromUtf8(st.name), data);
    }
    zip_close(za);
    QFile::remove(plain);
    return out;
}

// Writes a file below the data folder.
QString put_data(const QString& rel, const QByteArray& bytes) {
    // The path is relative to the data folder, and missing parent folders are created. An existing
    // file is overwritten, which the growth test relies on.
    const QString path = QDir(config::data_dir()).filePath(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    return path;
}

// Moves the modification time into the past, since pruning and the automatic-backup rule depend on
// age. ReadWrite keeps the content, where WriteOnly alone would truncate it.
void age(const QString& path, qint64 seconds) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(Clock::now_local().addSecs(-seconds), QFileDevice::FileModificationTime));
}

class LocalBackupTest : public ::testing::Test {
protected:
    // Prepares the same mix for each test. Names such as borrador.TMP and b.xml.New are written in
    // mixed case so that the exclusion cannot depend on lower case.
    void SetUp() override {
        env.prepare_data_folder();
        data = QDir(config::data_dir());
        put_data(QStringLiteral("xml/AAA010101AAA/2024/01/Emitidas/uno.xml"), "<cfdi/>");
        put_data(QStringLiteral("packages/AAA010101AAA/paquete.zip"), "paquete");
        // Only the packages folder at the top of the data folder is left out; one of the same name
        // deeper down must still be saved.
        put_data(QStringLiteral("otros/packages/dentro.xml"), "<x/>");
        put_data(QStringLiteral("borrador.TMP"), "x");
        // A store file a crashed import left half-written, and a writer's marker beside the store.
        put_data(QStringLiteral("xml/AAA010101AAA/2024/01/Emitidas/.dos.xml.4242-1.part"), "<cfdi");
        put_data(QStringLiteral(".escritura-xml.4242-0.part"), "");
        put_data(QStringLiteral("xml/b.xml.New"), "x");
        put_data(QStringLiteral("otra.sqlite3-wal"), "x");
        put_data(QStringLiteral("updates/u.bin"), "x");
        put_data(QStringLiteral("restore_pending.json"), "{}");
        // This has to be a really sealed value, because a portable export unseals it and encrypts
        // the plain text again under the backup's key.
        put_data(QStringLiteral("fiel/AAA010101AAA.key.dpapi"), platform::seal("llave privada", QStringLiteral("t")));
    }
    test::TempEnv env;
    QDir data;
};

TEST_F(LocalBackupTest, LocalBackupHoldsTheSelectedFilesInOrder) {
    const QString path = create_backup();
    EXPECT_EQ(list_backups(), QStringList{path});
    // The name carries three groups of 8, 6 and 6 digits, the same form the pruning test gives its
    // older files.
    EXPECT_TRUE(QFileInfo(path).fileName().contains(
        QRegularExpression(QStringLiteral("^CFDI_LOCAL_\\d{8}_\\d{6}_\\d{6}\\.cfdbak$"))))
        << path.toStdString();
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".part")));
    const auto entries = entries_of(env, path);
    // Stops the test here if the archive is too small, because front() and back() below need
    // entries to exist.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries.front().first, QStringLiteral("data/cfdi_local.sqlite3"));
    EXPECT_TRUE(entries.front().second.startsWith("SQLite format 3"));
    EXPECT_EQ(entries.back().first, QStringLiteral("MANIFEST.json"));
    const QString manifest = QString::fromUtf8(entries.back().second);
    EXPECT_TRUE(manifest.contains(QStringLiteral("\"format\": \"local\""))) << manifest.toStdString();
    QSet<QString> names;
    for (const auto& [name, bytes] : entries) names.insert(name);
    EXPECT_TRUE(names.contains(QStringLiteral("data/xml/AAA010101AAA/2024/01/Emitidas/uno.xml")));
    EXPECT_TRUE(names.contains(QStringLiteral("data/otros/packages/dentro.xml")));
    EXPECT_TRUE(names.contains(QStringLiteral("data/fiel/AAA010101AAA.key.dpapi")));
    for (const char* absent :
         {"data/packages/AAA010101AAA/paquete.zip", "data/borrador.TMP", "data/xml/b.xml.New", "data/otra.sqlite3-wal",
          "data/updates/u.bin", "data/restore_pending.json",
          "data/xml/AAA010101AAA/2024/01/Emitidas/.dos.xml.4242-1.part", "data/.escritura-xml.4242-0.part"}) {
        EXPECT_FALSE(names.contains(QString::fromLatin1(absent))) << absent;
    }
    // Saving the backup folder too would make each backup contain the earlier ones and grow
    // without end.
    for (const QString& n : names) EXPECT_FALSE(n.startsWith(QStringLiteral("data/backups/"))) << n.toStdString();
    // check_backup returns the number of entries, with the database and the manifest included.
    EXPECT_EQ(check_backup(path), int(entries.size()));
}

TEST_F(LocalBackupTest, PortableCarriesOnlySealedSecrets) {
    const QString target = env.path(QStringLiteral("fuera/mi.cfdport"));
    // Seven characters are one short of the minimum. The refusal comes without a target file being
    // created.
    EXPECT_EQ(error_of([&] { (void)export_portable(target, QStringLiteral("1234567")); }),
              QStringLiteral("La contraseña del respaldo debe tener al menos 8 caracteres."));
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(export_portable(target, QStringLiteral("12345678")), QFileInfo(target).absoluteFilePath());
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".tmp")));
    EXPECT_EQ(backup_kind(target), QStringLiteral("portable"));
    const QString plain = env.path(QStringLiteral("k.zip"));
    // The key returned here is the one that encrypts the secrets inside the ZIP, so it is kept to
    // open them below.
    const QByteArray key = decrypt_to(target, plain, QStringLiteral("12345678"));
    const auto entries = entries_of(env, target, QStringLiteral("12345678"));
    EXPECT_EQ(entries.front().first, QStringLiteral("data/cfdi_local.sqlite3"));
    EXPECT_EQ(entries.back().first, QStringLiteral("MANIFEST.json"));
    bool fernet = false, efirma = false;
    for (const auto& [name, bytes] : entries) {
        // Values sealed for this user would be useless on another computer; they may appear only
        // re-encrypted, with .pwenc added to the name.
        EXPECT_FALSE(name.endsWith(QStringLiteral(".dpapi"))) << name.toStdString();
        if (name == QStringLiteral("secrets/fernet.key.pwenc")) {
            fernet = true;
            // Compares with the unsealed key from the data folder, which shows that the plain
            // value travelled and not its sealed form.
            EXPECT_EQ(open_secret(key, bytes), platform::unseal(platform::read_file(config::fernet_key_sealed_file())));
        }
        if (name == QStringLiteral("data/fiel/AAA010101AAA.key.dpapi.pwenc")) {
            efirma = true;
            EXPECT_EQ(open_secret(key, bytes), QByteArray("llave privada"));
        }
    }
    // The entry is expected exactly when the data folder has the sealed key file, so the test
    // holds with or without one.
    EXPECT_EQ(fernet, QFile::exists(config::fernet_key_sealed_file()));
    EXPECT_TRUE(efirma);

    // A failing export never replaces what is there.
    QFile::remove(target);
    env.write(QStringLiteral("fuera/mi.cfdport"), "anterior");
    // Without the database the export must fail, and the earlier file at the target has to survive
    // with its content unchanged.
    QFile::remove(config::db_path());
    EXPECT_NE(error_of([&] { (void)export_portable(target, QStringLiteral("12345678")); }),
              QStringLiteral("<sin error>"));
    EXPECT_EQ(platform::read_file(target), QByteArray("anterior"));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".tmp")));
}

TEST_F(LocalBackupTest, EighthBackupPrunesTheOldestAndImportedOnesStay) {
    const QDir dir(config::backup_dir());
    QStringList old;
    // The seven files are 10 days old for i = 0 down to 4 days for i = 6, so old.front() is the
    // one to go when an eighth backup is made.
    for (int i = 0; i < 7; ++i) {
        const QString p = put_data(QStringLiteral("backups/CFDI_LOCAL_2020010%1_000000_000000.cfdbak").arg(i + 1), "x");
        age(p, (10 - i) * 86400);
        old << p;
    }
    const QString imported = put_data(QStringLiteral("backups/CFDI_IMPORTADO_20200101_000000.cfdbak"), "x");
    // At 30 days this file is older than all the others, so only its different name prefix can
    // explain why it survives.
    age(imported, 30 * 86400);
    const QString made = create_backup();
    const QStringList listed = list_backups();
    ASSERT_EQ(listed.size(), 7);
    // The list runs from newest to oldest.
    EXPECT_EQ(listed.front(), made);
    EXPECT_FALSE(QFile::exists(old.front()));  // the oldest
    EXPECT_TRUE(QFile::exists(old[1]));
    EXPECT_TRUE(QFile::exists(imported));
    EXPECT_FALSE(listed.contains(imported));
}

TEST_F(LocalBackupTest, StaleLeftoversAndTheTwentyHourRule) {
    const auto put = [&](const QString& name, qint64 age_seconds) {
        const QString p = put_data(QStringLiteral("backups/") + name, "x");
        age(p, age_seconds);
        return p;
    };
    // With no backup at all, one is due.
    EXPECT_TRUE(auto_backup_due());
    // The ages of 59 and 61 minutes lie on either side of the one-hour limit. A younger leftover
    // may belong to a backup still being written and must stay.
    const QString fresh_tmp = put(QStringLiteral("CFDI_LOCAL_a.sqlite.tmp"), 59 * 60);
    const QString old_tmp = put(QStringLiteral("CFDI_LOCAL_b.sqlite.tmp"), 61 * 60);
    const QString fresh_part = put(QStringLiteral("CFDI_LOCAL_c.cfdbak.part"), 59 * 60);
    const QString old_part = put(QStringLiteral("CFDI_LOCAL_d.cfdbak.part"), 61 * 60);
    // A truncated unfinished backup is never listed, so it can neither satisfy the rule nor be kept.
    EXPECT_TRUE(list_backups().isEmpty());
    EXPECT_TRUE(auto_backup_due());
    // The same file is tested at 19 and then at 21 hours, so its age alone changes the answer.
    const QString b19 = put(QStringLiteral("CFDI_LOCAL_20240101_000000_000000.cfdbak"), 19 * 3600);
    EXPECT_FALSE(auto_backup_due());
    age(b19, 21 * 3600);
    EXPECT_TRUE(auto_backup_due());
    // The count covers the two leftovers past the hour. The single finished backup is far below
    // the number kept and is not touched.
    EXPECT_EQ(prune_backups(), 2);
    EXPECT_TRUE(QFile::exists(fresh_tmp));
    EXPECT_TRUE(QFile::exists(fresh_part));
    EXPECT_FALSE(QFile::exists(old_tmp));
    EXPECT_FALSE(QFile::exists(old_part));
    EXPECT_TRUE(QFile::exists(b19));
}

TEST_F(LocalBackupTest, FailedBackupLeavesNothingListedAndCheckNeedsTheDatabase) {
    QFile::remove(config::db_path());
    EXPECT_NE(error_of([] { (void)create_backup(); }), QStringLiteral("<sin error>"));
    EXPECT_TRUE(list_backups().isEmpty());
    // Hidden files are included, so neither a partial container nor a temporary database copy can
    // go unnoticed.
    EXPECT_TRUE(QDir(config::backup_dir()).entryList(QDir::Files | QDir::Hidden).isEmpty());

    // A well-formed container whose ZIP lacks the database.
    const QString path = env.path(QStringLiteral("sin_base.cfdbak"));
    {
        GCMZipWriter w(path);
        // This is the smallest valid ZIP: the 4-byte end-of-directory signature and 18 zero bytes,
        // 22 in all, declaring no entries. The container therefore decrypts and opens, and only
        // the search for the database can fail.
        const QByteArray empty_zip = QByteArrayLiteral("PK\x05\x06") + QByteArray(18, '\0');
        w.write(empty_zip);
        w.finish();
    }
    EXPECT_EQ(error_of([&] { (void)check_backup(path); }), QStringLiteral("El respaldo no contiene la base de datos."));
    // Nothing of the check stays behind in clear.
    const QDir checks(QDir(config::base_dir()).filePath(QStringLiteral(".verificacion_respaldo")));
    EXPECT_TRUE(checks.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());

    // What a killed check left is swept once it is an hour old; a running one's folder stays.
    const QString left = checks.filePath(QStringLiteral("chk-viejo"));
    const QString running = checks.filePath(QStringLiteral("chk-actual"));
    QDir().mkpath(left);
    QDir().mkpath(running);
    put_data(QStringLiteral("../.verificacion_respaldo/chk-viejo/contenido.zip"), "PK");
    // The time is set after the file was written into the folder, because adding a file renews the
    // folder's own modification time. Two hours puts it past the limit.
    std::filesystem::last_write_time(left.toStdString(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    sweep_check_folders();
    EXPECT_FALSE(QFileInfo::exists(left));
    EXPECT_TRUE(QFileInfo::exists(running));
}

// The restore limits are counted while a backup is made: a data folder past them fails with their own
// message, early, and leaves nothing listed; a file that grows past them while it is read fails the same way.
TEST_F(LocalBackupTest, DataFolderPastTheRestoreLimitsFailsWithTheirMessage) {
    // The destructor also runs when an ASSERT leaves the test early, so lowered limits or a hook
    // never reach the next test.
    struct Reset {
        ~Reset() {
            restore_testing::set_restore_limits();
            restore_testing::set_backup_file_hook({});
        }
    } reset;
    // The limits are derived from a real backup of this folder, with database and manifest
    // counted, instead of fixed numbers that would break whenever the fixture changes.
    const QString reference = create_backup();
    const auto entries = entries_of(env, reference);
    const auto count = qint64(entries.size());
    qint64 bytes = 0;
    for (const auto& [name, content] : entries) bytes += content.size();
    ASSERT_TRUE(QFile::remove(reference));

    const QString LIMITS = QStringLiteral("Respaldo excede límites seguros de restauración");
    const QString target = env.path(QStringLiteral("fuera/copia.cfdport"));
    struct Case {
        const char* what;
        RestoreLimits limits;
        bool portable;
        bool grow;  // the first file read grows by 64 KiB just before it is read
        QString expected;
    };
    // A count equal to the limit passes and one more is refused. In the last case the folder fits
    // at first with 4096 bytes to spare, then the first file is rewritten as 65536 bytes and
    // exceeds the limit during reading.
    const std::vector<Case> cases = {
        {"entries at the limit", {count, MAX_RESTORE_BYTES}, false, false, {}},
        {"one entry past", {count - 1, MAX_RESTORE_BYTES}, false, false, LIMITS},
        {"one entry past, portable", {count - 1, MAX_RESTORE_BYTES}, true, false, LIMITS},
        {"bytes past", {MAX_RESTORE_ENTRIES, bytes / 2}, false, false, LIMITS},
        {"grows past while read", {MAX_RESTORE_ENTRIES, bytes + 4096}, false, true, LIMITS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restore_testing::set_restore_limits(c.limits);
        QStringList read;
        // The hook refers to this round's list, so each case installs its own. It receives the
        // path relative to the data folder just before the file is read.
        restore_testing::set_backup_file_hook([&](const QString& rel) {
            read << rel;
            if (c.grow && read.size() == 1) put_data(rel, QByteArray(64 * 1024, 'x'));
        });
        const QString outcome = error_of([&] {
            if (c.portable) {
                (void)export_portable(target, QStringLiteral("contraseña larga"));
            } else {
                // Earlier backups are cleared first so that the count checked after a success
                // refers to this run alone.
                for (const QString& made : list_backups()) QFile::remove(made);
                (void)create_backup();
            }
        });
        if (c.expected.isEmpty()) {
            EXPECT_EQ(outcome, QStringLiteral("<sin error>"));
            EXPECT_EQ(list_backups().size(), 1);
        } else {
            EXPECT_EQ(outcome, c.expected);
            EXPECT_TRUE(list_backups().isEmpty());
            EXPECT_FALSE(QFileInfo::exists(target));
            EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".tmp")));
        }
        // Refused before a file was read, or, for the file that grew, while it was written (not by the
        // check afterwards): nothing else was read.
        if (!c.expected.isEmpty() && !c.grow) {
            // An empty list proves that the limit was applied from the folder walk, before time
            // was spent copying.
            EXPECT_TRUE(read.isEmpty());
        }
        if (c.grow) {
            // One path read means that the writing stopped at the grown file and did not go on to
            // the next.
            EXPECT_EQ(read.size(), 1);
            QFile::remove(data.filePath(read.front()));
        }
        for (const QString& made : list_backups()) QFile::remove(made);
        // A finished backup was removed just above, so anything still in the folder is an
        // unfinished remnant.
        const QStringList left = QDir(config::backup_dir()).entryList(QDir::Files | QDir::Hidden);
        EXPECT_TRUE(left.isEmpty()) << left.join(u',').toStdString();
    }
}

// A file that vanishes between the folder walk and its reading (the store reorganisation moves files
// meanwhile) is left out and logged; the backup is made and checked all the same.
TEST_F(LocalBackupTest, FilesThatVanishMidWalkAreSkippedAndLogged) {
    struct Reset {
        ~Reset() { restore_testing::set_backup_file_hook({}); }
    } reset;
    const QString gone = QStringLiteral("xml/AAA010101AAA/2024/02/Recibidas/movido.xml");
    put_data(gone, "<cfdi/>");
    restore_testing::set_backup_file_hook([&](const QString& rel) {
        // Deleting inside the hook hits the exact gap between listing and opening the file,
        // without depending on timing. Other files pass untouched.
        if (rel == gone) {
            ASSERT_TRUE(QFile::remove(data.filePath(rel)));
        }
    });
    const QString path = create_backup();
    QSet<QString> names;
    for (const auto& [name, bytes] : entries_of(env, path)) names.insert(name);
    EXPECT_FALSE(names.contains(QStringLiteral("data/") + gone));
    EXPECT_TRUE(names.contains(QStringLiteral("data/xml/AAA010101AAA/2024/01/Emitidas/uno.xml")));
    bool logged = false;
    for (const auto& e : recent(20)) {
        // The warning must end with the relative path, so the log tells which file is missing from
        // the backup.
        logged |= e.value("kind", std::string()) == "BACKUP_LOCAL" && e.value("level", std::string()) == "WARNING" &&
                  QString::fromStdString(e.value("message", std::string())).endsWith(gone);
    }
    EXPECT_TRUE(logged);
}

// A thread asked to stop (the program quits) ends the backup between files and leaves nothing behind.
TEST_F(LocalBackupTest, InterruptedBackupLeavesNothing) {
    QString outcome;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        // The request is made from inside the running thread, since Qt ignores it for a thread
        // that has not started. It is thus already pending when create_backup begins.
        QThread::currentThread()->requestInterruption();
        outcome = error_of([] { (void)create_backup(); });
    }));
    thread->start();
    // The outcome is read only after the thread has ended, so the two threads never use the string
    // at the same time.
    ASSERT_TRUE(thread->wait(60000));
    EXPECT_EQ(outcome, QStringLiteral("Respaldo interrumpido"));
    EXPECT_TRUE(list_backups().isEmpty());
    EXPECT_TRUE(QDir(config::backup_dir()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// The snapshot is consistent while another connection commits under the background checkpoint.
TEST_F(LocalBackupTest, SnapshotWhileTheDatabaseIsWritten) {
    {
        // The block commits the table and releases this connection before the writer thread opens
        // its own.
        UnitOfWork setup;
        setup.exec("CREATE TABLE IF NOT EXISTS carga (id INTEGER PRIMARY KEY, texto TEXT)");
        setup.commit();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        UnitOfWork uow;
        // Declared after uow, so it is destroyed first, while the connection it works with still
        // exists.
        BackgroundCheckpoint checkpoint(uow);
        while (!stop) {
            uow.exec("INSERT INTO carga (texto) VALUES (?)", {QString(2000, QLatin1Char('x'))});
            uow.commit();
            // Each commit adds exactly one row and is counted afterwards, so the counter can be
            // compared with the rows in the snapshot. At least 50 are committed before the backup
            // starts.
            ++commits;
        }
    });
    while (commits < 50) std::this_thread::yield();
    const QString path = create_backup();
    stop = true;
    // Joining first makes the counter final; read earlier, it could lag behind a row already
    // saved.
    writer.join();
    const auto entries = entries_of(env, path);
    const QString copy = env.path(QStringLiteral("copia.sqlite3"));
    {
        QFile f(copy);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The closing brace flushes and closes the copy before SQLite opens it. It is opened
        // alone, so the snapshot must be complete in a single file.
        f.write(entries.front().second);
    }
    SQLite::Database db(copy.toStdString(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    const int rows = db.execAndGet("SELECT count(*) FROM carga").getInt();
    // The snapshot must hold the rows committed before it began and cannot hold more than were
    // ever committed; where it falls between the two depends on timing.
    EXPECT_GE(rows, 50);
    EXPECT_LE(rows, commits.load());
}

}  // namespace
}  // namespace quillan::backup
