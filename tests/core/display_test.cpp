/*
 * Checks the values prepared for display: money text, totals converted to pesos, quick date
 * periods, status styles and local times. The table tests name the failing row in their message.
 * Two tests depend on Clock: one fixes it and must release it again, the other reads the current
 * offset and computes its expected time from it.
 */
#include <gtest/gtest.h>

#include <QTimeZone>

#include "core/clock.h"
#include "core/display.h"

using namespace quillan;

namespace {

TEST(Money, FormatsWithThousandsSignAndTwoDecimals) {
    struct Case {
        QVariant value;
        const char* expected;
    };
    const Case cases[] = {
        {1234.5, "$1,234.50"},
        {-5, "$-5.00"},
        {QVariant(), "$0.00"},
        {QStringLiteral(""), "$0.00"},
        {QStringLiteral("abc"), "$0.00"},
        {QStringLiteral("1234567.891"), "$1,234,567.89"},
        {QStringLiteral("999.995"), "$1,000.00"},
        {QStringLiteral("-1234567"), "$-1,234,567.00"},
        {QStringLiteral("-0.001"), "$0.00"},
        {0.1 + 0.2, "$0.30"},
        {100, "$100.00"},
    };
    // Null, empty and unreadable values print as zero. The minus stands after the dollar sign, and
    // -0.001 loses it because it rounds to zero. Rounding can carry into the thousands: 999.995
    // becomes 1,000.00.
    for (const Case& c : cases) {
        EXPECT_EQ(money(c.value), QString::fromUtf8(c.expected)) << c.value.toString().toStdString();
    }
    // The nearest double to 2.675 lies just below it and would round to 2.67; passing a Decimal
    // keeps the tie, which goes to 2.68.
    EXPECT_EQ(money(Decimal::parse_or_zero(QStringLiteral("2.675"))), QStringLiteral("$2.68"));
}

// 100 at 17.5 gives 1750. A zero, negative or empty rate leaves the total as it is, and so do MXN,
// xxx and a blank currency. The code is matched in either case, as usd shows.
TEST(AmountMxn, ConvertsOnlyForeignCurrencyWithAPositiveRate) {
    struct Case {
        const char* total;
        const char* moneda;
        const char* rate;
        double expected;
    };
    const Case cases[] = {
        {"100", "usd", "17.5", 1750}, {"100", "USD", "0", 100},  {"100", "xxx", "20", 100}, {"100", "", "20", 100},
        {"100", "MXN", "20", 100},    {"100", "EUR", "-3", 100}, {"100", "EUR", "", 100},   {"", "USD", "18", 0},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(amount_mxn(QString::fromUtf8(c.total), QString::fromUtf8(c.moneda), QString::fromUtf8(c.rate)),
                         c.expected)
            << c.total << " " << c.moneda << " " << c.rate;
    }
}

TEST(MonthRange, QuickPeriodsWrapOverYears) {
    struct Case {
        const char* key;
        QDate today;
        QDate from;
        QDate to;
    };
    const Case cases[] = {
        {"mes_anterior", {2026, 1, 10}, {2025, 12, 1}, {2025, 12, 31}},
        {"mes_anterior", {2024, 3, 31}, {2024, 2, 1}, {2024, 2, 29}},
        {"12_meses", {2026, 3, 31}, {2025, 4, 1}, {2026, 3, 31}},
        {"30_dias", {2026, 3, 10}, {2026, 2, 8}, {2026, 3, 10}},
        {"3_meses", {2026, 2, 15}, {2025, 12, 1}, {2026, 2, 15}},
        {"anio", {2026, 7, 4}, {2026, 1, 1}, {2026, 7, 4}},
        {"mes", {2026, 7, 4}, {2026, 7, 1}, {2026, 7, 4}},
        {"desconocida", {2026, 7, 4}, {2026, 7, 1}, {2026, 7, 4}},
    };
    // The month periods include the current month: 3_meses on 15 February 2026 starts on 1
    // December 2025. 30_dias goes back thirty days, so 10 March gives 8 February. An unknown key
    // falls back to mes.
    for (const Case& c : cases) {
        auto [from, to] = month_range(QString::fromUtf8(c.key), c.today);
        EXPECT_EQ(from, c.from) << c.key << " " << c.today.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(to, c.to) << c.key;
    }
}

TEST(MonthRange, DefaultsToTheClocksToday) {
    Clock::set_fixed(QDateTime(QDate(2026, 1, 20), QTime(18, 0), QTimeZone::utc()));
    auto [from, to] = month_range(QStringLiteral("mes"));
    EXPECT_EQ(to, Clock::today());
    EXPECT_EQ(from, QDate(to.year(), to.month(), 1));
    // An invalid date-time releases the clock; left fixed, it would carry over into later tests of
    // the same process.
    Clock::set_fixed(QDateTime());
}

TEST(StatusStyle, KnownCodesAndFallback) {
    struct Case {
        const char* status;
        const char* label;
        const char* color;
        std::optional<int> progress;
    };
    const Case cases[] = {
        {"en_proceso", "● El SAT la está preparando", "#d97706", std::nullopt},
        {"DESCARGADA", "● Descargada", "#16a34a", 100},
        {"ok", "● Descargada", "#16a34a", 100},
        {"ERROR_LOCAL", "● Sin conexión, reintentará", "#dc2626", 0},
        {"ACEPTADA_SIN_ID", "● Error", "#dc2626", 0},
        {"TERMINADA_SIN_PAQUETES", "● Sin CFDI en el periodo", "#64748b", 100},
        {"PENDIENTE", "• Pendiente", "#64748b", 0},
        {"en_espera_sat", "• En_Espera_Sat", "#64748b", 0},
        {"", "• Nueva", "#64748b", 0},
    };
    // Having no progress differs from progress 0: en_proceso has none, while the errors have 0. An
    // unknown code keeps its own text, capitalised, and shares the colour of PENDIENTE.
    for (const Case& c : cases) {
        StatusStyle s = status_style(QString::fromUtf8(c.status));
        EXPECT_EQ(s.label, QString::fromUtf8(c.label)) << c.status;
        EXPECT_EQ(s.color, QString::fromUtf8(c.color)) << c.status;
        EXPECT_EQ(s.progress, c.progress) << c.status;
    }
}

TEST(LocalTime, EmptyIsNothingAndTheOffsetIsTheCurrentOne) {
    EXPECT_FALSE(local_time(QString()).has_value());
    EXPECT_FALSE(local_time(QStringLiteral("no es fecha")).has_value());
    // TZ is America/Mexico_City in the test environment (UTC-6, no daylight saving since 2022).
    auto shown = local_time(QStringLiteral("2026-01-15 18:30:00.000000"));
    ASSERT_TRUE(shown.has_value());
    const qint64 offset = Clock::now_local().offsetFromUtc();
    // The offset is that of the present moment, not of the date in the text. At UTC-6, 18:30
    // becomes 12:30; addSecs wraps at midnight, so only the time of day is compared.
    EXPECT_EQ(shown->time(), QTime(18, 30).addSecs(offset));
}

TEST(Constants, QuickPeriodsMonthsAndStatusHelp) {
    ASSERT_EQ(QUICK_PERIODS_FULL.size(), 6u);
    EXPECT_EQ(QUICK_PERIODS_FULL[2].label, QStringLiteral("Últimos 30 días"));
    EXPECT_EQ(QUICK_PERIODS_FULL[2].key, QStringLiteral("30_dias"));
    EXPECT_EQ(MONTHS.size(), 12);
    EXPECT_EQ(MONTHS[8], QStringLiteral("Septiembre"));
    EXPECT_TRUE(FOREIGN_FREE.contains(QString()));
    EXPECT_EQ(STATUS_HELP.count(QLatin1Char('\n')), 4);
}

}  // namespace
