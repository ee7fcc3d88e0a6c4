/*
 * Compares generated bytes with a stored reference file, or rewrites that file on request.
 */
#include "golden.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace quillan::test {

void expect_golden(const QString& name, const QByteArray& actual) {
    const QString path = QDir(QStringLiteral(QUILLAN_SOURCE_DIR "/tests/reports/golden")).filePath(name);
    QFile file(path);
    // Only the variable's presence counts, so even a value of 0 rewrites the reference.
    if (qEnvironmentVariableIsSet("QUILLAN_UPDATE_GOLDEN")) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        file.write(actual);
        return;
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly))
        << "missing reference " << path.toStdString() << " (regenerate with QUILLAN_UPDATE_GOLDEN=1)";
    // The file is opened without text translation, so differing line endings count as a
    // difference.
    EXPECT_EQ(file.readAll(), actual) << "differs from " << path.toStdString();
}

}  // namespace quillan::test
