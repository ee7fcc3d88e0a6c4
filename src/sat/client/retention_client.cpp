/*
 * Serves the retention download service by running each operation as two steps, a fresh
 * authentication and then one service call signed for the credential's own RFC. The answer structs
 * are reshaped into ordered JSON under the SAT's key names. No token is kept between calls, so the
 * methods can be used in any order.
 */
#include "sat/client/retention_client.h"

#include <QTime>

namespace quillan::sat {

namespace {

std::string text(const QString& value) { return value.toStdString(); }

ordered_json solicitud_json(const SolicitudAnswer& a) {
    return {{"IdSolicitud", text(a.id_solicitud)},
            {"RfcSolicitante", text(a.rfc_solicitante)},
            {"CodEstatus", text(a.cod_estatus)},
            {"Mensaje", text(a.mensaje)}};
}

// Both ends are local times and inclusive to the second: 1 March to 1 March becomes 00:00:00 to
// 23:59:59 of that same day.
QDateTime day_start(const QDate& d) { return QDateTime(d, QTime(0, 0, 0)); }
QDateTime day_end(const QDate& d) { return QDateTime(d, QTime(23, 59, 59)); }

}  // namespace

RetentionClient::RetentionClient(Credential signer, Endpoints endpoints, HttpTimeout timeout)
    : service_(std::move(signer), std::move(endpoints), timeout) {}

ordered_json RetentionClient::request_issued(const QDate& fecha_inicial, const QDate& fecha_final,
                                             const QString& rfc_emisor, const QString& tipo_solicitud) const {
    const QString token = service_.authenticate();
    // The trailing empty braces mean that no extra filters narrow the request.
    return solicitud_json(service_.request_issued(token, rfc(), day_start(fecha_inicial), day_end(fecha_final),
                                                  rfc_emisor, tipo_solicitud, {}));
}

ordered_json RetentionClient::request_received(const QDate& fecha_inicial, const QDate& fecha_final,
                                               const QString& rfc_receptor, const QString& tipo_solicitud) const {
    const QString token = service_.authenticate();
    return solicitud_json(service_.request_received(token, rfc(), day_start(fecha_inicial), day_end(fecha_final),
                                                    rfc_receptor, tipo_solicitud, {}));
}

ordered_json RetentionClient::status(const QString& id_solicitud) const {
    const QString token = service_.authenticate();
    const VerificacionAnswer a = service_.verify(token, rfc(), id_solicitud);
    // Created as an explicit array so that an answer without packages gives [] and not null.
    ordered_json ids = ordered_json::array();
    for (const QString& id : a.paquetes) ids.push_back(text(id));
    return {{"CodEstatus", text(a.cod_estatus)},           {"Mensaje", text(a.mensaje)},
            {"EstadoSolicitud", text(a.estado_solicitud)}, {"CodigoEstadoSolicitud", text(a.codigo_estado_solicitud)},
            {"NumeroCFDIs", text(a.numero_cfdis)},         {"IdsPaquetes", std::move(ids)}};
}

std::pair<ordered_json, std::string> RetentionClient::download(const QString& id_paquete) const {
    const QString token = service_.authenticate();
    // Left non-const because the package text is moved out below; moving from a const struct would
    // silently copy it.
    DescargaAnswer a = service_.download(token, rfc(), id_paquete);
    ordered_json answer = {{"CodEstatus", text(a.cod_estatus)}, {"Mensaje", text(a.mensaje)}};
    return {std::move(answer), std::move(a.paquete_b64)};
}

}  // namespace quillan::sat
