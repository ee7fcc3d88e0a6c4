/*
 * Builds the named self-test checks of the two SAT clients, which differ only in the endpoints
 * they use. A check passes by returning and fails by throwing, and the first failure ends it:
 * addresses first, then the HTTP client, then digest and answer reading.
 */
#include "sat/self_test.h"

#include <QUrl>

#include "core/errors.h"
#include "sat/client/answer_reader.h"
#include "sat/client/canonical.h"
#include "sat/client/mass_download.h"
#include "sat/client/transport.h"

namespace quillan::sat {

namespace {

void check_endpoints(const Endpoints& e) {
    for (const QString& url : {e.autenticacion, e.solicitud, e.verificacion, e.descarga}) {
        const QUrl u(url);
        if (!u.isValid() || u.host().isEmpty() ||
            (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http"))) {
            throw ValidationError(QStringLiteral("Dirección de servicio SAT no válida: ") + url);
        }
    }
}

// The canonical pieces and SHA-1 must reproduce a known digest, and the reader must read an answer.
void check_signing_and_reading() {
    // Both instants are fixed, so the digest is a constant; a change of one byte in the canonical
    // text makes the comparison fail.
    const QByteArray timestamp =
        canonical_timestamp(QStringLiteral("2025-06-02T17:00:00.000Z"), QStringLiteral("2025-06-02T17:05:00.000Z"));
    if (digest_value(timestamp) != "akXWHBMsq0RWz+WrwoQ3wNa7ZrE=") {
        throw CryptoError(QStringLiteral("El resumen SHA-1 del mensaje de autenticación no coincide."));
    }
    const AnswerNode root = parse_answer(QByteArrayLiteral(
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><AutenticaResponse "
        "xmlns=\"http://DescargaMasivaTerceros.gob.mx\"><AutenticaResult>t</AutenticaResult></AutenticaResponse>"
        "</s:Body></s:Envelope>"));
    const AnswerNode* result = root.find(QStringLiteral("AutenticaResult"));
    // find gives a pointer that may be null, so it is tested before the text is read.
    if (!result || result->text != QLatin1String("t"))
        throw XmlError(QStringLiteral("Lectura de respuesta SAT fallida."));
}

void check_client(const Endpoints& endpoints) {
    check_endpoints(endpoints);
    check_http_client();
    check_signing_and_reading();
}

}  // namespace

std::vector<std::pair<QString, std::function<void()>>> sat_self_test_checks() {
    // The endpoints are looked up inside the lambdas, so an error there belongs to the check being
    // run, not to building the list.
    return {
        {QStringLiteral("SAT descarga masiva"), [] { check_client(Endpoints::cfdi()); }},
        {QStringLiteral("SAT retenciones"), [] { check_client(Endpoints::retenciones()); }},
    };
}

}  // namespace quillan::sat
