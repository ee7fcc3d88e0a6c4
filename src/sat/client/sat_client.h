#pragma once
// The client of the SAT's CFDI mass-download service. Every result is a JSON object (the response journal
// keeps it whole) with lower-case keys; values are text, as callers compare them.
//   Solicita…:                id_solicitud, rfc_solicitante, cod_estatus, mensaje
//   VerificaSolicitudDescarga: cod_estatus, mensaje, estado_solicitud, codigo_estado_solicitud, numero_cfdis,
//                              paquetes (list)
//   DescargaMasiva:           cod_estatus, mensaje, paquete_b64
// Each call makes one exchange; Autenticacion gives a fresh token for the calls that follow.
#include <QDateTime>
#include <QString>

#include "core/json.h"
#include "sat/client/mass_download.h"

namespace quillan::sat {

class SatClient {
public:
    explicit SatClient(Credential credential, Endpoints endpoints = Endpoints::cfdi(),
                       HttpTimeout timeout = HttpTimeout::absent());

    [[nodiscard]] const Credential& credential() const { return service_.credential(); }

    [[nodiscard]] QString Autenticacion() const;
    [[nodiscard]] ordered_json SolicitaDescargaEmitidos(const QString& token, const QString& rfc_solicitante,
                                                        const QDateTime& fecha_inicial, const QDateTime& fecha_final,
                                                        const QString& rfc_emisor,
                                                        const QString& tipo_solicitud = TIPO_CFDI,
                                                        const SolicitudFiltros& filtros = {}) const;
    [[nodiscard]] ordered_json SolicitaDescargaRecibidos(const QString& token, const QString& rfc_solicitante,
                                                         const QDateTime& fecha_inicial, const QDateTime& fecha_final,
                                                         const QString& rfc_receptor,
                                                         const QString& tipo_solicitud = TIPO_CFDI,
                                                         const SolicitudFiltros& filtros = {}) const;
    [[nodiscard]] ordered_json SolicitaDescargaFolio(const QString& token, const QString& rfc_solicitante,
                                                     const QString& folio) const;
    [[nodiscard]] ordered_json VerificaSolicitudDescarga(const QString& token, const QString& rfc_solicitante,
                                                         const QString& id_solicitud) const;
    [[nodiscard]] ordered_json DescargaMasiva(const QString& token, const QString& rfc_solicitante,
                                              const QString& id_paquete) const;

private:
    MassDownloadService service_;
};

// A field of a SAT result: under its lower-case key, else under the SAT name; as text (empty when absent).
[[nodiscard]] QString result_field(const ordered_json& result, const char* lower_key, const char* sat_name);
// The package ids of a verification result (`paquetes`, `IdsPaquetes`, `ids_paquetes`; a single text counts
// as a list of one).
[[nodiscard]] QStringList result_packages(const ordered_json& result);

}  // namespace quillan::sat
