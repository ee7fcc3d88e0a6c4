/*
 * Converts decimal numbers from and to text and double, and rounds them in base ten. Text and
 * doubles both come in through parse, where a pattern decides what counts as a number before boost
 * sees it. Text with a scale is rounded first, and to_double goes through the plain text form.
 */
#include "core/decimal.h"

#include <QRegularExpression>
#include <charconv>
#include <cstdlib>

namespace quillan {

namespace {
// An exponent may have at most four digits, so 1e12345 is rejected, as are the words inf and nan.
const QRegularExpression& number_pattern() {
    static const QRegularExpression re(QStringLiteral(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d{1,4})?$)"));
    return re;
}
}  // namespace

std::optional<Decimal> Decimal::parse(const QString& text) {
    QString t = text.trimmed();
    if (t.isEmpty() || !number_pattern().match(t).hasMatch()) {
        return std::nullopt;
    }
    try {
        return Decimal(Backend(t.toStdString()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Decimal Decimal::parse_or_zero(const QString& text) { return parse(text).value_or(Decimal()); }

// to_chars writes the shortest text that reads back as the same double, so 0.1 arrives as 0.1.
// Infinity and NaN fail the pattern and become 0.
Decimal Decimal::from_double(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return parse(QString::fromLatin1(buf, static_cast<int>(res.ptr - buf))).value_or(Decimal());
}

// Works on the magnitude, so both signs round alike. For 2.345 at scale 2, scaled is 234.5 and
// lower 234: HalfEven keeps 2.34 because 234 is even, HalfUp gives 2.35.
Decimal Decimal::rounded(int scale, Rounding mode) const {
    Backend factor = boost::multiprecision::pow(Backend(10), scale);
    Backend scaled = value_ * factor;
    Backend magnitude = boost::multiprecision::abs(scaled);
    Backend lower = boost::multiprecision::floor(magnitude);
    Backend fraction = magnitude - lower;
    Backend half("0.5");
    bool up = fraction > half;
    if (fraction == half) {
        up = mode == Rounding::HalfUp || boost::multiprecision::fmod(lower, Backend(2)) != 0;
    }
    Backend result = up ? lower + 1 : lower;
    if (scaled < 0) {
        result = -result;
    }
    return Decimal(Backend(result / factor));
}

QString Decimal::to_text(int scale, Rounding mode) const {
    Decimal r = rounded(scale, mode);
    if (scale <= 0) {
        // boost reads a precision of 0 as "every digit": the rounded value is whole, print it as such.
        return r.to_text();
    }
    std::string s = r.value_.str(scale, std::ios_base::fixed);
    if (s.starts_with('-')) {
        // "-0.00" reads as 0.00
        bool all_zero = s.find_first_not_of("-0.") == std::string::npos;
        if (all_zero) {
            s.erase(0, 1);
        }
    }
    return QString::fromStdString(s);
}

// Prints 30 decimals, then strips trailing zeros; finer digits are rounded away.
QString Decimal::to_text() const {
    std::string s = value_.str(30, std::ios_base::fixed);
    if (s.find('.') != std::string::npos) {
        while (s.ends_with('0')) {
            s.pop_back();
        }
        if (s.ends_with('.')) {
            s.pop_back();
        }
    }
    // A negative value too small for 30 decimals can be stripped down to "-0".
    if (s == "-0") {
        s = "0";
    }
    return QString::fromStdString(s);
}

double Decimal::to_double() const {
    // strtod rounds correctly, so each amount converts to the nearest double exactly once.
    QByteArray text = to_text().toLatin1();
    return std::strtod(text.constData(), nullptr);
}

Decimal Decimal::abs() const { return Decimal(Backend(boost::multiprecision::abs(value_))); }

}  // namespace quillan
