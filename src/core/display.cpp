/*
 * Turns amounts, timestamps, period keys and status codes into the values and Spanish texts that
 * are shown. The money overloads all end in the Decimal one, so rounding and grouping are decided
 * in one place; the text overloads for pesos and local time likewise parse and hand over. Period
 * keys and status codes that are not recognised get a fallback instead of an error. Apart from
 * constant tables, the functions share no state.
 */
#include "core/display.h"

#include <cmath>
#include <map>

#include "core/clock.h"

namespace quillan {

// QDate::month() counts from 1, so a month's name is at month() - 1: March is at index 2.
const QStringList MONTHS = {
    QStringLiteral("Enero"),      QStringLiteral("Febrero"), QStringLiteral("Marzo"),     QStringLiteral("Abril"),
    QStringLiteral("Mayo"),       QStringLiteral("Junio"),   QStringLiteral("Julio"),     QStringLiteral("Agosto"),
    QStringLiteral("Septiembre"), QStringLiteral("Octubre"), QStringLiteral("Noviembre"), QStringLiteral("Diciembre"),
};

// amount_mxn trims and upper-cases the code before looking here, so entries must be upper case.
// The default QString() makes a missing currency count as pesos.
const QStringList FOREIGN_FREE = {QString(), QStringLiteral("MXN"), QStringLiteral("XXX")};

// The keys are the ones month_range compares with. A key added here without a branch there would
// silently give the current month.
const std::vector<QuickPeriod> QUICK_PERIODS_FULL = {
    {QStringLiteral("Este mes"), QStringLiteral("mes")},
    {QStringLiteral("Mes anterior"), QStringLiteral("mes_anterior")},
    {QStringLiteral("Últimos 30 días"), QStringLiteral("30_dias")},
    {QStringLiteral("Últimos 3 meses"), QStringLiteral("3_meses")},
    {QStringLiteral("Este año"), QStringLiteral("anio")},
    {QStringLiteral("Últimos 12 meses"), QStringLiteral("12_meses")},
};

// The names before the colons repeat labels from status_style, some without their ending; change
// both together so the tooltip still explains what is shown.
const QString STATUS_HELP = QStringLiteral(
    "● Descargada: los XML ya están en su equipo.\n"
    "● El SAT la está preparando: es normal que tarde de minutos a varias horas; el programa revisa solo cada 3 "
    "minutos.\n"
    "● Sin CFDI en el periodo: el SAT no encontró comprobantes en esas fechas.\n"
    "● Sin conexión, reintentará: se reintenta automáticamente durante 7 días.\n"
    "● Rechazada / Vencida / Error: revise el detalle; puede crear una nueva solicitud.");

// Traced for -1234567.895: to_text gives "-1234567.90", the sign comes off, the integer part
// becomes "1,234,567" and the result is "$-1,234,567.90".
QString money(const Decimal& value) {
    // Half away from zero: the rounding people expect of an amount of money.
    QString fixed = value.to_text(2, Decimal::Rounding::HalfUp);
    // The sign must go before grouping, or "-123" would count as four characters and become
    // "-,123".
    bool negative = fixed.startsWith(QLatin1Char('-'));
    if (negative) fixed.remove(0, 1);
    const qsizetype dot = fixed.indexOf(QLatin1Char('.'));
    QString integer = fixed.left(dot);
    const QString decimals = fixed.mid(dot);
    // Going from right to left keeps the remaining positions valid after each insertion. Stopping
    // at 0 avoids a leading comma on "123".
    for (qsizetype i = integer.size() - 3; i > 0; i -= 3) {
        integer.insert(i, QLatin1Char(','));
    }
    return QStringLiteral("$") + (negative ? QStringLiteral("-") : QString()) + integer + decimals;
}

// The shortest text of the double is what gets rounded, so 1.005 shows as $1.01 although its
// binary value lies slightly below 1.005.
QString money(double value) {
    if (!std::isfinite(value)) return money(Decimal());
    return money(Decimal::from_double(value));
}

QString money(const QString& value) { return money(Decimal::parse_or_zero(value)); }

QString money(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return money(Decimal());
    // Integers go straight to Decimal, since a double would lose digits above 2^53. Other types
    // are read as text, and what does not parse shows as $0.00.
    switch (value.typeId()) {
        case QMetaType::Double:
        case QMetaType::Float: return money(value.toDouble());
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong: return money(Decimal(value.toLongLong()));
        default: return money(value.toString());
    }
}

// The product is computed in Decimal and converted once at the end, without rounding to cents: 100
// at a rate of 17.25 gives 1725.
double amount_mxn(const Decimal& total, const QString& moneda, const Decimal& tipo_cambio) {
    if (FOREIGN_FREE.contains(moneda.trimmed().toUpper())) return total.to_double();
    if (tipo_cambio.is_zero() || tipo_cambio.is_negative()) return total.to_double();
    return (total * tipo_cambio).to_double();
}

// An unreadable exchange rate becomes 0 here, which makes the other overload return the total
// unconverted.
double amount_mxn(const QString& total, const QString& moneda, const QString& tipo_cambio) {
    return amount_mxn(Decimal::parse_or_zero(total), moneda, Decimal::parse_or_zero(tipo_cambio));
}

std::optional<QDateTime> local_time(const QDateTime& utc) {
    if (!utc.isValid()) return std::nullopt;
    // The offset of this moment, applied to every date alike.
    const QDateTime now_local = Clock::now_local();
    const qint64 offset = now_local.offsetFromUtc();
    // With an offset of -6 hours, 03:00 UTC on 1 January becomes 21:00 on 31 December. The shifted
    // value is still marked as UTC, so it is rebuilt from its date and time to count as local.
    QDateTime shifted = utc.toUTC().addSecs(offset);
    return QDateTime(shifted.date(), shifted.time());
}

// Text that parses to an invalid date-time ends as nullopt in the other overload.
std::optional<QDateTime> local_time(const QString& timestamp) {
    if (timestamp.trimmed().isEmpty()) return std::nullopt;
    return local_time(parse_db_timestamp(timestamp));
}

// Month steps start from day 1, so addMonths never has to shorten a date such as the 31st. For 15
// March 2024, "mes_anterior" gives 1 to 29 February, "3_meses" starts on 1 January and "12_meses"
// on 1 April 2023.
std::pair<QDate, QDate> month_range(const QString& key, const QDate& today_in) {
    const QDate today = today_in.isValid() ? today_in : Clock::today();
    const QDate first(today.year(), today.month(), 1);
    if (key == QLatin1String("mes_anterior")) return {first.addMonths(-1), first.addDays(-1)};
    if (key == QLatin1String("3_meses")) return {first.addMonths(-2), today};
    if (key == QLatin1String("12_meses")) return {first.addMonths(-11), today};
    if (key == QLatin1String("anio")) return {QDate(today.year(), 1, 1), today};
    if (key == QLatin1String("30_dias")) return {today.addDays(-30), today};
    // "mes" has no branch of its own and ends here, together with unknown keys.
    return {first, today};
}

namespace {

// Upper case after any non-letter, lower case after a letter ("EN_ESPERA" -> "En_Espera").
QString title_case(const QString& text) {
    QString out;
    out.reserve(text.size());
    bool after_letter = false;
    for (QChar c : text) {
        out += after_letter ? c.toLower() : c.toUpper();
        after_letter = c.isLetter();
    }
    return out;
}

}  // namespace

StatusStyle status_style(const QString& status) {
    static const QString GREEN = QStringLiteral("#16a34a"), BLUE = QStringLiteral("#2563eb"),
                         AMBER = QStringLiteral("#d97706"), CYAN = QStringLiteral("#0891b2"),
                         GREY = QStringLiteral("#64748b");
    // Built once, on the first call. Keys must be upper case because the lookup upper-cases the
    // status.
    static const std::map<QString, StatusStyle> known = [] {
        std::map<QString, StatusStyle> m;
        auto add = [&m](std::initializer_list<const char*> codes, const QString& label, const QString& color,
                        std::optional<int> progress) {
            for (const char* c : codes) m[QString::fromLatin1(c)] = {label, color, progress};
        };
        add({"DESCARGADA", "COMPLETADA", "TERMINADA", "OK"}, QStringLiteral("● Descargada"), GREEN, 100);
        add({"SOLICITADA"}, QStringLiteral("● Enviada al SAT"), BLUE, 20);
        add({"ACEPTADA"}, QStringLiteral("● El SAT la aceptó"), BLUE, 35);
        add({"EN_PROCESO"}, QStringLiteral("● El SAT la está preparando"), AMBER, std::nullopt);
        add({"REINTENTANDO"}, QStringLiteral("● Reintentando descarga"), AMBER, std::nullopt);
        add({"RECUPERADA", "RECUPERANDO", "IMPORTANDO"}, QStringLiteral("● Recuperando"), CYAN, 15);
        add({"TERMINADA_SIN_PAQUETES"}, QStringLiteral("● Sin CFDI en el periodo"), GREY, 100);
        add({"VENCIDA"}, QStringLiteral("● Vencida en el SAT"), STATUS_ERROR_COLOR, 0);
        add({"RECHAZADA"}, QStringLiteral("● Rechazada por el SAT"), STATUS_ERROR_COLOR, 0);
        add({"ERROR_LOCAL"}, QStringLiteral("● Sin conexión, reintentará"), STATUS_ERROR_COLOR, 0);
        add({"ERROR", "ACEPTADA_SIN_ID"}, QStringLiteral("● Error"), STATUS_ERROR_COLOR, 0);
        return m;
    }();
    const QString code = status.toUpper();
    if (auto it = known.find(code); it != known.end()) return it->second;
    // An unknown code stays visible instead of being hidden: "en_espera" shows as "• En_Espera" in
    // grey with progress 0, and an empty one as "• Nueva".
    const QString shown = code.isEmpty() ? QStringLiteral("Nueva") : title_case(code);
    return {QStringLiteral("• ") + shown, GREY, 0};
}

}  // namespace quillan
