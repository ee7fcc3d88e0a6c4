#include "sat_sim.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "documents.h"
#include "tls_identity.h"
#include "xml_signature.h"

namespace satsim {

namespace {

constexpr char NS_SOAP[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char NS_AUTH[] = "http://DescargaMasivaTerceros.gob.mx";
constexpr char NS_DES[] = "http://DescargaMasivaTerceros.sat.gob.mx";
constexpr char NS_WSSE[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr char NS_WSU[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

const QString ACCEPTED = QStringLiteral("Solicitud Aceptada");
const QString MSG_301_CANCELADOS = QStringLiteral(
    "XML Mal Formado:La solicitud de descarga no es válida. No se permite la descarga de xml que se encuentren "
    "cancelados.");

QByteArray esc(const QString& s) {
    QByteArray out;
    for (char c : s.toUtf8()) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

QByteArray envelope(const QByteArray& header, const QByteArray& body) {
    return QByteArray("<s:Envelope xmlns:s=\"") + NS_SOAP + "\" xmlns:u=\"" + NS_WSU + "\"><s:Header>" + header +
           "</s:Header><s:Body xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">" +
           body + "</s:Body></s:Envelope>";
}

QByteArray fault_envelope(const QByteArray& code_ns, const QByteArray& code, const QString& text) {
    return QByteArray("<s:Envelope xmlns:s=\"") + NS_SOAP + "\"><s:Body><s:Fault><faultcode xmlns:a=\"" + code_ns +
           "\">" + code + "</faultcode><faultstring xml:lang=\"en-US\">" + esc(text) +
           "</faultstring></s:Fault></s:Body></s:Envelope>";
}

QString wsu(const QDateTime& t) { return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")); }

QString action_of(const httplib::Request& req) {
    QString a = QString::fromStdString(req.get_header_value("SOAPAction")).trimmed();
    if (a.size() >= 2 && a.startsWith(QLatin1Char('"')) && a.endsWith(QLatin1Char('"'))) a = a.mid(1, a.size() - 2);
    return a;
}

QString expected_action(const QString& operation) {
    if (operation == QLatin1String("Autentica")) return QStringLiteral("http://DescargaMasivaTerceros.gob.mx/IAutenticacion/Autentica");
    if (operation.startsWith(QLatin1String("SolicitaDescarga"))) {
        return QStringLiteral("http://DescargaMasivaTerceros.sat.gob.mx/ISolicitaDescargaService/") + operation;
    }
    if (operation == QLatin1String("VerificaSolicitudDescarga")) {
        return QStringLiteral(
            "http://DescargaMasivaTerceros.sat.gob.mx/IVerificaSolicitudDescargaService/VerificaSolicitudDescarga");
    }
    if (operation == QLatin1String("PeticionDescargaMasivaTercerosEntrada")) {
        return QStringLiteral("http://DescargaMasivaTerceros.sat.gob.mx/IDescargaMasivaTercerosService/Descargar");
    }
    if (operation == QLatin1String("Consulta")) return QStringLiteral("http://tempuri.org/IConsultaCFDIService/Consulta");
    return {};
}

// The operation name faults are aimed at.
QString fault_operation(const QString& endpoint, const QString& operation) {
    if (endpoint == QLatin1String("solicitud")) {
        if (operation == QLatin1String("SolicitaDescargaEmitidos")) return QStringLiteral("solicitud_emitidos");
        if (operation == QLatin1String("SolicitaDescargaRecibidos")) return QStringLiteral("solicitud_recibidos");
        if (operation == QLatin1String("SolicitaDescargaFolio")) return QStringLiteral("solicitud_folio");
    }
    return endpoint;
}

bool fault_matches(const Fault& f, const QString& op, const QString& family) {
    if (!f.family.isEmpty() && f.family != family) return false;
    return f.operation == op || (f.operation == QLatin1String("solicitud") && op.startsWith(QLatin1String("solicitud")));
}

QDateTime parse_sat_datetime(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}$"));
    if (!re.match(text).hasMatch()) return {};
    return QDateTime::fromString(text, QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

// Drops the TCP connection under the request without an answer.
void reset_connection(const httplib::Request& req) {
    if (!req.ssl) return;
    int fd = SSL_get_fd(req.ssl);
    if (fd < 0) return;
    struct linger lg {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    shutdown(fd, SHUT_RDWR);
}

struct Token {
    QString family;
    QByteArray certificate;
    QDateTime expires;
};

struct SimRequest {
    QString id;
    QString family;
    QString operation;
    QString rfc_solicitante;
    QString key;
    std::map<QString, QString> attributes;
    QStringList receptores;
    Life life;
    int verifications = 0;
    int last_state = 1;
    bool built = false;
    std::optional<int> forced_state;
    QString forced_codigo;
    QStringList packages;
    int numero = 0;
};

struct Package {
    QByteArray zip;
    int downloads = 0;
    QString family;
    QString owner;
};

struct Rejection {
    QString code;
    QString message;
};

Life life_from_json(const nlohmann::json& j) {
    Life life;
    if (j.contains("states")) {
        life.states.clear();
        for (const auto& s : j.at("states")) life.states.push_back(s.is_string() ? std::stoi(s.get<std::string>()) : s.get<int>());
        if (life.states.empty()) life.states = {3};
    }
    if (j.contains("packages")) life.packages = j.at("packages").get<int>();
    if (j.contains("codigo")) life.codigo = QString::fromStdString(j.at("codigo").get<std::string>());
    return life;
}

QString jtext(const nlohmann::json& j, const char* key) {
    if (!j.contains(key)) return {};
    const auto& v = j.at(key);
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

}  // namespace

struct Simulator::Impl {
    Options options;
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;

    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    TlsIdentity tls;
    QString ca_path;
    std::unique_ptr<QTemporaryDir> own_dir;

    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    Life life;
    std::deque<Life> lives;
    std::vector<Fault> faults;
    std::optional<QByteArray> crafted_package;
    std::map<QString, StatusEntry> status;
    std::vector<Document> docs;
    std::map<QString, Token> tokens;
    std::map<QString, SimRequest> requests;  // by upper-case id
    std::map<QString, Package> packages;     // by upper-case id
    std::vector<Received> log;

    // ---- faults ----
    std::optional<Fault> take_fault(const QString& op, const QString& family) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!fault_matches(*it, op, family)) continue;
            Fault f = *it;
            if (it->times > 0 && --it->times == 0) faults.erase(it);
            return f;
        }
        return std::nullopt;
    }

    void wait_ms(std::unique_lock<std::mutex>& lock, int ms) {
        wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }

    QString estado_of(const QString& uuid) const {
        auto it = status.find(uuid.toUpper());
        return it == status.end() ? QStringLiteral("Vigente") : it->second.estado;
    }

    // ---- common checks of the signed calls ----
    std::optional<Rejection> check_signed(const httplib::Request& req, const QString& family, const BodyCheck& check) {
        static const QRegularExpression header_re(QStringLiteral("^WRAP access_token=\"([^\"]+)\"$"));
        QRegularExpressionMatch m = header_re.match(QString::fromStdString(req.get_header_value("Authorization")).trimmed());
        // The token is sent as issued, percent-encoded "&wrap_subject="; the SAT also takes it decoded (and the
        // HTTP library decodes header values), so tokens are kept by their decoded form.
        auto token = m.hasMatch() ? tokens.find(QUrl::fromPercentEncoding(m.captured(1).toUtf8())) : tokens.end();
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
        if (token->second.certificate != check.certificate_der) {
            return Rejection{QStringLiteral("300"), QStringLiteral("Usuario No Válido")};
        }
        auto solicitante = check.attributes.find(QStringLiteral("RfcSolicitante"));
        if (solicitante == check.attributes.end() || solicitante->second.toUpper() != certificate_rfc(check.certificate_der)) {
            return Rejection{QStringLiteral("303"), QStringLiteral("Sello No Corresponde con RfcSolicitante")};
        }
        return std::nullopt;
    }

    // ---- Autenticacion ----
    void autenticacion(const QByteArray& body, const QString& family, httplib::Response& res, Received& rec) {
        const QDateTime t = now();
        AuthCheck check = verify_auth_message(body, t);
        if (!check.ok) {
            rec.outcome = QStringLiteral("fault:InvalidSecurity (") + check.reason + QLatin1Char(')');
            res.status = 500;
            res.set_content(fault_envelope(NS_WSSE, "a:InvalidSecurity",
                                           QStringLiteral("An error occurred when verifying security for the message."))
                                .toStdString(),
                            "text/xml; charset=utf-8");
            return;
        }
        const QString token = QStringLiteral("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.") +
                              QString::fromLatin1(QUuid::createUuid().toRfc4122().toBase64(QByteArray::Base64UrlEncoding |
                                                                                            QByteArray::OmitTrailingEquals)) +
                              QStringLiteral("%26wrap_subject%3d") + QString::fromLatin1(check.certificate_der.left(8).toHex());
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

    // ---- Solicitud ----
    std::optional<Rejection> request_rules(const BodyCheck& c, const QString& signer) {
        auto attr = [&c](const char* name) {
            auto it = c.attributes.find(QString::fromLatin1(name));
            return it == c.attributes.end() ? QString() : it->second;
        };
        auto malformed = [](const QString& detail) {
            return Rejection{QStringLiteral("301"), QStringLiteral("XML Mal Formado:") + detail};
        };
        if (c.unexpected_children > 0) return malformed(QStringLiteral("Elementos no reconocidos en la solicitud."));
        if (c.operation == QLatin1String("SolicitaDescargaFolio")) {
            for (const auto& [name, value] : c.attributes) {
                if (name != QLatin1String("Folio") && name != QLatin1String("RfcSolicitante")) {
                    return malformed(QStringLiteral("La solicitud por folio solo admite Folio y RfcSolicitante."));
                }
            }
            static const QRegularExpression uuid_re(QStringLiteral(
                "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
            if (!uuid_re.match(attr("Folio")).hasMatch() || !c.rfc_receptores.isEmpty()) {
                return malformed(QStringLiteral("El folio no es válido."));
            }
            return std::nullopt;
        }
        const QDateTime start = parse_sat_datetime(attr("FechaInicial"));
        const QDateTime end = parse_sat_datetime(attr("FechaFinal"));
        if (!start.isValid() || !end.isValid()) return malformed(QStringLiteral("Fechas no válidas."));
        if (start >= end) return malformed(QStringLiteral("La fecha inicial debe ser menor a la fecha final."));
        const QDate oldest = now().toUTC().date().addYears(-6);
        if (start.date() < oldest) return malformed(QStringLiteral("La fecha inicial excede el periodo permitido."));
        const QString tipo = attr("TipoSolicitud");
        if (tipo != QLatin1String("CFDI") && tipo != QLatin1String("Metadata")) {
            return malformed(QStringLiteral("TipoSolicitud no válido."));
        }
        const QString estado = attr("EstadoComprobante");
        if (!QStringList{QString(), QStringLiteral("Todos"), QStringLiteral("Vigente"), QStringLiteral("Cancelado")}
                 .contains(estado)) {
            return malformed(QStringLiteral("EstadoComprobante no válido."));
        }
        const QString tipo_comprobante = attr("TipoComprobante");
        if (!tipo_comprobante.isEmpty() && !QStringLiteral("IETNP").contains(tipo_comprobante)) {
            return malformed(QStringLiteral("TipoComprobante no válido."));
        }
        if (c.operation == QLatin1String("SolicitaDescargaEmitidos")) {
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

    void solicitud(const httplib::Request& req, const QByteArray& body, const QString& family,
                   const std::optional<Fault>& fault, httplib::Response& res, Received& rec) {
        const BodyCheck check = verify_signed_request(body);
        const QString op = check.operation;
        auto answer = [&](const QString& code, const QString& message, const QString& id) {
            rec.outcome = code;
            QByteArray attrs;
            if (!id.isEmpty()) attrs += " IdSolicitud=\"" + esc(id) + '"';
            auto rfc = check.attributes.find(QStringLiteral("RfcSolicitante"));
            if (rfc != check.attributes.end()) attrs += " RfcSolicitante=\"" + esc(rfc->second) + '"';
            attrs += " CodEstatus=\"" + esc(code) + "\" Mensaje=\"" + esc(message) + '"';
            res.set_content(envelope({}, "<" + op.toUtf8() + "Response xmlns=\"" + NS_DES + "\"><" + op.toUtf8() + "Result" +
                                             attrs + "/></" + op.toUtf8() + "Response>")
                                .toStdString(),
                            "text/xml; charset=utf-8");
        };
        if (auto r = check_signed(req, family, check)) return answer(r->code, r->message, {});
        const QString signer = certificate_rfc(check.certificate_der);
        if (auto r = request_rules(check, signer)) return answer(r->code, r->message, {});
        if (fault && fault->kind == QLatin1String("code")) return answer(fault->code, QStringLiteral("Código simulado"), {});

        QString key = family + QLatin1Char('|') + op;
        for (const auto& [name, value] : check.attributes) key += QLatin1Char('|') + name + QLatin1Char('=') + value;
        key += QLatin1Char('|') + check.rfc_receptores.join(QLatin1Char(','));
        int same = 0;
        for (const auto& [id, r] : requests) {
            if (r.key != key) continue;
            if (r.last_state == 1 || r.last_state == 2) {
                return answer(QStringLiteral("5005"), QStringLiteral("Ya se tiene una solicitud registrada"), {});
            }
            ++same;
        }
        if (same >= 2) return answer(QStringLiteral("5002"), QStringLiteral("Se han agotado las solicitudes de por vida"), {});

        SimRequest r;
        r.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        r.family = family;
        r.operation = op;
        r.rfc_solicitante = signer;
        r.key = key;
        r.attributes = check.attributes;
        r.receptores = check.rfc_receptores;
        if (!lives.empty()) {
            r.life = lives.front();
            lives.pop_front();
        } else {
            r.life = life;
        }
        const QString id = r.id;
        requests[id] = std::move(r);
        answer(QStringLiteral("5000"), ACCEPTED, id);
    }

    // ---- packages ----
    std::vector<const Document*> matching(const SimRequest& r) const {
        auto attr = [&r](const char* name) {
            auto it = r.attributes.find(QString::fromLatin1(name));
            return it == r.attributes.end() ? QString() : it->second;
        };
        std::vector<const Document*> out;
        const bool retention = r.family == QLatin1String("retenciones");
        for (const Document& d : docs) {
            if (d.retention != retention) continue;
            if (r.operation == QLatin1String("SolicitaDescargaFolio")) {
                if (d.uuid == attr("Folio").toUpper()) out.push_back(&d);
                continue;
            }
            const QString fecha = d.fecha.left(19);
            if (fecha < attr("FechaInicial") || fecha > attr("FechaFinal")) continue;
            if (r.operation == QLatin1String("SolicitaDescargaEmitidos")) {
                if (d.rfc_emisor != attr("RfcEmisor").toUpper()) continue;
                if (!r.receptores.isEmpty() && !r.receptores.contains(d.rfc_receptor, Qt::CaseInsensitive)) continue;
            } else {
                if (d.rfc_receptor != attr("RfcReceptor").toUpper()) continue;
                if (!attr("RfcEmisor").isEmpty() && d.rfc_emisor != attr("RfcEmisor").toUpper()) continue;
            }
            const QString wanted = attr("EstadoComprobante").isEmpty() ? QStringLiteral("Vigente") : attr("EstadoComprobante");
            const QString estado = estado_of(d.uuid);
            if (wanted == QLatin1String("Vigente") && estado != QLatin1String("Vigente")) continue;
            if (wanted == QLatin1String("Cancelado") && estado != QLatin1String("Cancelado")) continue;
            if (!attr("TipoComprobante").isEmpty() && d.tipo != attr("TipoComprobante")) continue;
            out.push_back(&d);
        }
        return out;
    }

    void build_packages(SimRequest& r) {
        r.built = true;
        const std::vector<const Document*> docs_of = matching(r);
        r.numero = static_cast<int>(docs_of.size());
        int count = r.life.packages;
        if (count < 0) {
            // The SAT sometimes finishes a request and lists no package.
            r.numero = 0;
            return;
        }
        if (count <= 0) {
            if (docs_of.empty()) {
                r.forced_state = 5;
                r.forced_codigo = QStringLiteral("5004");
                return;
            }
            const int per = std::max(1, options.documents_per_package);
            count = (r.numero + per - 1) / per;
        }
        const bool metadata = r.attributes[QStringLiteral("TipoSolicitud")] == QLatin1String("Metadata");
        const std::size_t chunk = docs_of.empty() ? 1 : (docs_of.size() + static_cast<std::size_t>(count) - 1) / static_cast<std::size_t>(count);
        for (int i = 0; i < count; ++i) {
            const QString id = r.id + QStringLiteral("_%1").arg(i + 1, 2, 10, QLatin1Char('0'));
            std::vector<const Document*> part;
            for (std::size_t k = static_cast<std::size_t>(i) * chunk; k < docs_of.size() && k < (static_cast<std::size_t>(i) + 1) * chunk; ++k) {
                part.push_back(docs_of[k]);
            }
            std::vector<ZipEntry> entries;
            if (metadata) {
                entries.push_back({id + QStringLiteral(".txt"), metadata_text(part, [this](const QString& uuid) {
                                       return estado_of(uuid) == QLatin1String("Cancelado") ? QStringLiteral("0")
                                                                                            : QStringLiteral("1");
                                   })});
            } else {
                for (const Document* d : part) entries.push_back({d->uuid + QStringLiteral(".xml"), d->bytes});
            }
            packages[id.toUpper()] = Package{make_zip(entries), 0, r.family, r.rfc_solicitante};
            r.packages << id;
        }
    }

    // ---- Verificacion ----
    void verificacion(const httplib::Request& req, const QByteArray& body, const QString& family,
                      const std::optional<Fault>& fault, httplib::Response& res, Received& rec) {
        const BodyCheck check = verify_signed_request(body);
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
        auto it = requests.find(check.attributes.count(QStringLiteral("IdSolicitud"))
                                    ? check.attributes.at(QStringLiteral("IdSolicitud")).toUpper()
                                    : QString());
        if (it == requests.end() || it->second.family != family ||
            it->second.rfc_solicitante != certificate_rfc(check.certificate_der)) {
            return answer(QStringLiteral("5004"), QStringLiteral("No se encontró la solicitud"), nullptr, 0, {});
        }
        SimRequest& r = it->second;
        const std::vector<int>& states = r.life.states;
        int state = states.at(std::min<std::size_t>(static_cast<std::size_t>(r.verifications), states.size() - 1));
        ++r.verifications;
        QString codigo = r.life.codigo;
        if (state == 3 && !r.built) build_packages(r);
        if (r.forced_state) {
            state = *r.forced_state;
            codigo = r.forced_codigo;
        }
        if (codigo.isEmpty()) codigo = state == 5 ? QStringLiteral("5004") : QStringLiteral("5000");
        r.last_state = state;
        answer(QStringLiteral("5000"), ACCEPTED, &r, state, codigo);
    }

    // ---- Descarga ----
    void descarga(const httplib::Request& req, const QByteArray& body, const QString& family,
                  const std::optional<Fault>& fault, httplib::Response& res, Received& rec) {
        const BodyCheck check = verify_signed_request(body);
        auto answer = [&](const QString& code, const QString& message, const QByteArray& zip) {
            rec.outcome = code;
            const QByteArray header = QByteArray("<h:respuesta CodEstatus=\"") + esc(code) + "\" Mensaje=\"" + esc(message) +
                                      "\" xmlns:h=\"" + NS_DES + "\" xmlns=\"" + NS_DES + "\"/>";
            res.set_content(envelope(header, QByteArray("<RespuestaDescargaMasivaTercerosSalida xmlns=\"") + NS_DES +
                                                 "\"><Paquete>" + zip.toBase64() +
                                                 "</Paquete></RespuestaDescargaMasivaTercerosSalida>")
                                .toStdString(),
                            "text/xml; charset=utf-8");
        };
        if (auto r = check_signed(req, family, check)) return answer(r->code, r->message, {});
        if (fault && fault->kind == QLatin1String("code")) return answer(fault->code, QStringLiteral("Código simulado"), {});
        auto it = packages.find(check.attributes.count(QStringLiteral("IdPaquete"))
                                    ? check.attributes.at(QStringLiteral("IdPaquete")).toUpper()
                                    : QString());
        if (it == packages.end() || it->second.family != family ||
            it->second.owner != certificate_rfc(check.certificate_der)) {
            return answer(QStringLiteral("5004"), QStringLiteral("No se encontró la información del paquete"), {});
        }
        if (fault && fault->kind == QLatin1String("empty_package")) return answer(QStringLiteral("5000"), ACCEPTED, {});
        if (it->second.downloads >= 2) return answer(QStringLiteral("5008"), QStringLiteral("Máximo de descargas permitidas"), {});
        ++it->second.downloads;
        if (crafted_package) {
            const QByteArray zip = *crafted_package;
            crafted_package.reset();
            return answer(QStringLiteral("5000"), ACCEPTED, zip);
        }
        answer(QStringLiteral("5000"), ACCEPTED, it->second.zip);
    }

    // ---- ConsultaCFDIService ----
    void consulta(const QByteArray& body, httplib::Response& res, Received& rec) {
        QString expression = first_text(body, QStringLiteral("expresionImpresa"));
        rec.expression = expression;
        QString uuid;
        const QUrlQuery query(expression.section(QLatin1Char('?'), 1));
        for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
            if (name.compare(QLatin1String("id"), Qt::CaseInsensitive) == 0) uuid = value.trimmed().toUpper();
        }
        std::optional<StatusEntry> entry;
        if (auto it = status.find(uuid); !uuid.isEmpty() && it != status.end()) {
            entry = it->second;
        } else if (!uuid.isEmpty()) {
            for (const Document& d : docs) {
                if (!d.retention && d.uuid == uuid) entry = StatusEntry{};
            }
        }
        QByteArray fields;
        auto field = [&fields](const char* name, const QString& value) {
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
            field("CodigoEstatus", QStringLiteral("N - 602: Comprobante no encontrado."));
            field("EsCancelable", {});
            field("Estado", QStringLiteral("No Encontrado"));
            field("EstatusCancelacion", {});
            field("ValidacionEFOS", {});
            rec.outcome = QStringLiteral("No Encontrado");
        }
        res.set_content(envelope({}, "<ConsultaResponse xmlns=\"http://tempuri.org/\"><ConsultaResult "
                                     "xmlns:a=\"http://schemas.datacontract.org/2004/07/Sat.Cfdi.Negocio.ConsultaCfdi."
                                     "Servicio\" xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">" +
                                         fields + "</ConsultaResult></ConsultaResponse>")
                            .toStdString(),
                        "text/xml; charset=utf-8");
    }

    // ---- dispatch ----
    void handle(const httplib::Request& req, httplib::Response& res, const QString& family, const QString& endpoint) {
        std::unique_lock lock(mutex);
        const QByteArray body = QByteArray::fromStdString(req.body);
        Received rec;
        rec.family = endpoint == QLatin1String("consulta") ? QStringLiteral("consulta") : family;
        rec.operation = body_operation(body);
        rec.soap_action = QByteArray::fromStdString(req.get_header_value("SOAPAction"));
        rec.authorization = QByteArray::fromStdString(req.get_header_value("Authorization"));
        rec.body = body;
        const std::size_t index = log.size();
        log.push_back(rec);
        auto finish = [&](const QString& outcome) { log[index].outcome = outcome; };

        std::optional<Fault> fault = take_fault(fault_operation(endpoint, rec.operation), family);
        if (fault) {
            const QString& kind = fault->kind;
            if (kind == QLatin1String("delay")) {
                wait_ms(lock, fault->delay_ms);
                if (stopping) return;
            } else if (kind == QLatin1String("reset")) {
                finish(QStringLiteral("reset"));
                reset_connection(req);
                return;
            } else if (kind == QLatin1String("http500")) {
                finish(QStringLiteral("http500"));
                res.status = 500;
                res.set_content("<html><body><h1>500 Internal Server Error</h1></body></html>", "text/html");
                return;
            } else if (kind == QLatin1String("malformed_xml")) {
                finish(QStringLiteral("malformed_xml"));
                res.set_content(std::string("<s:Envelope xmlns:s=\"") + NS_SOAP + "\"><s:Body><Respuesta CodEstatus=\"50",
                                "text/xml; charset=utf-8");
                return;
            } else if (kind == QLatin1String("soap_fault")) {
                finish(QStringLiteral("soap_fault"));
                res.status = 500;
                res.set_content(fault_envelope("http://schemas.microsoft.com/net/2005/12/windowscommunicationfoundation/dispatcher",
                                               "a:InternalServiceFault",
                                               QStringLiteral("The server was unable to process the request due to an "
                                                              "internal error."))
                                    .toStdString(),
                                "text/xml; charset=utf-8");
                return;
            }
        }

        if (expected_action(rec.operation).isEmpty() || action_of(req) != expected_action(rec.operation)) {
            finish(QStringLiteral("fault:ActionNotSupported"));
            res.status = 500;
            res.set_content(fault_envelope("http://schemas.microsoft.com/ws/2005/05/addressing/none", "a:ActionNotSupported",
                                           QStringLiteral("The message with Action '%1' cannot be processed at the "
                                                          "receiver, due to a ContractFilter mismatch at the "
                                                          "EndpointDispatcher.")
                                               .arg(action_of(req)))
                                .toStdString(),
                            "text/xml; charset=utf-8");
            return;
        }
        Received& current = log[index];
        dispatch(req, res, family, endpoint, body, rec.operation, fault, current);
        if (fault && (fault->kind == QLatin1String("cut") || fault->kind == QLatin1String("stall"))) {
            current.outcome += QLatin1Char(' ') + fault->kind;
            send_part(res, fault->kind == QLatin1String("stall") ? fault->delay_ms : 0);
        }
    }

    // Sends the first half of the answer already built, then either drops the connection ("cut") or falls
    // silent for `stall_ms` before dropping it: the answer has started, so whatever it counts is spent.
    void send_part(httplib::Response& res, int stall_ms) {
        auto whole = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        const std::size_t part = whole->size() / 2;
        const std::string type = res.get_header_value("Content-Type");
        res.headers.erase("Content-Type");
        res.set_content_provider(whole->size(), type,
                                 [this, whole, part, stall_ms](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset < part) {
                                         sink.write(whole->data() + offset, part - offset);
                                         return true;
                                     }
                                     if (stall_ms > 0) {
                                         std::unique_lock lock(mutex);
                                         wait_ms(lock, stall_ms);
                                     }
                                     return false;
                                 });
    }

    void dispatch(const httplib::Request& req, httplib::Response& res, const QString& family, const QString& endpoint,
                  const QByteArray& body, const QString& operation, const std::optional<Fault>& fault,
                  Received& current) {
        if (endpoint == QLatin1String("autenticacion")) {
            autenticacion(body, family, res, current);
        } else if (endpoint == QLatin1String("solicitud") && operation.startsWith(QLatin1String("SolicitaDescarga"))) {
            solicitud(req, body, family, fault, res, current);
        } else if (endpoint == QLatin1String("verificacion") && operation == QLatin1String("VerificaSolicitudDescarga")) {
            verificacion(req, body, family, fault, res, current);
        } else if (endpoint == QLatin1String("descarga") && operation == QLatin1String("PeticionDescargaMasivaTercerosEntrada")) {
            descarga(req, body, family, fault, res, current);
        } else if (endpoint == QLatin1String("consulta") && operation == QLatin1String("Consulta")) {
            consulta(body, res, current);
        } else {
            current.outcome = QStringLiteral("fault:ActionNotSupported");
            res.status = 500;
            res.set_content(fault_envelope("http://schemas.microsoft.com/ws/2005/05/addressing/none", "a:ActionNotSupported",
                                           QStringLiteral("The operation is not offered at this address."))
                                .toStdString(),
                            "text/xml; charset=utf-8");
        }
    }

    void configure(const nlohmann::json& j) {
        if (j.contains("life")) life = life_from_json(j.at("life"));
        if (j.contains("lives")) {
            for (const auto& l : j.at("lives")) lives.push_back(life_from_json(l));
        }
        if (j.contains("faults")) {
            for (const auto& f : j.at("faults")) {
                Fault fault;
                fault.operation = jtext(f, "operation");
                fault.kind = jtext(f, "kind");
                fault.delay_ms = f.value("ms", 0);
                fault.code = jtext(f, "code");
                fault.times = f.value("times", 1);
                fault.family = jtext(f, "family");
                faults.push_back(fault);
            }
        }
        if (j.contains("status")) {
            for (const auto& [uuid, s] : j.at("status").items()) {
                StatusEntry e;
                if (s.contains("estado")) e.estado = jtext(s, "estado");
                if (s.contains("es_cancelable")) e.es_cancelable = jtext(s, "es_cancelable");
                if (s.contains("estatus_cancelacion")) e.estatus_cancelacion = jtext(s, "estatus_cancelacion");
                if (s.contains("validacion_efos")) e.validacion_efos = jtext(s, "validacion_efos");
                if (s.contains("codigo_estatus")) e.codigo_estatus = jtext(s, "codigo_estatus");
                status[QString::fromStdString(uuid).toUpper()] = e;
            }
        }
        if (j.contains("documents_per_package")) options.documents_per_package = j.at("documents_per_package").get<int>();
    }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Simulator::~Simulator() { stop(); }

void Simulator::start() {
    Impl& d = *impl_;
    if (d.server) return;
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the process
    d.tls = make_tls_identity(d.options.host);
    QString folder = d.options.data_dir;
    if (folder.isEmpty()) {
        d.own_dir = std::make_unique<QTemporaryDir>();
        folder = d.own_dir->path();
    }
    QDir().mkpath(folder);
    d.ca_path = QDir(folder).filePath(QStringLiteral("sat-sim-ca.pem"));
    QFile ca(d.ca_path);
    if (!ca.open(QIODevice::WriteOnly | QIODevice::Truncate) || ca.write(d.tls.ca_pem) != d.tls.ca_pem.size()) {
        throw std::runtime_error("sat-sim: cannot write " + d.ca_path.toStdString());
    }
    ca.close();
    d.docs = load_documents(d.options.data_dir);

    const TlsIdentity tls = d.tls;
    d.server = std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) {
        BIO* cert_bio = BIO_new_mem_buf(tls.server_cert_pem.constData(), static_cast<int>(tls.server_cert_pem.size()));
        BIO* key_bio = BIO_new_mem_buf(tls.server_key_pem.constData(), static_cast<int>(tls.server_key_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        const bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        return ok;
    });
    if (!d.server->is_valid()) throw std::runtime_error("sat-sim: TLS server could not be set up");
    d.server->set_keep_alive_max_count(1);
    d.server->set_read_timeout(5, 0);

    struct Route {
        const char* path;
        const char* family;
        const char* endpoint;
    };
    static const Route routes[] = {
        {"/Autenticacion/Autenticacion.svc", "cfdi", "autenticacion"},
        {"/SolicitaDescargaService.svc", "cfdi", "solicitud"},
        {"/VerificaSolicitudDescargaService.svc", "cfdi", "verificacion"},
        {"/DescargaMasivaService.svc", "cfdi", "descarga"},
        {"/retenciones/Autenticacion/Autenticacion.svc", "retenciones", "autenticacion"},
        {"/retenciones/SolicitaDescargaService.svc", "retenciones", "solicitud"},
        {"/retenciones/VerificaSolicitudDescargaService.svc", "retenciones", "verificacion"},
        {"/retenciones/DescargaMasivaService.svc", "retenciones", "descarga"},
        {"/ConsultaCFDIService.svc", "cfdi", "consulta"},
    };
    Impl* impl = impl_.get();
    for (const Route& r : routes) {
        const QString family = QString::fromLatin1(r.family);
        const QString endpoint = QString::fromLatin1(r.endpoint);
        d.server->Post(r.path, [impl, family, endpoint](const httplib::Request& req, httplib::Response& res) {
            impl->handle(req, res, family, endpoint);
        });
    }
    d.server->Post("/_sim/config", [impl](const httplib::Request& req, httplib::Response& res) {
        try {
            const nlohmann::json j = nlohmann::json::parse(req.body);
            std::lock_guard lock(impl->mutex);
            impl->configure(j);
            res.set_content("{\"ok\": true}", "application/json");
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(std::string("{\"error\": ") + nlohmann::json(e.what()).dump() + "}", "application/json");
        }
    });
    d.server->Get("/_sim/requests", [impl](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(impl->mutex);
        nlohmann::json list = nlohmann::json::array();
        for (const Received& r : impl->log) {
            list.push_back({{"family", r.family.toStdString()},
                            {"operation", r.operation.toStdString()},
                            {"outcome", r.outcome.toStdString()}});
        }
        res.set_content(list.dump(), "application/json");
    });

    const std::string host = d.options.host.toStdString();
    d.port = d.options.port > 0 ? (d.server->bind_to_port(host, d.options.port) ? d.options.port : -1)
                                : d.server->bind_to_any_port(host);
    if (d.port <= 0) {
        d.server.reset();
        throw std::runtime_error("sat-sim: cannot bind " + host);
    }
    d.stopping = false;
    d.thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // stop() only reaches a server that is already listening: wait for it, so a caller that stops at once
    // (a test that never talks to the simulator) cannot leave the thread listening forever.
    for (int i = 0; i < 10000 && !d.server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Simulator::stop() {
    Impl& d = *impl_;
    if (!d.server) return;
    {
        std::lock_guard lock(d.mutex);
        d.stopping = true;
    }
    d.wake.notify_all();
    d.server->stop();
    if (d.thread.joinable()) d.thread.join();
    d.server.reset();
}

QString Simulator::base_url() const {
    return QStringLiteral("https://%1:%2").arg(impl_->options.host).arg(impl_->port);
}

QString Simulator::ca_file() const { return impl_->ca_path; }
QByteArray Simulator::ca_pem() const { return impl_->tls.ca_pem; }

std::vector<std::pair<QString, QString>> Simulator::endpoints() const {
    const QString base = base_url();
    return {
        {QStringLiteral("autenticacion"), base + QStringLiteral("/Autenticacion/Autenticacion.svc")},
        {QStringLiteral("solicitud"), base + QStringLiteral("/SolicitaDescargaService.svc")},
        {QStringLiteral("verificacion"), base + QStringLiteral("/VerificaSolicitudDescargaService.svc")},
        {QStringLiteral("descarga"), base + QStringLiteral("/DescargaMasivaService.svc")},
        {QStringLiteral("retenciones_autenticacion"), base + QStringLiteral("/retenciones/Autenticacion/Autenticacion.svc")},
        {QStringLiteral("retenciones_solicitud"), base + QStringLiteral("/retenciones/SolicitaDescargaService.svc")},
        {QStringLiteral("retenciones_verificacion"), base + QStringLiteral("/retenciones/VerificaSolicitudDescargaService.svc")},
        {QStringLiteral("retenciones_descarga"), base + QStringLiteral("/retenciones/DescargaMasivaService.svc")},
        {QStringLiteral("consulta_cfdi"), base + QStringLiteral("/ConsultaCFDIService.svc")},
    };
}

QString Simulator::endpoint(const QString& name) const {
    for (const auto& [key, url] : endpoints()) {
        if (key == name) return url;
    }
    return {};
}

void Simulator::set_life(const Life& life) {
    std::lock_guard lock(impl_->mutex);
    impl_->life = life;
}

void Simulator::push_life(const Life& life) {
    std::lock_guard lock(impl_->mutex);
    impl_->lives.push_back(life);
}

void Simulator::add_fault(const Fault& fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(fault);
}

void Simulator::serve_crafted_package(const QByteArray& zip) {
    std::lock_guard lock(impl_->mutex);
    impl_->crafted_package = zip;
}

void Simulator::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

void Simulator::set_status(const QString& uuid, const StatusEntry& entry) {
    std::lock_guard lock(impl_->mutex);
    impl_->status[uuid.toUpper()] = entry;
}

void Simulator::set_clock(std::function<QDateTime()> now_utc) {
    std::lock_guard lock(impl_->mutex);
    impl_->now = std::move(now_utc);
}

void Simulator::configure(const nlohmann::json& config) {
    std::lock_guard lock(impl_->mutex);
    impl_->configure(config);
}

void Simulator::reload_documents() {
    std::lock_guard lock(impl_->mutex);
    impl_->docs = load_documents(impl_->options.data_dir);
}

std::vector<Received> Simulator::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void Simulator::clear_received() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

int Simulator::download_count(const QString& package_id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->packages.find(package_id.toUpper());
    return it == impl_->packages.end() ? 0 : it->second.downloads;
}

}  // namespace satsim
