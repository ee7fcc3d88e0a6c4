#pragma once
// What the home dashboard shows for the working RFC and one month: income and expense in pesos, the month's
// and the archive's CFDI counts, twelve months of income and expense, the CFDI by type, the eight newest
// CFDI and the things that need the user's attention. No widgets: the page and `quillan home` share it.
#include <QDate>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/db.h"
#include "core/decimal.h"

namespace quillan::pages {

struct MonthAmounts {
    int year = 0;
    int month = 0;  // 1..12
    Decimal income;
    Decimal expense;
};

struct TypeSlice {
    QString label;           // "Ingreso · 1,234", "Otros · 3" or "Sin CFDI"
    std::int64_t count = 0;  // the slice's size (1 for "Sin CFDI")
};

struct RecentCfdi {
    QString fecha;  // first 16 characters, "T" as a space
    QString tipo;
    QString serie;
    QString folio;
    QString rfc;  // the counterparty
    QString nombre;
    Decimal total;
};

struct HomeSummary {
    QString label;  // "Marzo 2025"
    Decimal income;
    Decimal expense;
    std::int64_t month_count = 0;
    std::int64_t archive_total = 0;
    std::vector<MonthAmounts> series;  // the twelve months ending with the selected one, oldest first
    std::vector<TypeSlice> pie;
    std::vector<RecentCfdi> recent;  // at most RECENT_SHOWN, greatest fecha first
};

inline constexpr int RECENT_SHOWN = 8;

// Income and expense count only non-cancelled invoices (tipo I) in pesos: income when the RFC issued
// them, expense when it received them, both when it issued one to itself. The month count takes every
// CFDI dated in the month. Read from the archive's kept totals (CFDI_TOTALS): a few groups per day of the
// archive, never its rows; the eight newest CFDI through the (rfc_owner, fecha) index.
[[nodiscard]] HomeSummary home_summary(UnitOfWork& db, const QString& rfc_owner, int year, int month);
// The statement that reads the RFC's groups (one parameter: the RFC as stored).
[[nodiscard]] std::string home_totals_sql();

// The month a fecha falls in: its first ten characters read as yyyy-mm-dd or dd/mm/yyyy.
[[nodiscard]] std::optional<QDate> cfdi_day(const QString& fecha);

// "Ingresos vs Egresos · Feb 2024 a Ene 2025".
[[nodiscard]] QString chart_title(const std::vector<MonthAmounts>& series);
// "Feb 24".
[[nodiscard]] QString month_axis_label(int year, int month);

// How the line chart's values are scaled: divided by 1,000,000 ("M") from a peak of a million, by 1,000
// ("k") from ten thousand, else undivided.
struct ChartScale {
    double divisor = 1.0;
    QString unit;
    double axis_max = 1.15;  // scaled peak × 1.15
    int decimals = 0;        // of the axis labels
};
[[nodiscard]] ChartScale chart_scale(const std::vector<MonthAmounts>& series);
// "$2.5M", "$50k", "$900".
[[nodiscard]] QString axis_label(double scaled_value, const ChartScale& scale);

// One thing that needs attention and the action its button runs.
enum class AttentionAction { EditEfirma, ShowAlerts, ShowDownloadErrors, ShowDownloads, BackupNow };
struct AttentionItem {
    QString text;
    QString color;
    QString button;
    AttentionAction action;
};

inline constexpr int ATTENTION_SHOWN = 5;

// What the attention items are decided from.
struct AttentionFacts {
    QString certificate_status;  // EFIRMA_*; empty when the account has no certificate
    std::optional<QDateTime> valid_from;
    std::optional<QDateTime> valid_to;
    QDate today;
    std::int64_t cancelled = 0;       // CFDI whose local estado is "CANCELADO"
    std::int64_t request_errors = 0;  // requests in error the user has not hidden
    std::int64_t waiting = 0;         // requests waiting for the SAT, hidden or not
    bool has_requests = false;
    bool has_cfdi = false;
    // Whether the newest local backup is under three days old; nothing while backups are not known (none
    // made by this version yet, or they could not be listed): then no backup item.
    std::optional<bool> recent_backup;
};

// Every item due, in order (the page shows the first ATTENTION_SHOWN).
[[nodiscard]] std::vector<AttentionItem> attention_items(const AttentionFacts& facts);
// The database's part of the facts (counts of CFDI and requests), read with grouped queries; the
// certificate, today and the backups are the caller's.
void read_attention_counts(UnitOfWork& db, const QString& rfc_owner, AttentionFacts& facts);

}  // namespace quillan::pages
