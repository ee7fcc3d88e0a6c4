// What every call goes through before its service sees it: the log entry, the fault aimed at it, the check of
// its SOAPAction, and the routing by address and Body element.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "sim_impl.h"
#include "soap.h"

namespace satsim {

namespace {

// The value may arrive in double quotes, which are removed so that it compares with the bare URI.
// A request without the header gives an empty string.
QString action_of(const httplib::Request& req) {
    QString a = QString::fromStdString(req.get_header_value("SOAPAction")).trimmed();
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (a.size() >= 2 && a.startsWith(QLatin1Char('"')) && a.endsWith(QLatin1Char('"'))) a = a.mid(1, a.size() - 2);
    return a;
}

// Gives an empty string for an operation it does not know, which handle() treats as a refusal. The
// URIs are compared exactly, so the differences in host name between services matter.
QString expected_action(const QString& operation) {
    if (operation == QLatin1String("Autentica"))
        return QStringLiteral("http://DescargaMasivaTerceros.gob.mx/IAutenticacion/Autentica");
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
    if (operation == QLatin1String("Consulta"))
        return QStringLiteral("http://tempuri.org/IConsultaCFDIService/Consulta");
    return {};
}

// The operation name faults are aimed at.
QString fault_operation(const QString& endpoint, const QString& operation) {
    // Only requests are told apart by operation. Anything else, including an unknown operation at
    // this address, goes by the name of its endpoint.
    if (endpoint == QLatin1String("solicitud")) {
        if (operation == QLatin1String("SolicitaDescargaEmitidos")) return QStringLiteral("solicitud_emitidos");
        if (operation == QLatin1String("SolicitaDescargaRecibidos")) return QStringLiteral("solicitud_recibidos");
        if (operation == QLatin1String("SolicitaDescargaFolio")) return QStringLiteral("solicitud_folio");
    }
    return endpoint;
}

// A fault without a family applies to all of them. One aimed at "solicitud" hits every kind of
// request, so it matches "solicitud_folio", while one aimed at "solicitud_emitidos" matches that
// operation alone.
bool fault_matches(const Fault& f, const QString& op, const QString& family) {
    if (!f.family.isEmpty() && f.family != family) return false;
    return f.operation == op ||
           (f.operation == QLatin1String("solicitud") && op.startsWith(QLatin1String("solicitud")));
}

// Drops the TCP connection under the request without an answer.
void reset_connection(const httplib::Request& req) {
    // The descriptor is reached through the TLS session, so a request without one is left as it
    // is.
    if (!req.ssl) return;
    int fd = SSL_get_fd(req.ssl);
    if (fd < 0) return;
    // Linger switched on with a time of zero makes the later close send a reset and discard unsent
    // data, instead of ending the connection in the normal way. The descriptor is not closed here,
    // since it belongs to the HTTP server.
    struct linger lg {
        1, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    shutdown(fd, SHUT_RDWR);
}

}  // namespace

// Takes one request from log entry to answer. The entry is written first, so refused and broken
// calls are logged too; then a pending fault is taken, the action is checked and the service is
// called. Faults that replace the answer return early, a delay goes on to the normal path, and
// "cut" and "stall" act on the finished answer.
void Simulator::Impl::handle(const httplib::Request& req, httplib::Response& res, const QString& family,
                             const QString& endpoint) {
    // Held until the function returns, which keeps the log and the fault list consistent between
    // concurrent requests. wait_ms is given this lock and releases it while it waits.
    std::unique_lock lock(mutex);
    const QByteArray body = QByteArray::fromStdString(req.body);
    Received rec;
    rec.family = endpoint == QLatin1String("consulta") ? QStringLiteral("consulta") : family;
    rec.operation = body_operation(body);
    rec.soap_action = QByteArray::fromStdString(req.get_header_value("SOAPAction"));
    rec.authorization = QByteArray::fromStdString(req.get_header_value("Authorization"));
    rec.body = body;
    // The entry is kept by position because a delay releases the mutex, and other requests may
    // then append to the log.
    const std::size_t index = log.size();
    log.push_back(rec);
    auto finish = [&](const QString& outcome) { log[index].outcome = outcome; };

    // Taken before the action is checked, so a request with a wrong SOAPAction also uses up a
    // fault aimed at its operation.
    std::optional<Fault> fault = take_fault(fault_operation(endpoint, rec.operation), family);
    if (fault) {
        const QString& kind = fault->kind;
        if (kind == QLatin1String("delay")) {
            wait_ms(lock, fault->delay_ms);
            // The wait ended because the simulator is shutting down, so the service is not called.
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
            // Breaks off inside an attribute value. No error status is set, unlike in the
            // neighbouring cases, so the client can only notice by parsing the body.
            res.set_content(std::string("<s:Envelope xmlns:s=\"") + NS_SOAP + "\"><s:Body><Respuesta CodEstatus=\"50",
                            "text/xml; charset=utf-8");
            return;
        } else if (kind == QLatin1String("soap_fault")) {
            finish(QStringLiteral("soap_fault"));
            // SOAP 1.1 over HTTP sends a fault with status 500; unlike the http500 case, the body
            // here is a well-formed envelope.
            res.status = 500;
            res.set_content(
                fault_envelope("http://schemas.microsoft.com/net/2005/12/windowscommunicationfoundation/dispatcher",
                               "a:InternalServiceFault",
                               QStringLiteral("The server was unable to process the request due to an "
                                              "internal error."))
                    .toStdString(),
                "text/xml; charset=utf-8");
            return;
        }
    }

    // Both tests are needed: an unknown operation has an empty expected action, which would equal
    // that of a request sent without the header.
    if (expected_action(rec.operation).isEmpty() || action_of(req) != expected_action(rec.operation)) {
        finish(QStringLiteral("fault:ActionNotSupported"));
        res.status = 500;
        res.set_content(
            fault_envelope("http://schemas.microsoft.com/ws/2005/05/addressing/none", "a:ActionNotSupported",
                           QStringLiteral("The message with Action '%1' cannot be processed at the "
                                          "receiver, due to a ContractFilter mismatch at the "
                                          "EndpointDispatcher.")
                               .arg(action_of(req)))
                .toStdString(),
            "text/xml; charset=utf-8");
        return;
    }
    // Taken only after the delay above, when the mutex is held again, since the log may have grown
    // in the meantime.
    Received& current = log[index];
    dispatch(req, res, family, endpoint, body, rec.operation, fault, current);
    if (fault && (fault->kind == QLatin1String("cut") || fault->kind == QLatin1String("stall"))) {
        // Added to the outcome the service recorded, so the entry shows both what was answered and
        // how the delivery was broken.
        current.outcome += QLatin1Char(' ') + fault->kind;
        send_part(res, fault->kind == QLatin1String("stall") ? fault->delay_ms : 0);
    }
}

// Sends the first half of the answer already built, then either drops the connection ("cut") or falls
// silent for `stall_ms` before dropping it: the answer has started, so whatever it counts is spent.
void Simulator::Impl::send_part(httplib::Response& res, int stall_ms) {
    // The provider runs after this function and handle() have returned, so the body is moved into
    // shared storage that the lambda keeps alive.
    auto whole = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::size_t part = whole->size() / 2;
    const std::string type = res.get_header_value("Content-Type");
    // set_content_provider adds the header again from `type`; leaving the old one would send it
    // twice.
    res.headers.erase("Content-Type");
    // Announces the full length although only half will be sent, which is how the client can tell
    // that the body is incomplete. An answer of 1001 bytes stops after 500.
    res.set_content_provider(whole->size(), type,
                             [this, whole, part, stall_ms](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The server calls this repeatedly with the offset reached so
                                 // far. The first half goes out, and the next call, at offset
                                 // `part`, falls through to the stall or straight to the false
                                 // that makes the server drop the connection.
                                 if (offset < part) {
                                     sink.write(whole->data() + offset, part - offset);
                                     return true;
                                 }
                                 if (stall_ms > 0) {
                                     // The lock of handle() is gone by now, so the provider takes
                                     // its own, which wait_ms needs and releases during the wait.
                                     std::unique_lock lock(mutex);
                                     wait_ms(lock, stall_ms);
                                 }
                                 return false;
                             });
}

// Address and operation must agree, except for authentication, which is chosen by address alone.
// Each service fills in `res` and gets `current`, the log entry of the call.
void Simulator::Impl::dispatch(const httplib::Request& req, httplib::Response& res, const QString& family,
                               const QString& endpoint, const QByteArray& body, const QString& operation,
                               const std::optional<Fault>& fault, Received& current) {
    if (endpoint == QLatin1String("autenticacion")) {
        autenticacion(body, family, res, current);
    } else if (endpoint == QLatin1String("solicitud") && operation.startsWith(QLatin1String("SolicitaDescarga"))) {
        solicitud(req, body, family, fault, res, current);
    } else if (endpoint == QLatin1String("verificacion") && operation == QLatin1String("VerificaSolicitudDescarga")) {
        verificacion(req, body, family, fault, res, current);
    } else if (endpoint == QLatin1String("descarga") &&
               operation == QLatin1String("PeticionDescargaMasivaTercerosEntrada")) {
        descarga(req, body, family, fault, res, current);
    } else if (endpoint == QLatin1String("consulta") && operation == QLatin1String("Consulta")) {
        consulta(body, res, current);
    } else {
        // Reached when the operation is known and its action is right but the address is
        // another's, such as Consulta sent to "descarga".
        current.outcome = QStringLiteral("fault:ActionNotSupported");
        res.status = 500;
        res.set_content(
            fault_envelope("http://schemas.microsoft.com/ws/2005/05/addressing/none", "a:ActionNotSupported",
                           QStringLiteral("The operation is not offered at this address."))
                .toStdString(),
            "text/xml; charset=utf-8");
    }
}

// The first match in list order wins, so the order in which faults are queued decides which is
// used. The caller must hold the mutex.
std::optional<Fault> Simulator::Impl::take_fault(const QString& op, const QString& family) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!fault_matches(*it, op, family)) continue;
        // Copied first, because the erase below would invalidate the iterator.
        Fault f = *it;
        // A positive count is used up: with 2, the first call leaves 1 and the second removes the
        // fault. A count of zero or less is not touched, so that fault stays in force.
        if (it->times > 0 && --it->times == 0) faults.erase(it);
        return f;
    }
    return std::nullopt;
}

// Releases the mutex while waiting and holds it again on return, so other requests can be served
// meanwhile. The predicate ends the wait early on shutdown, once `wake` is notified, and ignores
// spurious wake-ups.
void Simulator::Impl::wait_ms(std::unique_lock<std::mutex>& lock, int ms) {
    wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
}

}  // namespace satsim
