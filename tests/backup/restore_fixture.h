#pragma once
// A data folder with a local backup scheduled for restore, and whole folder trees read into memory, for
// the restore tests: a restore must leave the data folder byte for byte as it was or as the backup holds.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <map>

#include "backup/local_backup.h"
#include "backup/restore_schedule.h"
#include "core/config.h"
#include "platform/files.h"
#include "support/temp_env.h"

namespace quillan::backup::test_support {

// Every file (with its bytes) and folder (with a trailing "/" and no bytes) under `root`, by relative path;
// top-level names in `skip` are left out.
inline std::map<QString, QByteArray> tree(const QString& root, const QStringList& skip = {}) {
    std::map<QString, QByteArray> out;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = base.relativeFilePath(path);
        if (skip.contains(rel.section(QLatin1Char('/'), 0, 0))) continue;
        if (it.fileInfo().isDir()) {
            out[rel + QLatin1Char('/')] = QByteArray();
        } else {
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
            out[rel] = f.readAll();
        }
    }
    return out;
}

inline QString put_data(const QString& rel, const QByteArray& bytes) {
    const QString path = QDir(config::data_dir()).filePath(rel);
    QDir().mkpath(QFileInfo(path).absolutePath());
    platform::write_file_atomic(path, bytes);
    return path;
}

inline void copy_tree(const QString& from, const QString& to) {
    QDir(to).removeRecursively();
    QDir().mkpath(to);
    const QDir base(from);
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = QDir(to).filePath(base.relativeFilePath(path));
        if (it.fileInfo().isDir()) {
            QDir().mkpath(target);
        } else {
            QDir().mkpath(QFileInfo(target).absolutePath());
            ASSERT_TRUE(QFile::copy(path, target)) << path.toStdString();
        }
    }
}

// What stays out of the comparisons: the backups folder (the previous data goes there) and the marker.
inline const QStringList NOT_COMPARED = {QStringLiteral("backups"), QStringLiteral("restore_pending.json")};

// A data folder with files of every kind, a local backup of it, then changes made after the backup, and
// the backup scheduled: `original` is the data folder a failed restore must leave, `backup` the container.
class ScheduledRestore : public ::testing::Test {
protected:
    void SetUp() override {
        env.prepare_data_folder();
        put_data(QStringLiteral("xml/EKU9003173C9/2025/01/Recibidas/a.xml"), "<cfdi a/>");
        put_data(QStringLiteral("fiel/EKU9003173C9/EKU9003173C9.cer"), "certificado");
        put_data(QStringLiteral("custom_report_templates.json"), "[]");
        put_data(QStringLiteral("packages/EKU9003173C9/paquete1.zip"), "paquete 1");
        put_data(QStringLiteral("updates/instalador.exe"), "instalador");
        backup = create_backup();
        // Changed after the backup: a restore must bring back the old bytes, drop the new files and return
        // the removed ones.
        put_data(QStringLiteral("xml/EKU9003173C9/2025/01/Recibidas/a.xml"), "<cfdi a cambiado/>");
        put_data(QStringLiteral("xml/EKU9003173C9/2025/02/Emitidas/b.xml"), "<cfdi b/>");
        QFile::remove(QDir(config::data_dir()).filePath(QStringLiteral("custom_report_templates.json")));
        put_data(QStringLiteral("diot_provider_config.json"), "{}");
        put_data(QStringLiteral("packages/EKU9003173C9/paquete2.zip"), "paquete 2");
        (void)restore_backup(QFileInfo(backup).fileName());
        original = tree(config::data_dir(), NOT_COMPARED);
        ASSERT_TRUE(QFileInfo::exists(config::restore_pending_file()));
    }

    [[nodiscard]] std::map<QString, QByteArray> data_now() const { return tree(config::data_dir(), NOT_COMPARED); }

    test::TempEnv env;
    QString backup;
    std::map<QString, QByteArray> original;
};

}  // namespace quillan::backup::test_support
