/*
 * Turns JSON values into one-line text and back, and Qt values into JSON. dumps starts an empty
 * string that write appends to, calling itself for each nested array or object and handing strings
 * and floats to their own writers. to_json recurses in the same way over lists and maps, and its
 * result can go straight to dumps. parse_json reads bytes back and turns the library's exceptions
 * into ValidationError. No state is kept between calls.
 */
#include "core/json.h"

#include <QDate>
#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <charconv>
#include <cmath>

#include "core/errors.h"

namespace quillan {

namespace {

void write_string(std::string& out, const std::string& s) {
    out += '"';
    // The unsigned type matters: as negative signed chars, the bytes of "é" (0xC3 0xA9) would pass
    // the c < 0x20 test and be escaped instead of copied.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void write_float(std::string& out, double v) {
    // JSON has no form for NaN or the infinities; parse_json rejects a text that holds these words
    // as values.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    // A whole number can come from to_chars without a point: 3.0 gives "3", which would read back
    // as an integer, so it becomes "3.0". "1e+22" has its exponent and stays.
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    out += s;
}

void write(std::string& out, const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: out += "null"; break;
        case ordered_json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case ordered_json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case ordered_json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case ordered_json::value_t::number_float: write_float(out, v.get<double>()); break;
        case ordered_json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case ordered_json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write(out, item);
            }
            out += ']';
            break;
        }
        case ordered_json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, key);
                out += ": ";
                write(out, item);
            }
            out += '}';
            break;
        }
        // Binary and discarded values end here.
        default: out += "null"; break;
    }
}

}  // namespace

std::string dumps(const ordered_json& value) {
    std::string out;
    write(out, value);
    return out;
}

QString dumps_text(const ordered_json& value) { return QString::fromStdString(dumps(value)); }

ordered_json to_json(const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        return nullptr;
    }
    switch (value.typeId()) {
        case QMetaType::Bool: return value.toBool();
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::Long: return value.toLongLong();
        case QMetaType::UInt:
        // Kept apart from the signed types so that values above 2^63 - 1 stay positive.
        case QMetaType::ULongLong: return value.toULongLong();
        case QMetaType::Double:
        case QMetaType::Float: return value.toDouble();
        case QMetaType::QString: return value.toString().toStdString();
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            ordered_json arr = ordered_json::array();
            for (const QVariant& item : value.toList()) arr.push_back(to_json(item));
            return arr;
        }
        case QMetaType::QVariantMap: {
            ordered_json obj = ordered_json::object();
            const QVariantMap map = value.toMap();
            // QVariantMap iterates in key order, so the members come out sorted by name, whatever
            // order they were inserted in.
            for (auto it = map.cbegin(); it != map.cend(); ++it) obj[it.key().toStdString()] = to_json(it.value());
            return obj;
        }
        case QMetaType::QDateTime: return value.toDateTime().toString(Qt::ISODateWithMs).toStdString();
        case QMetaType::QDate: return value.toDate().toString(Qt::ISODate).toStdString();
        default: return value.toString().toStdString();
    }
}

ordered_json parse_json(const QByteArray& bytes) {
    try {
        // The end is given by the size, not by a terminator; empty input throws and so becomes a
        // ValidationError.
        return ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const ordered_json::exception& e) {
        throw ValidationError(QStringLiteral("JSON inválido: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace quillan
