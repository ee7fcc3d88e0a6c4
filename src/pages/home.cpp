/*
 * Turns the archive's pre-grouped totals, its newest CFDI and a set of attention facts into values
 * ready to display. home_summary makes one pass over the groups, feeding the pie, the counts, the
 * month's amounts and the chart series together, then reads the recent rows with a second query.
 * The chart helpers work on the finished series: chart_scale picks a divisor and axis_label prints
 * values already divided by it. The attention side runs in two steps: read_attention_counts fills
 * the database's part of the facts, and attention_items decides from the complete facts without
 * touching the database.
 */
#include "pages/home.h"

#include <QStringList>
#include <algorithm>
#include <array>
#include <cmath>

#include "core/cfdi_totals.h"
#include "core/display.h"
#include "core/errors.h"
#include "pages/cfdi_list.h"

namespace quillan::pages {

namespace {

const QStringList SHORT_MONTHS = {QStringLiteral("Ene"), QStringLiteral("Feb"), QStringLiteral("Mar"),
                                  QStringLiteral("Abr"), QStringLiteral("May"), QStringLiteral("Jun"),
                                  QStringLiteral("Jul"), QStringLiteral("Ago"), QStringLiteral("Sep"),
                                  QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dic")};

struct TypeName {
    const char* code;
    QString name;
};
// The order here is the order of the pie's slices, and by_type in home_summary is indexed by
// position in this table.
const std::array<TypeName, 5> TYPE_NAMES = {{{"I", QStringLiteral("Ingreso")},
                                             {"E", QStringLiteral("Egreso")},
                                             {"T", QStringLiteral("Traslado")},
                                             {"P", QStringLiteral("Pago")},
                                             {"N", QStringLiteral("Nómina")}}};

// The date is taken in UTC, so the printed day does not depend on the machine's time zone.
QString date_text(const QDateTime& instant) { return instant.toUTC().date().toString(QStringLiteral("dd/MM/yyyy")); }

}  // namespace

// Cutting to ten characters drops the time, which the exact formats would reject:
// "2025-03-14T10:22:05" is read as 2025-03-14. The ISO form is tried first, and text that fits
// neither form, or an impossible date, gives nothing.
std::optional<QDate> cfdi_day(const QString& fecha) {
    const QString head = fecha.trimmed().left(10);
    QDate d = QDate::fromString(head, QStringLiteral("yyyy-MM-dd"));
    if (!d.isValid()) d = QDate::fromString(head, QStringLiteral("dd/MM/yyyy"));
    if (!d.isValid()) return std::nullopt;
    return d;
}

// home_summary reads these columns by index, 0 for day up to 7 for converted, so a change in their
// order must be made there too.
std::string home_totals_sql() {
    return std::string("SELECT day, tipo, cancelled, issuer, receiver, n, cents, converted FROM ") +
           cfdi_totals_groups() + " WHERE rfc_owner = ?";
}

// Expects month in 1..12, since the label, the series and the month test are all built from it.
// The RFC is bound to both queries as given; only the copy compared with the issuer is trimmed and
// uppercased.
HomeSummary home_summary(UnitOfWork& db, const QString& rfc_owner, int year, int month) {
    HomeSummary s;
    s.label = MONTHS.value(month - 1) + QLatin1Char(' ') + QString::number(year);
    const QDate selected(year, month, 1);
    // Counts down so the series runs oldest first: for March 2025 it goes from April 2024 to March
    // 2025. Every month gets an entry with zero amounts, so months without CFDI still appear on
    // the chart.
    for (int i = 11; i >= 0; --i) {
        const QDate m = selected.addMonths(-i);
        s.series.push_back({m.year(), m.month(), Decimal(), Decimal()});
    }
    // Without an RFC the label and the twelve zero months are still returned, but the pie stays
    // empty, without even the "Sin CFDI" slice.
    if (rfc_owner.isEmpty()) return s;
    const QString owner = rfc_owner.trimmed().toUpper();

    std::array<std::int64_t, TYPE_NAMES.size()> by_type{};
    std::int64_t other = 0;
    try {
        // The groups of the RFC's CFDI kept beside the archive (a few per day of it), in day order: the pie,
        // the archive's count, the month's count and the twelve months of income and expense together.
        auto groups = db.query(home_totals_sql(), {rfc_owner});
        bool first = true;
        QString last_day;
        std::optional<QDate> day;
        bool in_month = false;
        // Points into s.series, which must not grow or shrink while the groups are read, or the
        // pointer would dangle.
        MonthAmounts* chart_month = nullptr;
        while (groups->executeStep()) {
            const std::int64_t count = col_int(*groups, 5);
            const QString tipo = col_text(*groups, 1);
            s.archive_total += count;
            // The pie counts by the normalised code, while the amounts below need tipo to be
            // exactly "I": a CFDI stored as "i" counts as Ingreso in the pie but adds no income or
            // expense.
            const QString code = tipo.trimmed().toUpper();
            const auto type = std::find_if(TYPE_NAMES.begin(), TYPE_NAMES.end(),
                                           [&](const TypeName& t) { return code == QLatin1String(t.code); });
            if (type != TYPE_NAMES.end())
                by_type[type - TYPE_NAMES.begin()] += count;
            else
                other += count;

            const QString day_text = col_text(*groups, 0);
            // Several groups share a day, so the date is parsed and its chart month looked up only
            // when the day text changes. This only saves work: a day that came back later would be
            // parsed again with the same result.
            if (first || day_text != last_day) {
                first = false;
                last_day = day_text;
                day = cfdi_day(day_text);
                in_month = day && day->year() == year && day->month() == month;
                chart_month = nullptr;
                for (MonthAmounts& m : s.series) {
                    if (day && m.year == day->year() && m.month == day->month()) chart_month = &m;
                }
            }
            // Groups with an unreadable date have already been counted in the archive total and
            // the pie; they cannot be placed in a month, so they add nothing further.
            if (!day) continue;
            if (in_month) s.month_count += count;
            // Income and expense: invoices (tipo exactly "I") not cancelled, by the RFC's role in them.
            if (tipo != QStringLiteral("I") || col_int(*groups, 2) != 0) continue;
            // The two flags are independent: an invoice the RFC issued to itself has both and is
            // added to income and to expense.
            const bool income = col_int(*groups, 3) != 0;
            const bool expense = col_int(*groups, 4) != 0;
            if ((!income && !expense) || (!in_month && chart_month == nullptr)) continue;
            // A group whose foreign amounts were all taken out again keeps a rounding residue, not an amount.
            double converted = groups->getColumn(7).getDouble();
            if (std::abs(converted) < 1e-6) converted = 0;
            // Two parts make up the amount: column 6 holds whole cents, column 7 a floating-point
            // sum in pesos. With 123456 cents and 50.25 converted, the result is 1234.56 + 50.25 =
            // 1284.81.
            const Decimal amount =
                Decimal(static_cast<long long>(col_int(*groups, 6))) / Decimal(100) + Decimal::from_double(converted);
            if (in_month) {
                if (income) s.income += amount;
                if (expense) s.expense += amount;
            }
            // The selected month is also the last of the series, so the same amount goes to both
            // places and the last chart point agrees with the month's figures.
            if (chart_month != nullptr) {
                if (income) chart_month->income += amount;
                if (expense) chart_month->expense += amount;
            }
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }

    for (std::size_t i = 0; i < TYPE_NAMES.size(); ++i) {
        if (by_type[i] > 0)
            s.pie.push_back({TYPE_NAMES[i].name + QStringLiteral(" · ") + grouped_count(by_type[i]), by_type[i]});
    }
    if (other > 0) s.pie.push_back({QStringLiteral("Otros · ") + grouped_count(other), other});
    // The count of 1 is not a CFDI; it gives an empty archive's pie one slice with a size to draw.
    if (s.archive_total == 0) s.pie.push_back({QStringLiteral("Sin CFDI"), 1});

    // The id breaks ties between equal fechas, so the newest rows keep a stable order from one
    // read to the next.
    auto recent = db.query(
        "SELECT fecha, tipo, serie, folio, rfc_emisor, nombre_emisor, rfc_receptor, nombre_receptor, total "
        "FROM cfdi WHERE rfc_owner = ? ORDER BY fecha DESC, id DESC LIMIT " +
            std::to_string(RECENT_SHOWN),
        {rfc_owner});
    try {
        while (recent->executeStep()) {
            RecentCfdi r;
            r.fecha = col_text(*recent, 0).left(16).replace(QLatin1Char('T'), QLatin1Char(' '));
            r.tipo = col_text(*recent, 1);
            r.serie = col_text(*recent, 2);
            r.folio = col_text(*recent, 3);
            // The row shows the other party: columns 6 and 7 (receiver) when the RFC is the
            // issuer, otherwise 4 and 5 (issuer). An invoice to itself shows the RFC as receiver.
            const bool issued = col_text(*recent, 4).trimmed().toUpper() == owner;
            r.rfc = col_text(*recent, issued ? 6 : 4);
            r.nombre = col_text(*recent, issued ? 7 : 5);
            r.total = Decimal::parse_or_zero(col_text(*recent, 8));
            s.recent.push_back(std::move(r));
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
    return s;
}

// The year is padded to two digits, so 2005 gives "05" and not "5".
QString month_axis_label(int year, int month) {
    return SHORT_MONTHS.value(month - 1) + QLatin1Char(' ') +
           QStringLiteral("%1").arg(year % 100, 2, 10, QLatin1Char('0'));
}

// Takes the first and last entries as the range, so it relies on the series being in date order.
QString chart_title(const std::vector<MonthAmounts>& series) {
    if (series.empty()) return QStringLiteral("Ingresos vs Egresos · 12 meses");
    auto name = [](const MonthAmounts& m) -> QString {
        return SHORT_MONTHS.value(m.month - 1) + QLatin1Char(' ') + QString::number(m.year);
    };
    return QStringLiteral("Ingresos vs Egresos · ") + name(series.front()) + QStringLiteral(" a ") +
           name(series.back());
}

// The peak is the largest income or expense and starts at 1, so an empty or all-zero series still
// gets an axis with height. A peak of 2,500,000 gives divisor 1,000,000, scaled 2.5, axis_max
// 2.875 and one decimal; 50,000 gives 50, 57.5 and none.
ChartScale chart_scale(const std::vector<MonthAmounts>& series) {
    double peak = 1.0;
    for (const MonthAmounts& m : series) peak = std::max({peak, m.income.to_double(), m.expense.to_double()});
    ChartScale scale;
    if (peak >= 1'000'000.0) {
        scale.divisor = 1'000'000.0;
        scale.unit = QStringLiteral("M");
    } else if (peak >= 10'000.0) {
        scale.divisor = 1'000.0;
        scale.unit = QStringLiteral("k");
    }
    const double scaled = peak / scale.divisor;
    scale.axis_max = scaled * 1.15;
    // Thousands start at a scaled 10, so in practice only peaks from one million to under ten
    // million get a decimal, where whole labels would be too coarse.
    scale.decimals = (scale.divisor == 1.0 || scaled >= 10.0) ? 0 : 1;
    return scale;
}

// Expects a value already divided by scale.divisor; passing pesos would print them with the unit
// added.
QString axis_label(double scaled_value, const ChartScale& scale) {
    return QLatin1Char('$') + QString::number(scaled_value, 'f', scale.decimals) + scale.unit;
}

// The page cuts the list, so the order of these blocks is their priority. At most one item
// concerns the e.firma; the other checks are independent of each other.
std::vector<AttentionItem> attention_items(const AttentionFacts& f) {
    std::vector<AttentionItem> items;
    const QString amber = QStringLiteral("#b45309");
    const QString red = QStringLiteral("#b91c1c");
    const QString blue = QStringLiteral("#1d4ed8");
    const QString renew = QStringLiteral("Renovar e.firma");
    const QString review = QStringLiteral("Revisar e.firma");
    const QString& status = f.certificate_status;
    // The order of the branches matters: NO_VIGENTE with a start date gets its own message, and
    // only without one does it fall through to the unreadable-certificate text. An empty status
    // matches no branch and adds nothing.
    if (status == QStringLiteral("CADUCADA") && f.valid_to) {
        items.push_back({QStringLiteral("La e.firma venció el %1. No se pueden descargar CFDI hasta renovarla.")
                             .arg(date_text(*f.valid_to)),
                         red, renew, AttentionAction::EditEfirma});
    } else if (status == QStringLiteral("POR_VENCER") && f.valid_to) {
        // Calendar days up to the UTC date, the same date the message prints, so number and date
        // agree: from 10 March to 20 March gives 10.
        const qint64 days = f.today.daysTo(f.valid_to->toUTC().date());
        items.push_back({QStringLiteral("La e.firma vence en %1 día(s) (%2).").arg(days).arg(date_text(*f.valid_to)),
                         amber, renew, AttentionAction::EditEfirma});
    } else if (status == QStringLiteral("NO_VIGENTE") && f.valid_from) {
        // A certificate that is not valid yet was read fine: saying it could not be read would mislead.
        items.push_back(
            {QStringLiteral("La e.firma aún no está vigente: es válida a partir del %1.").arg(date_text(*f.valid_from)),
             amber, review, AttentionAction::EditEfirma});
    } else if (status == QStringLiteral("INVALIDA") || status == QStringLiteral("NO_VIGENTE")) {
        items.push_back({QStringLiteral("No se pudo leer el certificado de la e.firma."), red, review,
                         AttentionAction::EditEfirma});
    }
    if (f.cancelled > 0) {
        items.push_back({grouped_count(f.cancelled) + QStringLiteral(" CFDI aparecen como CANCELADOS en el SAT."), red,
                         QStringLiteral("Ver alertas"), AttentionAction::ShowAlerts});
    }
    if (f.request_errors > 0) {
        items.push_back({QStringLiteral("%1 solicitud(es) de descarga con error.").arg(f.request_errors), amber,
                         QStringLiteral("Ver descargas"), AttentionAction::ShowDownloadErrors});
    }
    if (f.waiting > 0) {
        items.push_back(
            {QStringLiteral("%1 descarga(s) en espera del SAT. Se revisan solas cada 3 minutos.").arg(f.waiting), blue,
             QStringLiteral("Ver descargas"), AttentionAction::ShowDownloads});
    }
    if (!f.has_requests && !f.has_cfdi) {
        items.push_back({QStringLiteral("Aún no hay comprobantes. Descargue sus facturas del SAT con un clic."), blue,
                         QStringLiteral("Descargar ahora"), AttentionAction::ShowDownloads});
    }
    if (f.recent_backup.has_value() && !*f.recent_backup) {
        items.push_back({QStringLiteral("No hay un respaldo reciente de sus datos."), amber,
                         QStringLiteral("Respaldar ahora"), AttentionAction::BackupNow});
    }
    return items;
}

// Expects freshly initialised facts: request_errors and waiting are added to, and has_requests is
// only ever set to true, so reusing a filled struct would count twice.
void read_attention_counts(UnitOfWork& db, const QString& rfc_owner, AttentionFacts& f) {
    static const QStringList WAITING = {QStringLiteral("SOLICITADA"),  QStringLiteral("ACEPTADA"),
                                        QStringLiteral("EN_PROCESO"),  QStringLiteral("REINTENTANDO"),
                                        QStringLiteral("RECUPERANDO"), QStringLiteral("RECUPERADA")};
    try {
        // Both counted on indexes: every CFDI of the RFC, and the cancelled ones (a partial index of them).
        auto cfdi = db.query(
            "SELECT EXISTS (SELECT 1 FROM cfdi WHERE rfc_owner = ?1), "
            "(SELECT COUNT(*) FROM cfdi WHERE rfc_owner = ?1 AND estado = 'CANCELADO')",
            {rfc_owner});
        if (cfdi->executeStep()) {
            f.has_cfdi = col_int(*cfdi, 0) > 0;
            f.cancelled = col_int(*cfdi, 1);
        }
        // The LEFT JOIN keeps requests with no hidden mark, whose h.id is then null. Grouping by
        // status and hidden gives up to two rows per stored status, which is why the counts below
        // are summed.
        auto requests = db.query(
            "SELECT dr.status, h.id IS NOT NULL AS hidden, COUNT(*) FROM download_requests dr "
            "LEFT JOIN sat_hidden_requests h ON h.request_id = dr.id "
            "WHERE dr.rfc_id IN (SELECT id FROM rfc_accounts WHERE rfc = ?) GROUP BY dr.status, hidden",
            {rfc_owner});
        while (requests->executeStep()) {
            const QString status = col_text(*requests, 0).trimmed().toUpper();
            const bool hidden = col_int(*requests, 1) != 0;
            const std::int64_t count = col_int(*requests, 2);
            f.has_requests = true;
            // Which statuses are errors is decided by the colour status_style gives them, so a
            // change of colour there also changes this count. Hiding a request silences its error
            // but does not stop it from counting as waiting.
            if (!hidden && status_style(status).color == STATUS_ERROR_COLOR) f.request_errors += count;
            if (WAITING.contains(status)) f.waiting += count;
        }
    } catch (const SQLite::Exception& e) {
        raise_database_error(e);
    }
}

}  // namespace quillan::pages
