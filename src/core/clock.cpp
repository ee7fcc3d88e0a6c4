#include "core/clock.h"

#include <QTimeZone>
#include <mutex>
#include <thread>

namespace quillan {

namespace {
std::mutex g_mutex;
QDateTime g_fixed;  // invalid = real clock
Sleeper g_sleeper;
}  // namespace

QDateTime Clock::now_utc() {
    {
        std::lock_guard lock(g_mutex);
        if (g_fixed.isValid()) {
            return g_fixed;
        }
    }
    return QDateTime::currentDateTimeUtc();
}

QDateTime Clock::now_local() { return now_utc().toLocalTime(); }
QDate Clock::today() { return now_local().date(); }

void Clock::set_fixed(const QDateTime& utc) {
    std::lock_guard lock(g_mutex);
    g_fixed = utc.isValid() ? utc.toUTC() : QDateTime();
}

void Clock::advance(std::chrono::milliseconds by) {
    std::lock_guard lock(g_mutex);
    if (g_fixed.isValid()) {
        g_fixed = g_fixed.addMSecs(by.count());
    }
}

void sleep_for(std::chrono::milliseconds duration) {
    Sleeper sleeper;
    {
        std::lock_guard lock(g_mutex);
        sleeper = g_sleeper;
    }
    if (sleeper) {
        sleeper(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

Sleeper set_sleeper(Sleeper sleeper) {
    std::lock_guard lock(g_mutex);
    Sleeper previous = std::move(g_sleeper);
    g_sleeper = std::move(sleeper);
    return previous;
}

QString db_timestamp(const QDateTime& utc) {
    QDateTime t = utc.toUTC();
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("000");
}

QString db_timestamp_now() { return db_timestamp(Clock::now_utc()); }

QDateTime parse_db_timestamp(const QString& text) {
    QString t = text.trimmed();
    if (t.size() > 23) {
        t.truncate(23);  // Qt reads milliseconds only
    }
    for (const auto& fmt : {QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"), QStringLiteral("yyyy-MM-dd HH:mm:ss"),
                            QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"), QStringLiteral("yyyy-MM-ddTHH:mm:ss")}) {
        QDateTime dt = QDateTime::fromString(t, fmt);
        if (dt.isValid()) {
            dt.setTimeZone(QTimeZone::utc());
            return dt;
        }
    }
    return {};
}

}  // namespace quillan
