// The demo's documents (tools/demo): all of them dated before the moment the demo was prepared.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include "support/temp_env.h"

namespace quillan {
namespace {

TEST(DemoSetupTest, NoDocumentIsDatedAfterTheMomentItRuns) {
    test::TempEnv env;
    const QString folder = env.path(QStringLiteral("demo"));
    QProcess p;
    p.start(test::built_program(QStringLiteral("quillan-demo-setup")), {folder});
    ASSERT_TRUE(p.waitForFinished(120000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // Seconds are not written by the demo's clock: one minute of slack for a run that crosses a minute.
    const QString now = QDateTime::currentDateTime().addSecs(60).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const QString this_month = now.left(7);

    const QRegularExpression date_value(QStringLiteral(R"((\w+)="(\d{4}-\d\d-\d\d(T\d\d:\d\d:\d\d)?)\")"));
    const QDir data(QDir(folder).filePath(QStringLiteral("sat-data")));
    const QStringList files = data.entryList({QStringLiteral("*.xml")}, QDir::Files);
    ASSERT_EQ(files.size(), 320);
    int in_this_month = 0;
    for (const QString& name : files) {
        QFile f(data.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString xml = QString::fromUtf8(f.readAll());
        for (auto it = date_value.globalMatch(xml); it.hasNext();) {
            const auto m = it.next();
            const QString value = m.captured(2);
            EXPECT_LE(value, now.left(value.size())) << name.toStdString() << " " << m.captured(1).toStdString();
        }
        if (xml.contains(QStringLiteral(" Fecha=\"") + this_month)) ++in_this_month;
    }
    EXPECT_GT(in_this_month, 0);  // the current month still has documents for the first download
}

}  // namespace
}  // namespace quillan
