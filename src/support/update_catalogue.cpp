/*
 * Asks the update service for its catalogue and returns the payload once its signature holds.
 * query_update checks the configured base address, fetches the answer under a size limit, parses
 * it under a depth limit, and sorts out refusals and HTTP errors before it looks at the payload.
 * verify_payload then reads the public key and checks the signature against
 * canonical_json(payload), so the bytes written by write_value must match the signed ones exactly.
 * A change in escaping, key order or number layout makes valid answers fail. There is no shared
 * mutable state; failures leave as exceptions.
 */
#include "support/update_catalogue.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "core/build_info.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "sat/client/transport.h"

namespace quillan::support {

namespace {

using nlohmann::json;

// The catalogue is a few hundred bytes; anything this large is not one.
constexpr std::size_t MAX_CATALOGUE_BYTES = 1024 * 1024;
// Deepest nesting the parser callback in query_update accepts. write_value recurses once per level
// and has no limit of its own, so other callers of canonical_json must bound their input
// themselves.
constexpr int MAX_DEPTH = 64;

// Appends `text` as a quoted JSON string. Only the quote, the backslash and bytes below 0x20 are
// escaped; "/" and 0x7f pass as they are, and escaping them would alter the bytes being verified.
void write_string(const std::string& text, std::string& out) {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // Plain char may be signed, and then a UTF-8 byte such as 0xC3 would be negative, pass the
        // `< 0x20` test and be escaped as a control character.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += HEX[u >> 4];
                    out += HEX[u & 0x0f];
                } else {
                    out += c;  // bytes of UTF-8 (the parser has checked them) pass unchanged
                }
        }
    }
    out += '"';
}

// The shortest digits that read back as `value`, laid out as the service's serializer does: positional for
// exponents from -5 to 15 (with ".0" when there is no fraction), otherwise "d.ddde±XX".
void write_double(double value, std::string& out) {
    // JSON has no form for infinity or NaN, and to_chars would write them as words.
    if (!std::isfinite(value)) throw ValidationError(QStringLiteral("Respuesta de actualizaciones inválida."));
    // The sign bit is tested instead of `value < 0` so that negative zero keeps its sign and comes
    // out as "-0.0".
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return;
    }
    char buf[64];
    // Without a precision argument to_chars gives the shortest digits that read back exactly. The
    // text is then split into bare digits and an exponent: 1234.5 becomes "1.2345e+03", so digits
    // is "12345", exponent is 3 and count is 5.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) throw ValidationError(QStringLiteral("Respuesta de actualizaciones inválida."));
    const std::string text(buf, end);
    const std::size_t e_at = text.find('e');
    std::string digits = text.substr(0, e_at);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(text.substr(e_at + 1));
    const int count = static_cast<int>(digits.size());
    // The limits decide the layout: 0.0001 has exponent -4 and stays positional, 0.00001 has -5
    // and becomes "1e-05"; 1e15 stays positional and 1e16 becomes "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        // The exponent has at least two digits, so 5 is padded to "05" while 16 and 100 are
        // written as they are.
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (exponent < 0) {
        // The exponent counts the zeros after the point plus one: 0.00123 has digits "123" and
        // exponent -3, which gives two zeros and "0.00123".
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else if (exponent + 1 >= count) {
        // All digits lie before the point, so the missing places are filled with zeros: 100 has
        // digits "1" and exponent 2, which gives "1", two zeros and ".0". The ".0" keeps a float
        // distinct from an integer.
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: for "12345" with exponent 3 the first four go before
        // it, giving "1234.5".
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1), std::string::npos);
    }
}

// Compares in UTF-32 because UTF-16 order differs beyond U+FFFF: U+1F600 starts with the surrogate
// 0xD83D and would sort before U+FF5E, although its code point is larger.
bool code_point_less(const std::string& a, const std::string& b) {
    const std::u32string ua = QString::fromStdString(a).toStdU32String();
    const std::u32string ub = QString::fromStdString(b).toStdU32String();
    return ua < ub;
}

// Appends `value` and, by recursion, all it contains to the same buffer. If it throws, `out` holds
// half-written text, which canonical_json discards with its local string.
void write_value(const json& value, std::string& out) {
    switch (value.type()) {
        case json::value_t::null: out += "null"; break;
        case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
        // Unsigned values have their own case because those above the signed 64-bit maximum would
        // come out negative if read as std::int64_t.
        case json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
        case json::value_t::number_float: write_double(value.get<double>(), out); break;
        case json::value_t::string: write_string(value.get_ref<const std::string&>(), out); break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const json& item : value) {
                if (!first) out += ',';
                first = false;
                write_value(item, out);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            // Pointers avoid copying the keys. They stay valid because `value` is const and
            // outlives the loop.
            std::vector<const std::string*> keys;
            for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
            std::sort(keys.begin(), keys.end(),
                      [](const std::string* a, const std::string* b) { return code_point_less(*a, *b); });
            out += '{';
            bool first = true;
            for (const std::string* key : keys) {
                if (!first) out += ',';
                first = false;
                write_string(*key, out);
                out += ':';
                write_value(value.at(*key), out);
            }
            out += '}';
            break;
        }
        // Reached by the kinds that have no JSON text, such as binary values.
        default: throw ValidationError(QStringLiteral("Respuesta de actualizaciones inválida."));
    }
}

QString base_without_slash(const QString& base) {
    QString out = base.trimmed();
    while (out.endsWith(QLatin1Char('/'))) out.chop(1);
    return out;
}

// Gives transport and HTTP status failures one common opening. Being noreturn, it lets callers go
// on without a return of their own.
[[noreturn]] void query_failed(const QString& reason) {
    throw ValidationError(QStringLiteral("No se pudo consultar actualizaciones: ") + reason);
}

// The catalogue's own redirects stay on the service's host, port and scheme.
void check_catalogue_redirect(const QString& base, const QString& next) {
    const QUrl from(base);
    const QUrl to(next);
    if (to.scheme() != QLatin1String("https") || to.host().compare(from.host(), Qt::CaseInsensitive) != 0 ||
        to.port(443) != from.port(443) || !to.userInfo().isEmpty()) {
        query_failed(QStringLiteral("el servidor redirigió la consulta a otra dirección."));
    }
}

}  // namespace

// Throws ValidationError if the value holds a non-finite number or a kind without JSON text;
// otherwise equal values give equal bytes, whatever order or spacing they arrived in.
QByteArray canonical_json(const json& value) {
    std::string out;
    write_value(value, out);
    return QByteArray::fromStdString(out);
}

QString catalogue_url(const QString& base) {
    QUrl url(base_without_slash(base) + QStringLiteral("/api/v1/version"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("current_version"), build_info::APP_VERSION);
    query.addQueryItem(QStringLiteral("channel"), build_info::UPDATE_CHANNEL);
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

QByteArray update_user_agent() { return QByteArrayLiteral("CFDI-Quillan-PRO/") + build_info::APP_VERSION.toUtf8(); }

// Returns normally only when the signature matches. The key file is dealt with first, so a missing
// or damaged key is reported as an installation problem and not blamed on the server.
void verify_payload(const json& payload, const QString& signature_b64, const QString& public_key_file) {
    QFile file(public_key_file);
    // isFile also turns away a directory, which exists but holds no key.
    if (public_key_file.isEmpty() || !QFileInfo(public_key_file).isFile()) {
        throw ValidationError(QStringLiteral("No se encontró la llave pública que verifica las actualizaciones (%1). "
                                             "Reinstale CFDI Quillan PRO para "
                                             "recuperarla.")
                                  .arg(public_key_file));
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw ValidationError(QStringLiteral("No se pudo leer la llave pública que verifica las actualizaciones (%1): "
                                             "%2. Reinstale CFDI Quillan PRO.")
                                  .arg(public_key_file, file.errorString()));
    }
    QByteArray public_key;
    try {
        // Reads at most 64 KiB, so a wrong file of great size is not loaded whole. Whatever the
        // PEM reader throws becomes the message about a damaged key.
        public_key = crypto::ed25519_public_key_from_pem(file.read(64 * 1024));
    } catch (const std::exception&) {
        throw ValidationError(
            QStringLiteral("La llave pública que verifica las actualizaciones (%1) está dañada. Reinstale CFDI Quillan "
                           "PRO para recuperarla.")
                .arg(public_key_file));
    }
    // Without the abort flag Qt skips characters outside the base64 alphabet and decodes the rest.
    // Trimming first lets a trailing newline through.
    const auto decoded =
        QByteArray::fromBase64Encoding(signature_b64.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const QString prefix = QStringLiteral("La firma criptográfica del servidor no es válida: ");
    // An Ed25519 signature is exactly 64 bytes, so another length is reported as malformed before
    // any verification.
    if (!decoded || decoded.decoded.size() != 64) {
        throw ValidationError(prefix + QStringLiteral("no es una firma Ed25519 en base64."));
    }
    // The signature is checked over the payload written anew, not over the received bytes, so the
    // answer's own spacing and key order do not matter.
    if (!crypto::ed25519_verify(public_key, canonical_json(payload), decoded.decoded)) {
        throw ValidationError(prefix + QStringLiteral("no corresponde al contenido de la respuesta."));
    }
}

UpdateAnswer query_update(double timeout_seconds) {
    const QString base = config::update_base_url();
    if (base.isEmpty()) {
        throw ValidationError(QStringLiteral("No hay un servicio de actualizaciones configurado."));
    }
    const QUrl base_url(base);
    // Later redirect checks compare against this address, so it must have a host and be https
    // before the request is built.
    if (!base_url.isValid() || base_url.scheme() != QLatin1String("https") || base_url.host().isEmpty()) {
        throw ValidationError(
            QStringLiteral("La dirección del servicio de actualizaciones no es una dirección https válida: %1")
                .arg(base));
    }

    sat::HttpGetRequest request;
    request.url = catalogue_url(base);
    request.headers = {{QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json")},
                       {QByteArrayLiteral("User-Agent"), update_user_agent()}};
    request.timeout = sat::HttpTimeout::single(timeout_seconds);
    request.total_seconds = timeout_seconds;
    request.check_redirect = [base](const QString& next) { check_catalogue_redirect(base, next); };
    QByteArray body;
    long status = 0;
    try {
        status = sat::http_get(request, [&](const char* data, std::size_t size) {
                     // The size is tested before the append, so `body` never grows past 1048576
                     // bytes; a body of exactly that size is still accepted.
                     if (static_cast<std::size_t>(body.size()) + size > MAX_CATALOGUE_BYTES) {
                         throw ValidationError(QStringLiteral("Respuesta de actualizaciones inválida."));
                     }
                     body.append(data, static_cast<qsizetype>(size));
                 }).status;
    } catch (const ValidationError&) {
        // Errors raised by the body and redirect callbacks already carry their final text and must
        // not get the general prefix added below.
        throw;
    } catch (const std::exception& e) {
        query_failed(error_message(e));
    }

    json answer;
    try {
        // A catalogue is shallow; a deeply nested one would only exhaust the stack of the canonical writer.
        answer =
            json::parse(body.constData(), body.constData() + body.size(), [](int depth, json::parse_event_t, json&) {
                // Throwing stops the parse at once, whereas returning false would only drop the
                // value and carry on with an incomplete catalogue.
                if (depth > MAX_DEPTH) throw std::runtime_error("too deep");
                return true;
            });
    } catch (const std::exception&) {
        // An error page is often HTML, so a 502 with an unreadable body is reported by its status
        // and not as an invalid answer.
        if (status < 200 || status >= 300)
            query_failed(QStringLiteral("el servidor respondió con el estado HTTP %1.").arg(status));
        throw ValidationError(QStringLiteral("Respuesta de actualizaciones inválida."));
    }
    if (!answer.is_object()) throw ValidationError(QStringLiteral("Respuesta de actualizaciones inválida."));
    // Tested before the HTTP status so that the server's own explanation wins even when it comes
    // with an error status. An absent or non-boolean "ok" is not taken as a refusal.
    if (const auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && !ok->get<bool>()) {
        const auto message = answer.find("message");
        QString text;
        if (message != answer.end() && message->is_string()) {
            text = QString::fromStdString(message->get<std::string>()).trimmed();
        }
        throw ValidationError(text.isEmpty() ? QStringLiteral("El servidor rechazó la consulta de actualización.")
                                             : text);
    }
    // A readable JSON body does not make up for an error status, so this still ends the query
    // before the payload is used.
    if (status < 200 || status >= 300)
        query_failed(QStringLiteral("el servidor respondió con el estado HTTP %1.").arg(status));

    const auto payload = answer.find("payload");
    const auto signature = answer.find("signature");
    if (payload == answer.end() || !payload->is_object() || signature == answer.end() || !signature->is_string() ||
        signature->get_ref<const std::string&>().empty()) {
        throw ValidationError(QStringLiteral("La respuesta del servidor no contiene una firma válida."));
    }
    verify_payload(*payload, QString::fromStdString(signature->get<std::string>()), config::update_public_key_file());
    // Reached only when verify_payload has not thrown, which is what justifies the `true`. The
    // payload is copied because `answer` ends with this function.
    return {*payload, true};
}

}  // namespace quillan::support
