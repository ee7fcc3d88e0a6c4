/*
 * Checks that scheduling a restore leaves behind a usable local backup and a marker file naming
 * it, and that a refused one leaves no marker. Each test works in its own temporary data folder
 * and first produces a real backup, portable in one test and local in the other. That backup goes
 * to the restore call, and the result is read back from the marker and, for the portable one, from
 * the decrypted ZIP. The refusals are a wrong password and a backup with one changed bit.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <map>
#include <nlohmann/json.hpp>

#include "backup/backup_crypto.h"
#include "backup/local_backup.h"
#include "backup/restore_schedule.h"
#include "core/config.h"
#include "core/errors.h"
#include "platform/files.h"
#include "platform/sealing.h"
#include "support/temp_env.h"

namespace quillan::backup {
namespace {

// Decrypts without a password, which suits local backups, then reads the plain ZIP into a map from
// entry name to bytes. The plain copy has a fixed name in the test folder, and two entries with
// one name would collapse into the last.
std::map<QString, QByteArray> contents(const test::TempEnv& env, const QString& container) {
    const QString plain = env.path(QStringLiteral("c.zip"));
    (void)decrypt_to(container, plain, std::nullopt);
    std::map<QString, QByteArray> out;
    int err = 0;
    zip_t* za = zip_open(QFile::encodeName(plain).constData(), ZIP_RDONLY, &err);
    EXPECT_NE(za, nullptr);
    // The test for za keeps a failed open from crashing: the expectation above records the failure
    // and the map comes back empty.
    for (zip_int64_t i = 0; za && i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, zip_uint64_t(i), 0, &st);
        QByteArray data(qsizetype(st.size), '\0');
        zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
        // An empty entry skips the read, so n is 0 and still matches its declared size.
        const zip_int64_t n = st.size ? zip_fread(zf, data.data(), st.size) : 0;
        EXPECT_EQ(n, zip_int64_t(st.size));
        zip_fclose(zf);
        out[QString::fromUtf8(st.name)] = data;
    }
    if (za) zip_close(za);
    return out;
}

QString put_data(const QString& rel, const QByteArray& bytes) {
    const QString path = QDir(config::data_dir()).filePath(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    platform::write_file_atomic(path, bytes);
    return path;
}

nlohmann::json marker() {
    return nlohmann::json::parse(platform::read_file(config::restore_pending_file()).toStdString());
}

TEST(RestoreScheduleTest, PortableIsConvertedForThisUserAndScheduled) {
    test::TempEnv env;
    env.prepare_data_folder();
    // Sealed for this user before the export, so the restored copy has to come back sealed and not
    // merely as the same plain bytes.
    put_data(QStringLiteral("fiel/AAA010101AAA.key.dpapi"), platform::seal("llave privada", QStringLiteral("t")));
    put_data(QStringLiteral("xml/a.xml"), "<cfdi/>");
    const QString portable = export_portable(env.path(QStringLiteral("p.cfdport")), QStringLiteral("contraseña8"));

    // The wrong password is tried first, while neither a marker nor a backup exists, so the two
    // checks after it show that the refusal left nothing behind.
    try {
        (void)schedule_restore(portable, QStringLiteral("otra contraseña"));
        ADD_FAILURE() << "wrong password accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Contraseña incorrecta o respaldo alterado."));
    }
    EXPECT_FALSE(QFile::exists(config::restore_pending_file()));
    EXPECT_TRUE(QDir(config::backup_dir()).entryList(QDir::Files).isEmpty());

    const QString local = schedule_restore(portable, QStringLiteral("contraseña8"));
    EXPECT_TRUE(QFileInfo(local).fileName().startsWith(QStringLiteral("CFDI_IMPORTADO_")));
    EXPECT_EQ(backup_kind(local), QStringLiteral("local"));
    EXPECT_EQ(QDir::fromNativeSeparators(QString::fromStdString(marker()["backup"])), local);
    EXPECT_TRUE(list_backups().isEmpty());  // imported backups are neither listed nor pruned
    const auto entries = contents(env, local);
    for (const auto& [name, bytes] : entries)
        EXPECT_FALSE(name.endsWith(QStringLiteral(".pwenc"))) << name.toStdString();
    ASSERT_TRUE(entries.count(QStringLiteral("data/fiel/AAA010101AAA.key.dpapi")));
    // Compares unsealed content, so the check doesn't depend on two seals of one secret having
    // equal bytes.
    EXPECT_EQ(platform::unseal(entries.at(QStringLiteral("data/fiel/AAA010101AAA.key.dpapi"))),
              QByteArray("llave privada"));
    if (QFile::exists(config::fernet_key_sealed_file())) {
        ASSERT_TRUE(entries.count(QStringLiteral("data/.fernet_key.dpapi")));
        EXPECT_EQ(platform::unseal(entries.at(QStringLiteral("data/.fernet_key.dpapi"))),
                  platform::unseal(platform::read_file(config::fernet_key_sealed_file())));
    }
    EXPECT_EQ(entries.at(QStringLiteral("data/xml/a.xml")), QByteArray("<cfdi/>"));
    EXPECT_TRUE(entries.count(QStringLiteral("data/cfdi_local.sqlite3")));
    EXPECT_TRUE(entries.count(QStringLiteral("MANIFEST.json")));
}

TEST(RestoreScheduleTest, LocalBackupByNameAndAlteredOneRefused) {
    test::TempEnv env;
    env.prepare_data_folder();
    const QString made = create_backup();
    EXPECT_EQ(restore_backup(QFileInfo(made).fileName()), made);
    EXPECT_EQ(QDir::fromNativeSeparators(QString::fromStdString(marker()["backup"])), made);
    // A date, a separator, a time and six decimals make 10 + 1 + 8 + 7 = 26 characters.
    EXPECT_EQ(QString::fromStdString(marker()["scheduled_at"]).size(), 26);

    // The marker from the successful restore has to go first, or the last check would find it and
    // fail.
    QFile::remove(config::restore_pending_file());
    QByteArray bytes = platform::read_file(made);
    // Flips the lowest bit of the middle byte, so the length stays the same and just the content
    // differs.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    platform::write_file_atomic(made, bytes);
    EXPECT_THROW((void)restore_backup(made), ValidationError);
    EXPECT_FALSE(QFile::exists(config::restore_pending_file()));
}

}  // namespace
}  // namespace quillan::backup
