#pragma once
// The client of the SAT's retention mass-download service (same messages as the CFDI service, its own hosts
// and tokens). Results carry the SAT's own names:
//   requests: IdSolicitud, RfcSolicitante, CodEstatus, Mensaje
//   status:   CodEstatus, Mensaje, EstadoSolicitud, CodigoEstadoSolicitud, NumeroCFDIs, IdsPaquetes (list)
//   download: (CodEstatus and Mensaje, the package as base64 text)
// Each operation authenticates first and then makes its one call; nothing is retried here.
#include <QDate>
#include <QString>
#include <string>
#include <utility>

#include "core/json.h"
#include "sat/client/mass_download.h"

namespace quillan::sat {

class RetentionClient {
public:
    // `signer` is the e.firma; its RFC is the requesting RFC of every call.
    explicit RetentionClient(Credential signer, Endpoints endpoints = Endpoints::retenciones(),
                             HttpTimeout timeout = HttpTimeout::absent());

    // The RFC of the signer's certificate.
    [[nodiscard]] const QString& rfc() const { return service_.credential().rfc(); }

    // A whole-day period: from the start date at 00:00:00 to the end date at 23:59:59.
    [[nodiscard]] ordered_json request_issued(const QDate& fecha_inicial, const QDate& fecha_final,
                                              const QString& rfc_emisor, const QString& tipo_solicitud) const;
    [[nodiscard]] ordered_json request_received(const QDate& fecha_inicial, const QDate& fecha_final,
                                                const QString& rfc_receptor, const QString& tipo_solicitud) const;
    [[nodiscard]] ordered_json status(const QString& id_solicitud) const;
    [[nodiscard]] std::pair<ordered_json, std::string> download(const QString& id_paquete) const;

private:
    MassDownloadService service_;
};

}  // namespace quillan::sat
