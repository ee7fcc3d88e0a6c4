/*
 * Passes each operation to the download service with the token and RFC the caller supplies, and
 * turns the answer struct into JSON with lower-case keys. The caller gets a token from
 * Autenticacion first and hands it to the later calls, since this class does not store it. The two
 * free functions at the end read such results back and also accept the SAT's own key names, so
 * they work on the JSON of either client.
 */
#include "sat/client/sat_client.h"

namespace quillan::sat {

namespace {

std::string text(const QString& value) { return value.toStdString(); }

ordered_json solicitud_json(const SolicitudAnswer& a) {
    return {{"id_solicitud", text(a.id_solicitud)},
            {"rfc_solicitante", text(a.rfc_solicitante)},
            {"cod_estatus", text(a.cod_estatus)},
            {"mensaje", text(a.mensaje)}};
}

// A string comes back without JSON quotes and null becomes empty text; anything else is
// serialised, so the number 5 gives "5" and true gives "true".
QString json_text(const ordered_json& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_null()) return {};
    return QString::fromStdString(v.dump());
}

}  // namespace

SatClient::SatClient(Credential credential, Endpoints endpoints, HttpTimeout timeout)
    : service_(std::move(credential), std::move(endpoints), timeout) {}

QString SatClient::Autenticacion() const { return service_.authenticate(); }

ordered_json SatClient::SolicitaDescargaEmitidos(const QString& token, const QString& rfc_solicitante,
                                                 const QDateTime& fecha_inicial, const QDateTime& fecha_final,
                                                 const QString& rfc_emisor, const QString& tipo_solicitud,
                                                 const SolicitudFiltros& filtros) const {
    return solicitud_json(service_.request_issued(token, rfc_solicitante, fecha_inicial, fecha_final, rfc_emisor,
                                                  tipo_solicitud, filtros));
}

ordered_json SatClient::SolicitaDescargaRecibidos(const QString& token, const QString& rfc_solicitante,
                                                  const QDateTime& fecha_inicial, const QDateTime& fecha_final,
                                                  const QString& rfc_receptor, const QString& tipo_solicitud,
                                                  const SolicitudFiltros& filtros) const {
    return solicitud_json(service_.request_received(token, rfc_solicitante, fecha_inicial, fecha_final, rfc_receptor,
                                                    tipo_solicitud, filtros));
}

ordered_json SatClient::SolicitaDescargaFolio(const QString& token, const QString& rfc_solicitante,
                                              const QString& folio) const {
    return solicitud_json(service_.request_folio(token, rfc_solicitante, folio));
}

ordered_json SatClient::VerificaSolicitudDescarga(const QString& token, const QString& rfc_solicitante,
                                                  const QString& id_solicitud) const {
    const VerificacionAnswer a = service_.verify(token, rfc_solicitante, id_solicitud);
    // An explicit array, so that no packages is written as [] and result_packages still sees a
    // list.
    ordered_json paquetes = ordered_json::array();
    for (const QString& id : a.paquetes) paquetes.push_back(text(id));
    return {
        {"cod_estatus", text(a.cod_estatus)},           {"mensaje", text(a.mensaje)},
        {"estado_solicitud", text(a.estado_solicitud)}, {"codigo_estado_solicitud", text(a.codigo_estado_solicitud)},
        {"numero_cfdis", text(a.numero_cfdis)},         {"paquetes", std::move(paquetes)}};
}

ordered_json SatClient::DescargaMasiva(const QString& token, const QString& rfc_solicitante,
                                       const QString& id_paquete) const {
    DescargaAnswer a = service_.download(token, rfc_solicitante, id_paquete);
    ordered_json result = {{"cod_estatus", text(a.cod_estatus)}, {"mensaje", text(a.mensaje)}};
    // Moved, not copied, because a package's base64 text can be very large.
    result["paquete_b64"] = std::move(a.paquete_b64);
    return result;
}

QString result_field(const ordered_json& result, const char* lower_key, const char* sat_name) {
    if (!result.is_object()) return {};
    // The lower-case key wins unless it is missing or null. With mensaje null and Mensaje "ok" the
    // result is "ok", but an empty string under mensaje counts as found and is returned as it is.
    for (const char* key : {lower_key, sat_name}) {
        auto it = result.find(key);
        if (it != result.end() && !it->is_null()) return json_text(*it);
    }
    return {};
}

QStringList result_packages(const ordered_json& result) {
    if (!result.is_object()) return {};
    // Unlike result_field, a key whose list turns out empty does not end the search. With paquetes
    // [] and IdsPaquetes "A_01" the result is the one id "A_01".
    for (const char* key : {"paquetes", "IdsPaquetes", "ids_paquetes"}) {
        auto it = result.find(key);
        if (it == result.end() || it->is_null()) continue;
        QStringList ids;
        if (it->is_array()) {
            for (const auto& item : *it) {
                // Trimming comes before the test, so null, empty and blank items are all dropped;
                // order and duplicates are kept.
                const QString id = json_text(item).trimmed();
                if (!id.isEmpty()) ids << id;
            }
        } else {
            const QString id = json_text(*it).trimmed();
            if (!id.isEmpty()) ids << id;
        }
        if (!ids.isEmpty()) return ids;
    }
    return {};
}

}  // namespace quillan::sat
