#pragma once
// How every page counts and shows things the same way: money, pesos, local time, quick periods and the
// look of each download-request status. Pure functions, no widgets (those live in gui/widgets.h).
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>
#include <utility>
#include <vector>

#include "core/decimal.h"

namespace quillan {

// Spanish month names, capitalised, January first.
extern const QStringList MONTHS;
// Currency codes treated as pesos: never converted, shown without suffix.
extern const QStringList FOREIGN_FREE;

struct QuickPeriod {
    QString label;
    QString key;
};
// The quick periods of the downloads page, in display order.
extern const std::vector<QuickPeriod> QUICK_PERIODS_FULL;

// Tooltip explaining the request statuses.
extern const QString STATUS_HELP;

// "$1,234.50": thousands with ",", two decimals, rounded to nearest; the sign goes after "$". Empty or
// non-numeric values show as "$0.00".
[[nodiscard]] QString money(const Decimal& value);
[[nodiscard]] QString money(double value);
[[nodiscard]] QString money(const QString& value);
[[nodiscard]] QString money(const QVariant& value);

// The total in pesos: converted with the exchange rate unless the currency is a peso one or the rate is
// not positive.
[[nodiscard]] double amount_mxn(const Decimal& total, const QString& moneda, const Decimal& tipo_cambio);
[[nodiscard]] double amount_mxn(const QString& total, const QString& moneda, const QString& tipo_cambio);

// A stored naive-UTC timestamp moved to local time by the current UTC offset (the same offset for every
// date). Nothing for an empty or unreadable timestamp.
[[nodiscard]] std::optional<QDateTime> local_time(const QString& timestamp);
[[nodiscard]] std::optional<QDateTime> local_time(const QDateTime& utc);

// First and last day of a quick period; today defaults to the clock's local date.
[[nodiscard]] std::pair<QDate, QDate> month_range(const QString& key, const QDate& today = QDate());

struct StatusStyle {
    QString label;
    QString color;
    std::optional<int> progress;  // nothing: indeterminate
};
// Label, colour and progress of a download-request status (case-insensitive).
[[nodiscard]] StatusStyle status_style(const QString& status);

// The red that marks a request in error.
inline const QString STATUS_ERROR_COLOR = QStringLiteral("#dc2626");

}  // namespace quillan
