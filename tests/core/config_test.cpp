/*
 * Checks where the program keeps its files and settings and how it recovers from a damaged
 * settings file. The paths are worked out from the environment on each call, so every test that
 * touches them creates a TempEnv first, before any config function runs. The last test only builds
 * key names and needs no environment.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/config.h"
#include "support/temp_env.h"

namespace quillan::config {
namespace {

TEST(ConfigTest, BaseDirFollowsLocalAppDataOrHome) {
    test::TempEnv env;
    EXPECT_EQ(base_dir(), QDir(env.local_app_data()).filePath(QStringLiteral("CFDI_Quillan_PRO")));
    EXPECT_EQ(db_path(), base_dir() + QStringLiteral("/data/cfdi_local.sqlite3"));
    EXPECT_TRUE(database_url().startsWith(QStringLiteral("sqlite:///")));
    // An empty LOCALAPPDATA counts as unset: both fall back to the home folder.
    qputenv("LOCALAPPDATA", "");
    EXPECT_EQ(base_dir(), QDir::homePath() + QStringLiteral("/AppData/Local/CFDI_Quillan_PRO"));
    qunsetenv("LOCALAPPDATA");
    EXPECT_EQ(base_dir(), QDir::homePath() + QStringLiteral("/AppData/Local/CFDI_Quillan_PRO"));
}

TEST(ConfigTest, EnsureFoldersCreatesTheTree) {
    test::TempEnv env;
    ensure_folders();
    ensure_folders();  // existing folders are fine
    for (const QString& d : {data_dir(), xml_dir(), packages_dir(), cert_dir(), backup_dir(), export_dir()}) {
        EXPECT_TRUE(QDir(d).exists()) << d.toStdString();
    }
}

TEST(ConfigTest, BaseFolderIsClosedToOtherUsers) {
    test::TempEnv env;
    // Fixes the folder's starting mode at 0755 whatever umask the test run has, so 0700 can only
    // come from ensure_folders closing an existing folder. The umask belongs to the whole process
    // and is put back before an assertion can end the test.
    const mode_t previous = ::umask(022);
    QDir().mkpath(base_dir());  // as an older version left it: 0755
    ensure_folders();
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(base_dir()).constData(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A settings file Qt cannot read whole is set aside untouched (Qt would otherwise write back only what it
// understood), the program goes on with the defaults, and the user is warned once.
TEST(ConfigTest, ADamagedSettingsFileIsSetAsideAndWarned) {
    test::TempEnv env;
    QString file;
    {
        // The block ends before the file is overwritten, so this object cannot write its values
        // over the damage.
        auto s = settings();
        s->setValue(key_sat_endpoint(QStringLiteral("solicitud")), QStringLiteral("https://127.0.0.1:9/sat"));
        s->sync();
        file = s->fileName();
    }
    // The first entry is still readable; the default endpoint expected below shows that it is not
    // salvaged.
    const QByteArray damaged("[sat]\nendpoint\\solicitud=https://127.0.0.1:9/sat\n[General\n\x01\xff\xfe=");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(damaged);
    }
    auto s = settings();
    EXPECT_EQ(s->status(), QSettings::NoError);
    EXPECT_EQ(sat_endpoint(QStringLiteral("solicitud")), default_sat_endpoint(QStringLiteral("solicitud")));
    const QFileInfo info(file);
    const QStringList aside =
        info.dir().entryList({info.fileName() + QStringLiteral(".danado-*")}, QDir::Files | QDir::Hidden);
    // Fatal on failure, because aside.front() needs an entry.
    ASSERT_EQ(aside.size(), 1);
    QFile kept(info.dir().filePath(aside.front()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);
    const QString notice = take_settings_notice();
    EXPECT_TRUE(notice.contains(file) && notice.contains(aside.front())) << notice.toStdString();
    EXPECT_TRUE(take_settings_notice().isEmpty());  // said once
    s->setValue(key_close_behavior(), QStringLiteral("quit"));
    s->sync();
    EXPECT_EQ(settings()->value(key_close_behavior()).toString(), QStringLiteral("quit"));
}

TEST(ConfigTest, SettingsKeys) {
    EXPECT_EQ(key_columns(QStringLiteral("cfdi_table"), 3), QStringLiteral("columns/cfdi_table/3"));
    // An empty RFC becomes NONE, so the key has no empty part.
    EXPECT_EQ(key_sync_enabled(QString()), QStringLiteral("sync/NONE/enabled"));
    EXPECT_EQ(key_sync_last_run(QStringLiteral("AAA010101AAA")), QStringLiteral("sync/AAA010101AAA/last_run"));
    EXPECT_EQ(key_xml_layout_v2(QStringLiteral("X")), QStringLiteral("xml_layout/v2_emitidas_recibidas/X"));
    EXPECT_EQ(key_efirma_alert(QStringLiteral("X")), QStringLiteral("efirma/alert/X"));
}

}  // namespace
}  // namespace quillan::config
