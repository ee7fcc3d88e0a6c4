/*
 * Keeps the server, the scripted behaviour and the results of earlier calls in one object, so
 * control methods and calls act on the same data. The routes enter through handle() with the
 * family and endpoint already fixed by the path. Stopping the server does not clear the tokens,
 * requests, packages or log, so a restarted simulator still has them.
 */
#pragma once
// The simulator's state and the handlers of its services, shared by the files that implement them: the
// mass-download services (mass_download.cpp), the status service (status_service.cpp), the routing and
// fault injection every call goes through (dispatch.cpp), and the control surface (sat_sim.cpp). Calls
// are served one at a time: the handlers run with `mutex` held.
#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "documents.h"
#include "sat_sim.h"
#include "tls_identity.h"
#include "xml_signature.h"

// Declared only: code that creates or destroys an Impl needs the full type, because own_dir is a
// unique_ptr to it.
class QTemporaryDir;

namespace satsim {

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
    // Held by value, so a later set_life() does not alter a request already made.
    Life life;
    int verifications = 0;
    int last_state = 1;
    bool built = false;
    // No value means nothing is forced, which a plain 0 could not tell apart from a state number.
    std::optional<int> forced_state;
    QString forced_codigo;
    QStringList packages;
    int numero = 0;
};

struct Package {
    QByteArray zip;
    // Reported by download_count().
    int downloads = 0;
    QString family;
    QString owner;
};

struct Rejection {
    QString code;
    QString message;
};

struct Simulator::Impl {
    Options options;
    // Mutable so that const methods such as received() can lock it.
    mutable std::mutex mutex;
    std::condition_variable wake;
    // Set by stop() under the mutex, just before it notifies `wake`.
    bool stopping = false;

    // Non-null marks the simulator as started: start() then returns early, and stop() has work
    // only in that case.
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    TlsIdentity tls;
    QString ca_path;
    // Owns the folder made when no data_dir is given; replacing or destroying it deletes the
    // folder and the CA file inside.
    std::unique_ptr<QTemporaryDir> own_dir;

    // Must return UTC; set_clock() replaces it.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    Life life;
    std::deque<Life> lives;
    std::vector<Fault> faults;
    // An optional, so an empty package set on purpose differs from none waiting.
    std::optional<QByteArray> crafted_package;
    int max_cfdi = 0;
    int max_metadata = 0;
    QStringList withheld;  // upper case
    // By upper-case UUID: configure() and set_status() convert before writing, and estado_of() and
    // consulta() before reading.
    std::map<QString, StatusEntry> status;
    std::vector<Document> docs;
    std::map<QString, Token> tokens;
    std::map<QString, SimRequest> requests;  // by upper-case id
    std::map<QString, Package> packages;     // by upper-case id
    std::vector<Received> log;

    // dispatch.cpp
    void handle(const httplib::Request& req, httplib::Response& res, const QString& family, const QString& endpoint);
    void dispatch(const httplib::Request& req, httplib::Response& res, const QString& family, const QString& endpoint,
                  const QByteArray& body, const QString& operation, const std::optional<Fault>& fault,
                  Received& current);
    void send_part(httplib::Response& res, int stall_ms);
    std::optional<Fault> take_fault(const QString& op, const QString& family);
    void wait_ms(std::unique_lock<std::mutex>& lock, int ms);

    // mass_download.cpp
    std::optional<Rejection> check_signed(const httplib::Request& req, const QString& family, const BodyCheck& check);
    void autenticacion(const QByteArray& body, const QString& family, httplib::Response& res, Received& rec);
    std::optional<Rejection> request_rules(const BodyCheck& c, const QString& signer);
    void solicitud(const httplib::Request& req, const QByteArray& body, const QString& family,
                   const std::optional<Fault>& fault, httplib::Response& res, Received& rec);
    // The pointers lead into `docs`, so they are good only until reload_documents() replaces it;
    // use them under the same lock.
    std::vector<const Document*> matching(const SimRequest& r) const;
    void build_packages(SimRequest& r);
    void verificacion(const httplib::Request& req, const QByteArray& body, const QString& family,
                      const std::optional<Fault>& fault, httplib::Response& res, Received& rec);
    void descarga(const httplib::Request& req, const QByteArray& body, const QString& family,
                  const std::optional<Fault>& fault, httplib::Response& res, Received& rec);

    // status_service.cpp
    QString estado_of(const QString& uuid) const;
    // Takes neither the HTTP request nor a fault, so its answer depends on the body and the
    // simulator's state alone.
    void consulta(const QByteArray& body, httplib::Response& res, Received& rec);

    // sat_sim.cpp
    void configure(const nlohmann::json& j);
};

}  // namespace satsim
