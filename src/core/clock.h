#pragma once
// The one source of "now" and the one sleep of domain code; tests replace both.
#include <QDate>
#include <QDateTime>
#include <chrono>
#include <functional>

namespace quillan {

class Clock {
public:
    [[nodiscard]] static QDateTime now_utc();
    [[nodiscard]] static QDateTime now_local();
    [[nodiscard]] static QDate today();

    // Tests: a fixed UTC instant (invalid QDateTime restores the real clock).
    static void set_fixed(const QDateTime& utc);
    static void advance(std::chrono::milliseconds by);
};

// Sleeps through the replaceable sleeper (retry delays are waited through this).
void sleep_for(std::chrono::milliseconds duration);
using Sleeper = std::function<void(std::chrono::milliseconds)>;
// Installs a sleeper; returns the previous one. An empty function restores the real sleep.
Sleeper set_sleeper(Sleeper sleeper);

// "YYYY-MM-DD HH:MM:SS.ffffff" of a UTC instant, the database's timestamp form.
[[nodiscard]] QString db_timestamp(const QDateTime& utc);
[[nodiscard]] QString db_timestamp_now();
// Parses the database form back into a UTC QDateTime (invalid when it cannot be read).
[[nodiscard]] QDateTime parse_db_timestamp(const QString& text);

}  // namespace quillan
