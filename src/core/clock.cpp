/*
 * Supplies the current time and the delay to the rest of the program, and converts instants to and
 * from the database's text form. A fixed instant and a replacement sleeper live in globals behind
 * one mutex. Local time, today's date and the current timestamp all derive from now_utc(), so
 * fixing that instant fixes them together.
 */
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

// Moves only a fixed clock; with the real clock in use it does nothing.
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
        // The sleeper is copied and called after the lock is released. One that calls
        // Clock::advance() would otherwise wait forever on the same mutex.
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
    // Written once per imported file: the digits are laid out by hand (days to a civil date as in
    // Howard Hinnant's algorithm) for the years 1970 to 9999, and by Qt for anything else.
    const qint64 ms = utc.isValid() ? utc.toMSecsSinceEpoch() : -1;
    if (ms < 0 || ms >= 253402300800000) {
        QDateTime t = utc.toUTC();
        return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("000");
    }
    const qint64 days = ms / 86400000;
    qint64 in_day = ms % 86400000;
    // Counts days from 1 March of year 0, which puts the leap day at the end of each counted year.
    // For 2024-03-01, days is 19783 and z is 739251, giving era 5, doe 8766, yoe 24 and doy 0,
    // hence day 1, month 3, year 2024.
    const qint64 z = days + 719468;
    const qint64 era = z / 146097;
    const qint64 doe = z - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    const qint64 day = doy - (153 * mp + 2) / 5 + 1;
    const qint64 month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the counted year, so they belong to the next calendar year.
    const qint64 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[26];
    // Fills from the right and pads with zeros: month 3 in two digits becomes "03".
    auto put = [&](int at, qint64 value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, month, 2);
    text[7] = '-';
    put(8, day, 2);
    text[10] = ' ';
    put(11, in_day / 3600000, 2);
    in_day %= 3600000;
    text[13] = ':';
    put(14, in_day / 60000, 2);
    in_day %= 60000;
    text[16] = ':';
    put(17, in_day / 1000, 2);
    text[19] = '.';
    put(20, in_day % 1000, 3);
    // QDateTime holds milliseconds, so the last three of the six decimals are zeros.
    put(23, 0, 3);
    return QString::fromLatin1(text, 26);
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
            // The text was read as local time; this relabels the same digits as UTC without
            // shifting them.
            dt.setTimeZone(QTimeZone::utc());
            return dt;
        }
    }
    return {};
}

}  // namespace quillan
