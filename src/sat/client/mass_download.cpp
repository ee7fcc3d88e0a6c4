/*
 * Carries out the mass-download dialogue: each step builds a signed envelope, posts it to its own
 * endpoint and copies the wanted fields out of the answer tree. The token from authenticate() is
 * passed by the caller to the later steps; the service does not store it. A request yields an id,
 * verifying that id yields package ids, and each of those can be downloaded. Input errors are
 * raised as ValidationError before anything is sent, while the SAT's own status codes are returned
 * to the caller as data, not thrown.
 */
#include "sat/client/mass_download.h"

#include <QUuid>

#include "core/clock.h"
#include "core/config.h"
#include "core/errors.h"
#include "sat/client/soap.h"

namespace quillan::sat {

namespace {

const QByteArray ACTION_AUTENTICA = "http://DescargaMasivaTerceros.gob.mx/IAutenticacion/Autentica";
// Only a prefix: request() appends the operation name, because the three kinds of request share
// one endpoint but have separate actions.
const QByteArray ACTION_SOLICITUD = "http://DescargaMasivaTerceros.sat.gob.mx/ISolicitaDescargaService/";
const QByteArray ACTION_VERIFICA =
    "http://DescargaMasivaTerceros.sat.gob.mx/IVerificaSolicitudDescargaService/VerificaSolicitudDescarga";
const QByteArray ACTION_DESCARGA = "http://DescargaMasivaTerceros.sat.gob.mx/IDescargaMasivaTercerosService/Descargar";

// Marked noreturn, so callers can dereference the pointer they tested right after calling it.
[[noreturn]] void missing(const QString& what) {
    throw XmlError(QStringLiteral("La respuesta del SAT no contiene %1.").arg(what));
}

// The token goes back into an HTTP header; anything that could break out of it is refused.
void check_token(const QString& token) {
    for (QChar ch : token) {
        // Accepts visible ASCII from '!' to '~' except the double quote, so spaces, line breaks
        // and control characters are refused. An empty token passes this loop; authenticate()
        // rules that out first.
        if (ch.unicode() < 0x21 || ch.unicode() > 0x7e || ch == QLatin1Char('"')) {
            throw XmlError(QStringLiteral("El SAT devolvió un token de autenticación con caracteres no válidos."));
        }
    }
}

void check_period(const QDateTime& fecha_inicial, const QDateTime& fecha_final, const QString& tipo_solicitud) {
    if (!fecha_inicial.isValid() || !fecha_final.isValid()) {
        throw ValidationError(QStringLiteral("Indique la fecha inicial y la fecha final de la solicitud."));
    }
    // Compares the strings that will be sent, not the instants. Their fixed width makes text order
    // equal time order, and fractions are gone: 10:00:00.200 to 10:00:00.900 is refused because
    // both ends read 10:00:00.
    if (sat_datetime(fecha_inicial) >= sat_datetime(fecha_final)) {
        throw ValidationError(QStringLiteral("La fecha inicial debe ser anterior a la fecha final."));
    }
    if (tipo_solicitud != TIPO_CFDI && tipo_solicitud != TIPO_METADATA) {
        throw ValidationError(QStringLiteral("El tipo de solicitud debe ser CFDI o Metadata."));
    }
}

// Filters that issued and received requests share. Unset ones can be listed freely and in this
// order, since OperationElement drops empty values and sorts the rest.
std::vector<Attribute> common_filters(const SolicitudFiltros& filtros) {
    return {{QStringLiteral("TipoComprobante"), filtros.tipo_comprobante},
            {QStringLiteral("RfcACuentaTerceros"), filtros.rfc_a_cuenta_terceros},
            {QStringLiteral("Complemento"), filtros.complemento}};
}

}  // namespace

Endpoints Endpoints::cfdi() {
    return {config::sat_endpoint(QStringLiteral("autenticacion")), config::sat_endpoint(QStringLiteral("solicitud")),
            config::sat_endpoint(QStringLiteral("verificacion")), config::sat_endpoint(QStringLiteral("descarga"))};
}

// Same four steps in the same member order as cfdi(); the aggregate is filled by position, so a
// swapped line would send a step to the wrong URL.
Endpoints Endpoints::retenciones() {
    return {config::sat_endpoint(QStringLiteral("retenciones_autenticacion")),
            config::sat_endpoint(QStringLiteral("retenciones_solicitud")),
            config::sat_endpoint(QStringLiteral("retenciones_verificacion")),
            config::sat_endpoint(QStringLiteral("retenciones_descarga"))};
}

// Formats the clock time the value already holds, with no zone conversion, unlike wsu_time(). The
// caller must supply it in the zone the SAT expects.
QString sat_datetime(const QDateTime& value) { return value.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }

// Takes the credential and endpoints by value and moves them in, so the service owns its copies.
// The timeout rule is installed here, ahead of any call made through this object.
MassDownloadService::MassDownloadService(Credential credential, Endpoints endpoints, HttpTimeout timeout)
    : credential_(std::move(credential)), endpoints_(std::move(endpoints)), timeout_(timeout) {
    install_timeout_rule();
}

// Signs an envelope stamped with the current UTC time and returns the trimmed text of
// AutenticaResult. Every call performs a new authentication; nothing is cached, so reusing a token
// is up to the caller.
QString MassDownloadService::authenticate() const {
    // An XML id may not begin with a digit, which a bare UUID often does; the "uuid-" prefix keeps
    // it valid. A new id is made for each call.
    const QString token_id =
        QStringLiteral("uuid-") + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral("-1");
    // The empty QString stands in the token position, as there is no token yet.
    SoapCall call{endpoints_.autenticacion, ACTION_AUTENTICA, auth_envelope(credential_, Clock::now_utc(), token_id),
                  QString(), timeout_};
    const AnswerNode root = soap_call(call);
    // The pointer refers into root, so root must stay alive until the text has been copied.
    const AnswerNode* result = root.find(QStringLiteral("AutenticaResult"));
    // A result element holding only white space counts as no token.
    if (!result || result->text.trimmed().isEmpty()) missing(QStringLiteral("el token de autenticación"));
    const QString token = result->text.trimmed();
    check_token(token);
    return token;
}

// Checks the input, then assembles the attributes and the optional list of receivers. The filter's
// rfc_emisor is not read here, since the issuer comes as its own argument.
OperationElement issued_request_element(const QString& rfc_solicitante, const QDateTime& fecha_inicial,
                                        const QDateTime& fecha_final, const QString& rfc_emisor,
                                        const QString& tipo_solicitud, const SolicitudFiltros& filtros) {
    check_period(fecha_inicial, fecha_final, tipo_solicitud);
    // Five receivers pass, six are refused; an empty list means no restriction by receiver.
    if (filtros.rfc_receptores.size() > 5) {
        throw ValidationError(QStringLiteral("Una solicitud admite como máximo cinco RFC receptores."));
    }
    std::vector<Attribute> attributes = common_filters(filtros);
    attributes.insert(attributes.end(), {{QStringLiteral("EstadoComprobante"), QStringLiteral("Todos")},
                                         {QStringLiteral("FechaInicial"), sat_datetime(fecha_inicial)},
                                         {QStringLiteral("FechaFinal"), sat_datetime(fecha_final)},
                                         {QStringLiteral("RfcEmisor"), rfc_emisor},
                                         {QStringLiteral("RfcSolicitante"), rfc_solicitante},
                                         {QStringLiteral("TipoSolicitud"), tipo_solicitud}});
    // Receivers are nested elements because an attribute cannot repeat. With none, inner stays
    // empty and the wrapper element is left out too. This text bypasses the attribute escaping,
    // hence escape_text() on each RFC.
    QByteArray inner;
    if (!filtros.rfc_receptores.isEmpty()) {
        inner = "<des:RfcReceptores>";
        for (const QString& rfc : filtros.rfc_receptores) {
            inner += "<des:RfcReceptor>" + escape_text(rfc) + "</des:RfcReceptor>";
        }
        inner += "</des:RfcReceptores>";
    }
    return OperationElement("SolicitaDescargaEmitidos", "solicitud", std::move(attributes), inner);
}

// Counterpart of issued_request_element(): the receiver is the argument and the issuer an optional
// filter, so an empty filtros.rfc_emisor sends no RfcEmisor. The filter's rfc_receptores is not
// read, and no inner element is written.
OperationElement received_request_element(const QString& rfc_solicitante, const QDateTime& fecha_inicial,
                                          const QDateTime& fecha_final, const QString& rfc_receptor,
                                          const QString& tipo_solicitud, const SolicitudFiltros& filtros) {
    check_period(fecha_inicial, fecha_final, tipo_solicitud);
    std::vector<Attribute> attributes = common_filters(filtros);
    attributes.insert(attributes.end(),
                      {{QStringLiteral("EstadoComprobante"),
                        tipo_solicitud == TIPO_CFDI ? QStringLiteral("Vigente") : QStringLiteral("Todos")},
                       {QStringLiteral("FechaInicial"), sat_datetime(fecha_inicial)},
                       {QStringLiteral("FechaFinal"), sat_datetime(fecha_final)},
                       {QStringLiteral("RfcEmisor"), filtros.rfc_emisor},
                       {QStringLiteral("RfcReceptor"), rfc_receptor},
                       {QStringLiteral("RfcSolicitante"), rfc_solicitante},
                       {QStringLiteral("TipoSolicitud"), tipo_solicitud}});
    return OperationElement("SolicitaDescargaRecibidos", "solicitud", std::move(attributes));
}

// A single document is asked for by its UUID, so no period or type is checked or sent. Only
// blankness is tested; the UUID's format is not.
OperationElement folio_request_element(const QString& rfc_solicitante, const QString& folio) {
    if (folio.trimmed().isEmpty()) throw ValidationError(QStringLiteral("Indique el folio fiscal (UUID)."));
    return OperationElement(
        "SolicitaDescargaFolio", "solicitud",
        {{QStringLiteral("Folio"), folio.trimmed()}, {QStringLiteral("RfcSolicitante"), rfc_solicitante}});
}

// The id is sent as given. An empty one would be dropped from the element like any empty
// attribute, so callers should pass the id_solicitud of an earlier answer.
OperationElement verify_element(const QString& rfc_solicitante, const QString& id_solicitud) {
    return OperationElement(
        "VerificaSolicitudDescarga", "solicitud",
        {{QStringLiteral("IdSolicitud"), id_solicitud}, {QStringLiteral("RfcSolicitante"), rfc_solicitante}});
}

// Here the child element is peticionDescarga instead of solicitud, and the operation name differs
// from the last part of the action, which is why download() uses a full constant.
OperationElement download_element(const QString& rfc_solicitante, const QString& id_paquete) {
    return OperationElement(
        "PeticionDescargaMasivaTercerosEntrada", "peticionDescarga",
        {{QStringLiteral("IdPaquete"), id_paquete}, {QStringLiteral("RfcSolicitante"), rfc_solicitante}});
}

// Shared end of the three request kinds. The operation name drives both the action and the result
// element looked up: SolicitaDescargaFolio is answered by SolicitaDescargaFolioResult.
SolicitudAnswer MassDownloadService::request(const QString& token, const OperationElement& element) const {
    SoapCall call{endpoints_.solicitud, ACTION_SOLICITUD + element.operation(), signed_envelope(credential_, element),
                  token, timeout_};
    const AnswerNode root = soap_call(call);
    const QString result_name = QString::fromLatin1(element.operation()) + QStringLiteral("Result");
    const AnswerNode* result = root.find(result_name);
    if (!result) missing(result_name);
    // Attributes missing from the answer become empty strings, so a refusal without an IdSolicitud
    // still reaches the caller with its code and message.
    return {result->attribute(QStringLiteral("IdSolicitud")), result->attribute(QStringLiteral("RfcSolicitante")),
            result->attribute(QStringLiteral("CodEstatus")), result->attribute(QStringLiteral("Mensaje"))};
}

SolicitudAnswer MassDownloadService::request_issued(const QString& token, const QString& rfc_solicitante,
                                                    const QDateTime& fecha_inicial, const QDateTime& fecha_final,
                                                    const QString& rfc_emisor, const QString& tipo_solicitud,
                                                    const SolicitudFiltros& filtros) const {
    // The element is built, and its checks run, before request() opens any connection; the other
    // two request methods work in the same order.
    return request(token, issued_request_element(rfc_solicitante, fecha_inicial, fecha_final, rfc_emisor,
                                                 tipo_solicitud, filtros));
}

SolicitudAnswer MassDownloadService::request_received(const QString& token, const QString& rfc_solicitante,
                                                      const QDateTime& fecha_inicial, const QDateTime& fecha_final,
                                                      const QString& rfc_receptor, const QString& tipo_solicitud,
                                                      const SolicitudFiltros& filtros) const {
    return request(token, received_request_element(rfc_solicitante, fecha_inicial, fecha_final, rfc_receptor,
                                                   tipo_solicitud, filtros));
}

SolicitudAnswer MassDownloadService::request_folio(const QString& token, const QString& rfc_solicitante,
                                                   const QString& folio) const {
    return request(token, folio_request_element(rfc_solicitante, folio));
}

// Asks once for the state of a request and returns; there is no waiting or polling here. States
// and counts stay as the SAT's text, unconverted.
VerificacionAnswer MassDownloadService::verify(const QString& token, const QString& rfc_solicitante,
                                               const QString& id_solicitud) const {
    const OperationElement element = verify_element(rfc_solicitante, id_solicitud);
    SoapCall call{endpoints_.verificacion, ACTION_VERIFICA, signed_envelope(credential_, element), token, timeout_};
    const AnswerNode root = soap_call(call);
    const AnswerNode* result = root.find(QStringLiteral("VerificaSolicitudDescargaResult"));
    if (!result) missing(QStringLiteral("VerificaSolicitudDescargaResult"));
    VerificacionAnswer answer{result->attribute(QStringLiteral("CodEstatus")),
                              result->attribute(QStringLiteral("Mensaje")),
                              result->attribute(QStringLiteral("EstadoSolicitud")),
                              result->attribute(QStringLiteral("CodigoEstadoSolicitud")),
                              result->attribute(QStringLiteral("NumeroCFDIs")),
                              {}};
    // Each package id comes in its own IdsPaquetes child, so all direct children are scanned;
    // child() would return just the first. Blank elements are skipped, and a request without
    // packages gives an empty list.
    for (const AnswerNode& child : result->children) {
        if (child.name == QLatin1String("IdsPaquetes") && !child.text.trimmed().isEmpty()) {
            answer.paquetes << child.text.trimmed();
        }
    }
    return answer;
}

// Streams the package text into the answer being built while the rest of the envelope becomes a
// small tree.
DescargaAnswer MassDownloadService::download(const QString& token, const QString& rfc_solicitante,
                                             const QString& id_paquete) const {
    const OperationElement element = download_element(rfc_solicitante, id_paquete);
    SoapCall call{endpoints_.descarga, ACTION_DESCARGA, signed_envelope(credential_, element), token, timeout_};
    DescargaAnswer answer;
    // The Paquete text goes into answer.paquete_b64, still base64, so it is not to be looked for
    // in root.
    const AnswerNode root = soap_call_streaming(call, QStringLiteral("Paquete"), &answer.paquete_b64);
    const AnswerNode* status = root.find(QStringLiteral("respuesta"));
    // Without the status element the call throws, and the package text received so far is
    // discarded with the local answer.
    if (!status) missing(QStringLiteral("el encabezado respuesta"));
    answer.cod_estatus = status->attribute(QStringLiteral("CodEstatus"));
    answer.mensaje = status->attribute(QStringLiteral("Mensaje"));
    return answer;
}

}  // namespace quillan::sat
