/*
 * Gives every kind of Cell one text form. cell_text picks the rule by the type held in the
 * variant: computed doubles go through float_text, stored amounts through stored_text, and the
 * rest need little or no conversion. An amount of sixteen therefore reads "16.0" when computed and
 * "16.00" when stored at scale 2.
 */
#include "reports/report_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace quillan::reports {

Cell text_cell(const QString& text) {
    if (text.isEmpty()) return std::monostate{};
    return text;
}

// Takes the shortest round-trip digits from to_chars in scientific form, then places the decimal
// point itself according to the exponent.
QString float_text(double value) {
    if (std::isnan(value)) return QStringLiteral("nan");
    if (std::isinf(value)) return value < 0 ? QStringLiteral("-inf") : QStringLiteral("inf");
    // The shortest scientific form of a double needs far fewer than 64 characters, so the result
    // code is not tested.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto e_pos = sci.find('e');
    std::string digits = sci.substr(0, e_pos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    const int ndigits = static_cast<int>(digits.size());

    std::string out;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // 0.05 arrives as digits "5" with exponent -2, which puts one zero after the point.
            out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        } else if (exponent + 1 >= ndigits) {
            // 1500 arrives as digits "15" with exponent 3, so 4 - 2 = 2 zeros are added to give
            // "1500.0".
            out = digits + std::string(static_cast<size_t>(exponent + 1 - ndigits), '0') + ".0";
        } else {
            // 12.5 arrives as digits "125" with exponent 1 and is split after two digits.
            out = digits.substr(0, static_cast<size_t>(exponent + 1)) + "." +
                  digits.substr(static_cast<size_t>(exponent + 1));
        }
    } else {
        out = digits.substr(0, 1);
        if (ndigits > 1) out += "." + digits.substr(1);
        const int magnitude = exponent < 0 ? -exponent : exponent;
        out += exponent < 0 ? "e-" : "e+";
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    }
    return QString::fromLatin1(sign + out);
}

namespace {

// The fixed text of a stored amount. Most amounts of an archive are zero, and the others already hold
// no more decimals than their scale, so the exact shortest text only needs its zeros added.
QString stored_text(const StoredAmount& v) {
    if (v.value.is_zero()) return QStringLiteral("0.") + QString(v.scale, QLatin1Char('0'));
    QString text = v.value.to_text();
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    const qsizetype decimals = point < 0 ? 0 : text.size() - point - 1;
    // Padding cannot shorten a text, and a negative count would be passed below, so longer values
    // are formatted at the scale instead.
    if (decimals > v.scale) return v.value.to_text(v.scale);
    if (v.scale > 0 && point < 0) text += QLatin1Char('.');
    // At scale 2, "16" has already gained its point and gets two zeros, while "16.5" gets one.
    return text + QString(v.scale - decimals, QLatin1Char('0'));
}

}  // namespace

QString cell_text(const Cell& cell) {
    return std::visit(
        [](const auto& v) -> QString {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<T, QString>) {
                return v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return QString::number(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return float_text(v);
            } else {
                return stored_text(v);
            }
        },
        cell);
}

}  // namespace quillan::reports
