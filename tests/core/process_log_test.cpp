/*
 * Writes events with log_event, then checks both the raw lines of the file and the list that
 * recent parses from them. Each test begins with its own TempEnv, so its counts include only the
 * events it wrote itself.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <thread>

#include "core/config.h"
#include "core/process_log.h"
#include "support/temp_env.h"

namespace quillan {
namespace {

QStringList lines_of(const QString& path) {
    QFile f(path);
    // If the open fails, readAll returns nothing and the list is empty, which the size checks in
    // the tests then report.
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

TEST(ProcessLogTest, LineFormatAndReadBack) {
    test::TempEnv env;
    EXPECT_TRUE(recent().empty());  // no file yet, not even the data folder
    log_event(QStringLiteral("SAT_SOLICITUD"), QStringLiteral("Solicitud 7 enviada al SAT · año"),
              QStringLiteral("INFO"), 7, {{"CodEstatus", "5000"}, {"fecha", to_json(QVariant(QDate(2026, 1, 31)))}});
    log_event(QStringLiteral("UI"), 42);
    QStringList lines = lines_of(config::process_log_file());
    ASSERT_EQ(lines.size(), 2);
    QRegularExpression first(QStringLiteral(
        R"(^\{"at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", "kind": "SAT_SOLICITUD", "level": "INFO", "message": )"
        R"("Solicitud 7 enviada al SAT · año", "request_id": 7, "extra": \{"CodEstatus": "5000", "fecha": "2026-01-31"\}\}$)"));
    EXPECT_TRUE(first.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(R"("message": "42", "request_id": null, "extra": {}})")))
        << lines[1].toStdString();
    auto events = recent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["kind"], "UI");  // newest first
}

TEST(ProcessLogTest, CorruptLineSkippedAndLimitKept) {
    test::TempEnv env;
    for (int i = 0; i < 5; ++i) log_event(QStringLiteral("K"), i);
    {
        // The inner scope closes the file, so the damaged line is on disk before the next event is
        // appended.
        QFile f(config::process_log_file());
        f.open(QIODevice::Append);
        f.write("{not json\n");
    }
    log_event(QStringLiteral("K"), 5);
    auto all = recent(200);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all.front()["message"], "5");
    EXPECT_EQ(all.back()["message"], "0");
    // The last two lines in the file are the damaged one and event 5, yet events 5 and 4 come
    // back: the limit counts readable events, not lines.
    auto two = recent(2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1]["message"], "4");
}

TEST(ProcessLogTest, ConcurrentWritersProduceWholeLines) {
    test::TempEnv env;
    const QString long_text(2000, QLatin1Char('x'));
    auto writer = [&](const char* kind) {
        for (int i = 0; i < 200; ++i) log_event(QString::fromLatin1(kind), long_text);
    };
    std::thread a(writer, "A"), b(writer, "B");
    a.join();
    b.join();
    QStringList lines = lines_of(config::process_log_file());
    EXPECT_EQ(lines.size(), 400);
    // Lines mixed together would fail to parse and be skipped, so both counts must be 400; the
    // limit of 1000 leaves room for them all.
    EXPECT_EQ(recent(1000).size(), 400u);
}

}  // namespace
}  // namespace quillan
