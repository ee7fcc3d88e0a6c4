#pragma once
// The four steps of the SAT's mass-download service, shared by the CFDI and the retention clients (same
// messages, other hosts): authenticate, request, verify, download.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "sat/client/canonical.h"
#include "sat/client/credential.h"
#include "sat/resilience.h"

namespace quillan::sat {

// Full URLs of one service family.
struct Endpoints {
    QString autenticacion;
    QString solicitud;
    QString verificacion;
    QString descarga;

    // From the settings sat/endpoint/{autenticacion, solicitud, verificacion, descarga}.
    [[nodiscard]] static Endpoints cfdi();
    // From the settings sat/endpoint/retenciones_{…}.
    [[nodiscard]] static Endpoints retenciones();
};

inline const QString TIPO_CFDI = QStringLiteral("CFDI");
inline const QString TIPO_METADATA = QStringLiteral("Metadata");

// Optional filters of a download request; empty members are not sent.
struct SolicitudFiltros {
    QStringList rfc_receptores;  // issued requests: up to five counterpart receivers
    QString rfc_emisor;          // received requests: the counterpart issuer
    QString tipo_comprobante;    // I, E, T, N or P
    QString rfc_a_cuenta_terceros;
    QString complemento;
};

struct SolicitudAnswer {
    QString id_solicitud;
    QString rfc_solicitante;
    QString cod_estatus;
    QString mensaje;
};

struct VerificacionAnswer {
    QString cod_estatus;
    QString mensaje;
    QString estado_solicitud;
    QString codigo_estado_solicitud;
    QString numero_cfdis;
    QStringList paquetes;
};

struct DescargaAnswer {
    QString cod_estatus;
    QString mensaje;
    std::string paquete_b64;  // the ZIP as base64 text; empty when the SAT sent no content
};

class MassDownloadService {
public:
    MassDownloadService(Credential credential, Endpoints endpoints, HttpTimeout timeout);

    [[nodiscard]] const Credential& credential() const { return credential_; }

    // The token text of a fresh authentication.
    [[nodiscard]] QString authenticate() const;
    [[nodiscard]] SolicitudAnswer request_issued(const QString& token, const QString& rfc_solicitante,
                                                 const QDateTime& fecha_inicial, const QDateTime& fecha_final,
                                                 const QString& rfc_emisor, const QString& tipo_solicitud,
                                                 const SolicitudFiltros& filtros) const;
    [[nodiscard]] SolicitudAnswer request_received(const QString& token, const QString& rfc_solicitante,
                                                   const QDateTime& fecha_inicial, const QDateTime& fecha_final,
                                                   const QString& rfc_receptor, const QString& tipo_solicitud,
                                                   const SolicitudFiltros& filtros) const;
    [[nodiscard]] SolicitudAnswer request_folio(const QString& token, const QString& rfc_solicitante,
                                                const QString& folio) const;
    [[nodiscard]] VerificacionAnswer verify(const QString& token, const QString& rfc_solicitante,
                                            const QString& id_solicitud) const;
    [[nodiscard]] DescargaAnswer download(const QString& token, const QString& rfc_solicitante,
                                          const QString& id_paquete) const;

private:
    [[nodiscard]] SolicitudAnswer request(const QString& token, const OperationElement& element) const;

    Credential credential_;
    Endpoints endpoints_;
    HttpTimeout timeout_;
};

// The signed request elements, as the service sends them (checks included: ValidationError).
// Issued documents: EstadoComprobante "Todos", so that documents cancelled later also arrive.
[[nodiscard]] OperationElement issued_request_element(const QString& rfc_solicitante, const QDateTime& fecha_inicial,
                                                      const QDateTime& fecha_final, const QString& rfc_emisor,
                                                      const QString& tipo_solicitud, const SolicitudFiltros& filtros);
// Received documents: EstadoComprobante "Vigente" for XML (the SAT refuses anything else), "Todos" for metadata.
[[nodiscard]] OperationElement received_request_element(const QString& rfc_solicitante, const QDateTime& fecha_inicial,
                                                        const QDateTime& fecha_final, const QString& rfc_receptor,
                                                        const QString& tipo_solicitud, const SolicitudFiltros& filtros);
[[nodiscard]] OperationElement folio_request_element(const QString& rfc_solicitante, const QString& folio);
[[nodiscard]] OperationElement verify_element(const QString& rfc_solicitante, const QString& id_solicitud);
[[nodiscard]] OperationElement download_element(const QString& rfc_solicitante, const QString& id_paquete);

// The request dates as the SAT takes them: "yyyy-MM-ddTHH:mm:ss", no zone, no fraction.
[[nodiscard]] QString sat_datetime(const QDateTime& value);

}  // namespace quillan::sat
