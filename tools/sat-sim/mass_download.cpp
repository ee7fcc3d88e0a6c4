// The mass-download services, for CFDI and retentions alike: Autenticacion issues tokens, SolicitaDescarga
// registers requests under the SAT's rules, VerificaSolicitudDescarga plays each request's scripted life and
// DescargaMasiva serves its packages within the budget of two downloads.
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>
#include <algorithm>

#include "sim_impl.h"
#include "soap.h"

namespace satsim {

namespace {

const QString ACCEPTED = QStringLiteral("Solicitud Aceptada");
const QString MSG_301_CANCELADOS = QStringLiteral(
    "XML Mal Formado:La solicitud de descarga no es válida. No se permite la descarga de xml que se encuentren "
    "cancelados.");

// Formats a time in UTC with milliseconds, such as 2024-05-01T12:00:00.000Z.
QString wsu(const QDateTime& t) { return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")); }

// The pattern fixes the shape and fromString then rejects impossible values such as 2024-02-30.
// Either failure gives an invalid QDateTime, which callers test with isValid.
QDateTime parse_sat_datetime(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}$"));
    if (!re.match(text).hasMatch()) return {};
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

}  // namespace

// Common gate of solicitud, verificacion and descarga. The tests run in a fixed order and the
// first failure decides the code: token, XML, signature, certificate dates, certificate kind,
// token owner, then requester. An empty result means the request may go on.
std::optional<Rejection> Simulator::Impl::check_signed(const httplib::Request& req, const QString& family,
                                                       const BodyCheck& check) {
    static const QRegularExpression header_re(QStringLiteral("^WRAP access_token=\"([^\"]+)\"$"));
    QRegularExpressionMatch m =
        header_re.match(QString::fromStdString(req.get_header_value("Authorization")).trimmed());
    // The token is sent as issued, percent-encoded "&wrap_subject="; the SAT also takes it decoded (and the
    // HTTP library decodes header values), so tokens are kept by their decoded form.
    auto token = m.hasMatch() ? tokens.find(QUrl::fromPercentEncoding(m.captured(1).toUtf8())) : tokens.end();
    // The end test must come first, as the others dereference the iterator. Expiry is exclusive: a
    // token used exactly at its expiry time is refused. A token issued for one family does not
    // work for the other.
    if (token == tokens.end() || token->second.family != family || now() >= token->second.expires) {
        return Rejection{QStringLiteral("300"), QStringLiteral("Usuario No Válido")};
    }
    if (!check.well_formed) return Rejection{QStringLiteral("301"), QStringLiteral("XML Mal Formado")};
    if (!check.signature_ok) return Rejection{QStringLiteral("302"), QStringLiteral("Sello Mal Formado")};
    if (!certificate_valid_at(check.certificate_der, now())) {
        return Rejection{QStringLiteral("304"), QStringLiteral("Certificado Revocado o Caduco")};
    }
    if (!certificate_is_fiel(check.certificate_der)) {
        return Rejection{QStringLiteral("305"), QStringLiteral("Certificado Inválido")};
    }
    // The body must be signed with the same certificate that obtained the token; the whole DER is
    // compared, so another certificate of the same holder is refused as well.
    if (token->second.certificate != check.certificate_der) {
        return Rejection{QStringLiteral("300"), QStringLiteral("Usuario No Válido")};
    }
    // A missing RfcSolicitante is refused like a wrong one. The attribute is upper-cased first, so
    // its letter case does not matter.
    auto solicitante = check.attributes.find(QStringLiteral("RfcSolicitante"));
    if (solicitante == check.attributes.end() ||
        solicitante->second.toUpper() != certificate_rfc(check.certificate_der)) {
        return Rejection{QStringLiteral("303"), QStringLiteral("Sello No Corresponde con RfcSolicitante")};
    }
    return std::nullopt;
}

// Checks the signed message and issues a token tied to the family and the certificate. The time is
// taken once, so the check, the stored expiry and the Expires element all rest on the same
// instant.
void Simulator::Impl::autenticacion(const QByteArray& body, const QString& family, httplib::Response& res,
                                    Received& rec) {
    const QDateTime t = now();
    AuthCheck check = verify_auth_message(body, t);
    if (!check.ok) {
        // The detailed reason goes only into the record; the client gets the generic fault text.
        rec.outcome = QStringLiteral("fault:InvalidSecurity (") + check.reason + QLatin1Char(')');
        res.status = 500;
        res.set_content(fault_envelope(NS_WSSE, "a:InvalidSecurity",
                                       QStringLiteral("An error occurred when verifying security for the message."))
                            .toStdString(),
                        "text/xml; charset=utf-8");
        return;
    }
    // The random part is the 16 bytes of a new UUID, 22 characters in unpadded base64url. The tail
    // is the first 8 certificate bytes as 16 hex digits.
    const QString token =
        QStringLiteral("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.") +
        QString::fromLatin1(
            QUuid::createUuid().toRfc4122().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)) +
        QStringLiteral("%26wrap_subject%3d") + QString::fromLatin1(check.certificate_der.left(8).toHex());
    // The key is the decoded form, holding "&wrap_subject=", while the reply carries the encoded
    // one; check_signed decodes what it receives before the lookup. The 300 seconds must agree
    // with the Expires value sent below.
    tokens[QUrl::fromPercentEncoding(token.toUtf8())] = Token{family, check.certificate_der, t.addSecs(300)};
    rec.outcome = QStringLiteral("token");
    const QByteArray header = QByteArray("<o:Security s:mustUnderstand=\"1\" xmlns:o=\"") + NS_WSSE +
                              "\"><u:Timestamp u:Id=\"_0\"><u:Created>" + esc(wsu(t)) + "</u:Created><u:Expires>" +
                              esc(wsu(t.addSecs(300))) + "</u:Expires></u:Timestamp></o:Security>";
    res.set_content(envelope(header, QByteArray("<AutenticaResponse xmlns=\"") + NS_AUTH + "\"><AutenticaResult>" +
                                         esc(token) + "</AutenticaResult></AutenticaResponse>")
                        .toStdString(),
                    "text/xml; charset=utf-8");
}

// Judges the content of a request that check_signed has already passed, and returns the first rule
// broken. signer is the RFC taken from the certificate.
std::optional<Rejection> Simulator::Impl::request_rules(const BodyCheck& c, const QString& signer) {
    // A missing attribute reads as an empty string, so the rules below treat absent and empty
    // alike.
    auto attr = [&c](const char* name) {
        auto it = c.attributes.find(QString::fromLatin1(name));
        return it == c.attributes.end() ? QString() : it->second;
    };
    auto malformed = [](const QString& detail) {
        return Rejection{QStringLiteral("301"), QStringLiteral("XML Mal Formado:") + detail};
    };
    if (c.unexpected_children > 0) return malformed(QStringLiteral("Elementos no reconocidos en la solicitud."));
    // Requests by folio are settled entirely in this branch, so they need no dates, and sending
    // any attribute beyond the two allowed is itself an error.
    if (c.operation == QLatin1String("SolicitaDescargaFolio")) {
        for (const auto& [name, value] : c.attributes) {
            if (name != QLatin1String("Folio") && name != QLatin1String("RfcSolicitante")) {
                return malformed(QStringLiteral("La solicitud por folio solo admite Folio y RfcSolicitante."));
            }
        }
        static const QRegularExpression uuid_re(
            QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
        // A missing Folio reads as empty and fails the pattern too.
        if (!uuid_re.match(attr("Folio")).hasMatch() || !c.rfc_receptores.isEmpty()) {
            return malformed(QStringLiteral("El folio no es válido."));
        }
        return std::nullopt;
    }
    const QDateTime start = parse_sat_datetime(attr("FechaInicial"));
    const QDateTime end = parse_sat_datetime(attr("FechaFinal"));
    if (!start.isValid() || !end.isValid()) return malformed(QStringLiteral("Fechas no válidas."));
    // Equal dates are refused as well; the range must span at least one second.
    if (start >= end) return malformed(QStringLiteral("La fecha inicial debe ser menor a la fecha final."));
    // Only the calendar date counts. If today is 2025-03-10 in UTC, a start of 2019-03-10T00:00:00
    // is accepted and 2019-03-09T23:59:59 is refused.
    const QDate oldest = now().toUTC().date().addYears(-6);
    if (start.date() < oldest) return malformed(QStringLiteral("La fecha inicial excede el periodo permitido."));
    const QString tipo = attr("TipoSolicitud");
    if (tipo != QLatin1String("CFDI") && tipo != QLatin1String("Metadata")) {
        return malformed(QStringLiteral("TipoSolicitud no válido."));
    }
    const QString estado = attr("EstadoComprobante");
    // The empty entry in the list is what makes the attribute optional.
    if (!QStringList{QString(), QStringLiteral("Todos"), QStringLiteral("Vigente"), QStringLiteral("Cancelado")}
             .contains(estado)) {
        return malformed(QStringLiteral("EstadoComprobante no válido."));
    }
    const QString tipo_comprobante = attr("TipoComprobante");
    if (!tipo_comprobante.isEmpty() && !QStringLiteral("IETNP").contains(tipo_comprobante)) {
        return malformed(QStringLiteral("TipoComprobante no válido."));
    }
    if (c.operation == QLatin1String("SolicitaDescargaEmitidos")) {
        // Someone asking for issued documents must be their issuer; the branch below asks the same
        // of the receiver. A mismatch gives 303, not 301.
        if (attr("RfcEmisor").toUpper() != signer) {
            return Rejection{QStringLiteral("303"), QStringLiteral("Sello No Corresponde con RfcEmisor")};
        }
        if (c.rfc_receptores.size() > 5) return malformed(QStringLiteral("Se permiten hasta 5 RfcReceptor."));
    } else {
        if (attr("RfcReceptor").toUpper() != signer) {
            return Rejection{QStringLiteral("303"), QStringLiteral("Sello No Corresponde con RfcReceptor")};
        }
        if (!c.rfc_receptores.isEmpty()) return malformed(QStringLiteral("RfcReceptores no aplica a recibidos."));
        const QString effective = estado.isEmpty() ? QStringLiteral("Vigente") : estado;
        if (tipo == QLatin1String("CFDI") && effective != QLatin1String("Vigente")) {
            return Rejection{QStringLiteral("301"), MSG_301_CANCELADOS};
        }
    }
    return std::nullopt;
}

// Registers a download request. Signature, rules, simulated fault and duplicates are examined in
// that order, and nothing is stored until all have passed, so a refused request uses up neither a
// scripted life nor a place in the duplicate count.
void Simulator::Impl::solicitud(const httplib::Request& req, const QByteArray& body, const QString& family,
                                const std::optional<Fault>& fault, httplib::Response& res, Received& rec) {
    const BodyCheck check = verify_signed_request(body);
    const QString op = check.operation;
    // Fills both the record and the reply. The element names derive from the operation, for
    // example SolicitaDescargaFolioResponse around SolicitaDescargaFolioResult. IdSolicitud
    // appears only when an id is passed, which the 5000 answer alone does.
    auto answer = [&](const QString& code, const QString& message, const QString& id) {
        rec.outcome = code;
        QByteArray attrs;
        if (!id.isEmpty()) attrs += " IdSolicitud=\"" + esc(id) + '"';
        auto rfc = check.attributes.find(QStringLiteral("RfcSolicitante"));
        if (rfc != check.attributes.end()) attrs += " RfcSolicitante=\"" + esc(rfc->second) + '"';
        attrs += " CodEstatus=\"" + esc(code) + "\" Mensaje=\"" + esc(message) + '"';
        res.set_content(envelope({}, "<" + op.toUtf8() + "Response xmlns=\"" + NS_DES + "\"><" + op.toUtf8() +
                                         "Result" + attrs + "/></" + op.toUtf8() + "Response>")
                            .toStdString(),
                        "text/xml; charset=utf-8");
    };
    if (auto r = check_signed(req, family, check)) return answer(r->code, r->message, {});
    const QString signer = certificate_rfc(check.certificate_der);
    if (auto r = request_rules(check, signer)) return answer(r->code, r->message, {});
    // Comes after the real checks, so a badly signed or invalid request still gets its own code
    // instead of the simulated one.
    if (fault && fault->kind == QLatin1String("code"))
        return answer(fault->code, QStringLiteral("Código simulado"), {});

    // The key joins family, operation, each attribute and the receiver list as sent. Any
    // difference in the text, such as a final time one second later, makes it a different request.
    QString key = family + QLatin1Char('|') + op;
    for (const auto& [name, value] : check.attributes) key += QLatin1Char('|') + name + QLatin1Char('=') + value;
    key += QLatin1Char('|') + check.rfc_receptores.join(QLatin1Char(','));
    int same = 0;
    for (const auto& [id, r] : requests) {
        if (r.key != key) continue;
        // last_state is what verificacion last reported, so a request stops blocking its repeats
        // only once a poll has shown another state.
        if (r.last_state == 1 || r.last_state == 2) {
            return answer(QStringLiteral("5005"), QStringLiteral("Ya se tiene una solicitud registrada"), {});
        }
        ++same;
    }
    // Two earlier identical requests exhaust the allowance. With both past states 1 and 2, the
    // third attempt gets 5002.
    if (same >= 2)
        return answer(QStringLiteral("5002"), QStringLiteral("Se han agotado las solicitudes de por vida"), {});

    SimRequest r;
    r.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    r.family = family;
    r.operation = op;
    r.rfc_solicitante = signer;
    r.key = key;
    r.attributes = check.attributes;
    r.receptores = check.rfc_receptores;
    // Queued lives are handed out in order, one per accepted request; once the queue is empty the
    // default life applies.
    if (!lives.empty()) {
        r.life = lives.front();
        lives.pop_front();
    } else {
        r.life = life;
    }
    // Copied out because r is moved from on the next line, and the answer still needs the id.
    const QString id = r.id;
    requests[id] = std::move(r);
    answer(QStringLiteral("5000"), ACCEPTED, id);
}

// Selects the loaded documents that a request covers, in the order of docs. The result points into
// docs, so it must not be kept across a change to that vector.
std::vector<const Document*> Simulator::Impl::matching(const SimRequest& r) const {
    auto attr = [&r](const char* name) {
        auto it = r.attributes.find(QString::fromLatin1(name));
        return it == r.attributes.end() ? QString() : it->second;
    };
    std::vector<const Document*> out;
    const bool retention = r.family == QLatin1String("retenciones");
    for (const Document& d : docs) {
        if (d.retention != retention) continue;
        // A folio request is matched by family and UUID alone; the continue skips the date, RFC,
        // state and type filters.
        if (r.operation == QLatin1String("SolicitaDescargaFolio")) {
            if (d.uuid == attr("Folio").toUpper()) out.push_back(&d);
            continue;
        }
        // Timestamps in this fixed-width form sort as text in time order, so no parsing is needed.
        // Both ends are inclusive: a document dated 2024-01-31T23:59:59 matches a FechaFinal of
        // the same value.
        const QString fecha = d.fecha.left(19);
        if (fecha < attr("FechaInicial") || fecha > attr("FechaFinal")) continue;
        if (r.operation == QLatin1String("SolicitaDescargaEmitidos")) {
            if (d.rfc_emisor != attr("RfcEmisor").toUpper()) continue;
            // An empty list means any receiver.
            if (!r.receptores.isEmpty() && !r.receptores.contains(d.rfc_receptor, Qt::CaseInsensitive)) continue;
        } else {
            if (d.rfc_receptor != attr("RfcReceptor").toUpper()) continue;
            // For received documents the issuer is an optional extra filter.
            if (!attr("RfcEmisor").isEmpty() && d.rfc_emisor != attr("RfcEmisor").toUpper()) continue;
        }
        const QString wanted =
            attr("EstadoComprobante").isEmpty() ? QStringLiteral("Vigente") : attr("EstadoComprobante");
        const QString estado = estado_of(d.uuid);
        if (wanted == QLatin1String("Vigente") && estado != QLatin1String("Vigente")) continue;
        if (wanted == QLatin1String("Cancelado") && estado != QLatin1String("Cancelado")) continue;
        // Retention documents have an empty tipo, so asking for a type excludes them.
        if (!attr("TipoComprobante").isEmpty() && d.tipo != attr("TipoComprobante")) continue;
        out.push_back(&d);
    }
    return out;
}

// Turns a request into its packages when verificacion first reaches state 3. Results are left in
// r: the count, the package ids and, when the request cannot be served, a forced state and code
// that replace the scripted ones.
void Simulator::Impl::build_packages(SimRequest& r) {
    // Set before anything else so that the early returns also count as built and the work is not
    // repeated on the next poll.
    r.built = true;
    // A folio request has no TipoSolicitud, so it counts as XML. The lookup then adds an empty
    // entry to r.attributes; the duplicate key was computed earlier and is unaffected.
    const bool metadata = r.attributes[QStringLiteral("TipoSolicitud")] == QLatin1String("Metadata");
    std::vector<const Document*> docs_of = matching(r);
    const int cap = metadata ? max_metadata : max_cfdi;
    // A cap of zero or less means no limit, and a count equal to the cap is still served. With a
    // cap of 2 and 3 matches, the request ends in state 5 with code 5003 and a count of 3.
    if (cap > 0 && static_cast<int>(docs_of.size()) > cap) {
        r.numero = static_cast<int>(docs_of.size());
        r.forced_state = 5;
        r.forced_codigo = QStringLiteral("5003");
        return;
    }
    // Withheld documents are dropped from XML packages but still appear in metadata, and the count
    // below leaves them out. They were included when the cap was tested.
    if (!metadata && !withheld.isEmpty()) {
        std::erase_if(docs_of, [this](const Document* d) { return withheld.contains(d->uuid); });
    }
    r.numero = static_cast<int>(docs_of.size());
    int count = r.life.packages;
    if (count < 0) {
        // The SAT sometimes finishes a request and lists no package.
        r.numero = 0;
        return;
    }
    // Zero in the script means the number follows from the documents, rounded up: 5 documents at 2
    // per package give (5 + 2 - 1) / 2 = 3.
    if (count <= 0) {
        if (docs_of.empty()) {
            r.forced_state = 5;
            r.forced_codigo = QStringLiteral("5004");
            return;
        }
        // The lower bound of 1 prevents a division by zero.
        const int per = std::max(1, options.documents_per_package);
        count = (r.numero + per - 1) / per;
    }
    // Rounded up so that the packages together hold all documents: 5 documents in 3 packages give
    // a chunk of (5 + 3 - 1) / 3 = 2, so the parts hold 2, 2 and 1. Without documents the value is
    // merely a harmless non-zero size.
    const std::size_t chunk =
        docs_of.empty() ? 1 : (docs_of.size() + static_cast<std::size_t>(count) - 1) / static_cast<std::size_t>(count);
    for (int i = 0; i < count; ++i) {
        // Package ids are the request id plus a two-digit number starting at 01, so the first ends
        // in "_01".
        const QString id = r.id + QStringLiteral("_%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        std::vector<const Document*> part;
        for (std::size_t k = static_cast<std::size_t>(i) * chunk;
             k < docs_of.size() && k < (static_cast<std::size_t>(i) + 1) * chunk; ++k) {
            part.push_back(docs_of[k]);
        }
        std::vector<ZipEntry> entries;
        if (metadata) {
            // The status is read while the package is built; a later change to it does not alter
            // the stored ZIP.
            entries.push_back({id + QStringLiteral(".txt"), metadata_text(part, [this](const QString& uuid) {
                                   return estado_of(uuid) == QLatin1String("Cancelado") ? QStringLiteral("0")
                                                                                        : QStringLiteral("1");
                               })});
        } else {
            for (const Document* d : part) entries.push_back({d->uuid + QStringLiteral(".xml"), d->bytes});
        }
        // Stored under the upper-case id because descarga upper-cases what it looks up. The zero
        // starts the download count, and family and owner are kept for the access check there.
        packages[id.toUpper()] = Package{make_zip(entries), 0, r.family, r.rfc_solicitante};
        r.packages << id;
    }
}

// Each accepted poll moves the request one step along its scripted states. Polls refused by the
// signature check, a simulated code or an unknown id leave the script where it was.
void Simulator::Impl::verificacion(const httplib::Request& req, const QByteArray& body, const QString& family,
                                   const std::optional<Fault>& fault, httplib::Response& res, Received& rec) {
    const BodyCheck check = verify_signed_request(body);
    // Without a request the state, code and count attributes are left out altogether. The count
    // reads 0 until the packages are built, and package ids are listed only in state 3.
    auto answer = [&](const QString& code, const QString& message, const SimRequest* r, int state,
                      const QString& codigo) {
        rec.outcome = code;
        QByteArray attrs = " CodEstatus=\"" + esc(code) + '"';
        QByteArray children;
        if (r) {
            attrs += " EstadoSolicitud=\"" + QByteArray::number(state) + "\" CodigoEstadoSolicitud=\"" + esc(codigo) +
                     "\" NumeroCFDIs=\"" + QByteArray::number(r->built ? r->numero : 0) + '"';
            if (state == 3) {
                for (const QString& p : r->packages) children += "<IdsPaquetes>" + esc(p) + "</IdsPaquetes>";
            }
        }
        attrs += " Mensaje=\"" + esc(message) + '"';
        res.set_content(envelope({}, QByteArray("<VerificaSolicitudDescargaResponse xmlns=\"") + NS_DES +
                                         "\"><VerificaSolicitudDescargaResult" + attrs + '>' + children +
                                         "</VerificaSolicitudDescargaResult></VerificaSolicitudDescargaResponse>")
                            .toStdString(),
                        "text/xml; charset=utf-8");
    };
    if (auto r = check_signed(req, family, check)) return answer(r->code, r->message, nullptr, 0, {});
    if (fault && fault->kind == QLatin1String("code")) {
        return answer(fault->code, QStringLiteral("Código simulado"), nullptr, 0, {});
    }
    // A missing IdSolicitud is looked up as an empty string; stored ids are upper case, hence the
    // conversion.
    auto it = requests.find(check.attributes.count(QStringLiteral("IdSolicitud"))
                                ? check.attributes.at(QStringLiteral("IdSolicitud")).toUpper()
                                : QString());
    // A request of another family or another requester gets the same answer as an id that does not
    // exist.
    if (it == requests.end() || it->second.family != family ||
        it->second.rfc_solicitante != certificate_rfc(check.certificate_der)) {
        return answer(QStringLiteral("5004"), QStringLiteral("No se encontró la solicitud"), nullptr, 0, {});
    }
    SimRequest& r = it->second;
    const std::vector<int>& states = r.life.states;
    // The poll number picks the state and the last one repeats: states 1, 2, 3 answer 1, 2, 3, 3
    // and so on. The list must hold at least one state, since at() throws on an empty one.
    int state = states.at(std::min<std::size_t>(static_cast<std::size_t>(r.verifications), states.size() - 1));
    ++r.verifications;
    QString codigo = r.life.codigo;
    if (state == 3 && !r.built) build_packages(r);
    // A forced state stays with the request, so once set it overrides the script on later polls
    // too.
    if (r.forced_state) {
        state = *r.forced_state;
        codigo = r.forced_codigo;
    }
    if (codigo.isEmpty()) codigo = state == 5 ? QStringLiteral("5004") : QStringLiteral("5000");
    // Saved after the override, because solicitud uses it to decide whether an identical request
    // is still open; one forced into state 5 no longer blocks.
    r.last_state = state;
    answer(QStringLiteral("5000"), ACCEPTED, &r, state, codigo);
}

// Serves a stored package to its owner. The order of the steps decides what consumes the budget:
// only replies that reach the increment count as downloads.
void Simulator::Impl::descarga(const httplib::Request& req, const QByteArray& body, const QString& family,
                               const std::optional<Fault>& fault, httplib::Response& res, Received& rec) {
    const BodyCheck check = verify_signed_request(body);
    // The status travels in the SOAP header and the ZIP in the body as base64; refusals pass no
    // bytes, which leaves Paquete empty.
    auto answer = [&](const QString& code, const QString& message, const QByteArray& zip) {
        rec.outcome = code;
        const QByteArray header = QByteArray("<h:respuesta CodEstatus=\"") + esc(code) + "\" Mensaje=\"" +
                                  esc(message) + "\" xmlns:h=\"" + NS_DES + "\" xmlns=\"" + NS_DES + "\"/>";
        res.set_content(
            envelope(header, QByteArray("<RespuestaDescargaMasivaTercerosSalida xmlns=\"") + NS_DES + "\"><Paquete>" +
                                 zip.toBase64() + "</Paquete></RespuestaDescargaMasivaTercerosSalida>")
                .toStdString(),
            "text/xml; charset=utf-8");
    };
    if (auto r = check_signed(req, family, check)) return answer(r->code, r->message, {});
    if (fault && fault->kind == QLatin1String("code"))
        return answer(fault->code, QStringLiteral("Código simulado"), {});
    auto it = packages.find(check.attributes.count(QStringLiteral("IdPaquete"))
                                ? check.attributes.at(QStringLiteral("IdPaquete")).toUpper()
                                : QString());
    // Somebody else's package is answered exactly like an unknown id.
    if (it == packages.end() || it->second.family != family ||
        it->second.owner != certificate_rfc(check.certificate_der)) {
        return answer(QStringLiteral("5004"), QStringLiteral("No se encontró la información del paquete"), {});
    }
    // Answered before the count is touched, so a simulated empty package costs no download and is
    // returned even when the budget is spent.
    if (fault && fault->kind == QLatin1String("empty_package")) return answer(QStringLiteral("5000"), ACCEPTED, {});
    // Downloads one and two find counts of 0 and 1 and succeed; the third finds 2 and gets 5008.
    if (it->second.downloads >= 2)
        return answer(QStringLiteral("5008"), QStringLiteral("Máximo de descargas permitidas"), {});
    ++it->second.downloads;
    // A crafted package replaces the real one for a single download, whichever valid package is
    // asked for next, and that download still counts. The bytes are copied out before reset
    // destroys them.
    if (crafted_package) {
        const QByteArray zip = *crafted_package;
        crafted_package.reset();
        return answer(QStringLiteral("5000"), ACCEPTED, zip);
    }
    answer(QStringLiteral("5000"), ACCEPTED, it->second.zip);
}

}  // namespace satsim
