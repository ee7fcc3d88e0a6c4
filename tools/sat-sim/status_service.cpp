// ConsultaCFDIService: the state of one CFDI by its printed expression, from the scripted table, else
// "Vigente" for a CFDI of the data folder, else "No Encontrado".
#include <QUrlQuery>

#include "sim_impl.h"
#include "soap.h"

namespace satsim {

// Looks at the scripted table alone: a UUID without an entry is "Vigente" even if no document has
// it, where consulta() would answer "No Encontrado".
QString Simulator::Impl::estado_of(const QString& uuid) const {
    auto it = status.find(uuid.toUpper());
    return it == status.end() ? QStringLiteral("Vigente") : it->second.estado;
}

void Simulator::Impl::consulta(const QByteArray& body, httplib::Response& res, Received& rec) {
    QString expression = first_text(body, QStringLiteral("expresionImpresa"));
    rec.expression = expression;
    QString uuid;
    // Keeps what follows the first '?': "x?id=ab&re=R" gives "id=ab&re=R". Without a '?' the query
    // is empty, no UUID is found and the answer is "No Encontrado".
    const QUrlQuery query(expression.section(QLatin1Char('?'), 1));
    for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
        // The name matches in any case, and if it is repeated the last one wins. Upper case is
        // needed for the lookups below.
        if (name.compare(QLatin1String("id"), Qt::CaseInsensitive) == 0) uuid = value.trimmed().toUpper();
    }
    std::optional<StatusEntry> entry;
    // The table is asked first, so a script can override the state of a CFDI that is in the data
    // folder.
    if (auto it = status.find(uuid); !uuid.isEmpty() && it != status.end()) {
        entry = it->second;
    } else if (!uuid.isEmpty()) {
        for (const Document& d : docs) {
            // Retentions are passed over even when the UUID matches. The default entry supplies
            // the "Vigente" answer.
            if (!d.retention && d.uuid == uuid) entry = StatusEntry{};
        }
    }
    QByteArray fields;
    auto field = [&fields](const char* name, const QString& value) {
        // An empty value still yields its element, so both branches below send the same five
        // elements in the same order.
        if (value.isEmpty()) {
            fields += QByteArray("<a:") + name + "/>";
        } else {
            fields += QByteArray("<a:") + name + '>' + esc(value) + "</a:" + name + '>';
        }
    };
    if (entry) {
        field("CodigoEstatus", entry->codigo_estatus.isEmpty()
                                   ? QStringLiteral("S - Comprobante obtenido satisfactoriamente.")
                                   : entry->codigo_estatus);
        field("EsCancelable", entry->es_cancelable);
        field("Estado", entry->estado);
        field("EstatusCancelacion", entry->estatus_cancelacion);
        field("ValidacionEFOS", entry->validacion_efos);
        rec.outcome = entry->estado;
    } else {
        // Not finding the CFDI is a normal answer, not a SOAP fault.
        field("CodigoEstatus", QStringLiteral("N - 602: Comprobante no encontrado."));
        field("EsCancelable", {});
        field("Estado", QStringLiteral("No Encontrado"));
        field("EstatusCancelacion", {});
        field("ValidacionEFOS", {});
        rec.outcome = QStringLiteral("No Encontrado");
    }
    // The values in `fields` were escaped by field(), so they go into the envelope unchanged.
    res.set_content(envelope({},
                             "<ConsultaResponse xmlns=\"http://tempuri.org/\"><ConsultaResult "
                             "xmlns:a=\"http://schemas.datacontract.org/2004/07/Sat.Cfdi.Negocio.ConsultaCfdi."
                             "Servicio\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">" +
                                 fields + "</ConsultaResult></ConsultaResponse>")
                        .toStdString(),
                    "text/xml; charset=utf-8");
}

}  // namespace satsim
