/*
 * Runs the simulator's life cycle and its control surface. start() writes the CA file, loads the
 * documents, registers the routes, binds, and only then starts the listening thread; stop() wakes
 * waiting handlers and joins that thread. The setters, the JSON configuration and the request
 * handlers share the state in Impl, so the methods that change scripted behaviour take its mutex
 * first. Impl::configure() takes no lock itself, because its callers here already hold it.
 */
#include "sat_sim.h"

#include <openssl/pem.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <stdexcept>

#include "sim_impl.h"

namespace satsim {

namespace {

// Fields missing from j take the defaults of Life, not the values of the life in force:
// {"packages": 2} gives states {3} and two packages. A value of the wrong type throws, which ends
// the configuration call.
Life life_from_json(const nlohmann::json& j) {
    Life life;
    if (j.contains("states")) {
        // The default {3} is removed first, so the given list replaces it rather than following
        // it.
        life.states.clear();
        for (const auto& s : j.at("states"))
            life.states.push_back(s.is_string() ? std::stoi(s.get<std::string>()) : s.get<int>());
        // The last state repeats, so the list needs at least one entry.
        if (life.states.empty()) life.states = {3};
    }
    if (j.contains("packages")) life.packages = j.at("packages").get<int>();
    if (j.contains("codigo")) life.codigo = QString::fromStdString(j.at("codigo").get<std::string>());
    return life;
}

// A value that is not a string is returned as its JSON text, so 5004 and "5004" give the same
// code. A missing key gives an empty string.
QString jtext(const nlohmann::json& j, const char* key) {
    if (!j.contains(key)) return {};
    const auto& v = j.at(key);
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

}  // namespace

// The caller must hold the mutex; std::mutex is not recursive, so locking here would deadlock.
// Sections apply in the order below, and those before one that throws stay applied. "life"
// replaces the current value, while "lives", "faults" and "withheld" add to what is there.
void Simulator::Impl::configure(const nlohmann::json& j) {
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
            // Starts from the defaults, so a field left out returns to its default even if an
            // earlier entry for the UUID had set it.
            StatusEntry e;
            if (s.contains("estado")) e.estado = jtext(s, "estado");
            if (s.contains("es_cancelable")) e.es_cancelable = jtext(s, "es_cancelable");
            if (s.contains("estatus_cancelacion")) e.estatus_cancelacion = jtext(s, "estatus_cancelacion");
            if (s.contains("validacion_efos")) e.validacion_efos = jtext(s, "validacion_efos");
            if (s.contains("codigo_estatus")) e.codigo_estatus = jtext(s, "codigo_estatus");
            // consulta() looks UUIDs up in upper case, so the key must be stored that way.
            status[QString::fromStdString(uuid).toUpper()] = e;
        }
    }
    if (j.contains("documents_per_package")) options.documents_per_package = j.at("documents_per_package").get<int>();
    if (j.contains("max_results")) {
        // Both caps are written together: {"cfdi": 5} alone also sets the metadata cap to 0, which
        // means none.
        max_cfdi = j.at("max_results").value("cfdi", 0);
        max_metadata = j.at("max_results").value("metadata", 0);
    }
    if (j.contains("withheld")) {
        for (const auto& u : j.at("withheld")) withheld << QString::fromStdString(u.get<std::string>()).toUpper();
    }
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

// The server thread and the route handlers use a raw pointer to Impl, so they must be finished
// before impl_ is destroyed.
Simulator::~Simulator() { stop(); }

void Simulator::start() {
    Impl& d = *impl_;
    // A live server makes a second call do nothing. After stop() the pointer is null and start()
    // runs in full again, with a new TLS identity.
    if (d.server) return;
    // This applies to the whole process and stays in force after stop().
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the process
    d.tls = make_tls_identity(d.options.host);
    QString folder = d.options.data_dir;
    // The temporary folder is only a place for the CA file and is deleted when own_dir goes. The
    // documents are still loaded from data_dir as given.
    if (folder.isEmpty()) {
        d.own_dir = std::make_unique<QTemporaryDir>();
        folder = d.own_dir->path();
    }
    QDir().mkpath(folder);
    d.ca_path = QDir(folder).filePath(QStringLiteral("sat-sim-ca.pem"));
    QFile ca(d.ca_path);
    // A short write counts as a failure too, since a truncated PEM could not be used by a client.
    if (!ca.open(QIODevice::WriteOnly | QIODevice::Truncate) || ca.write(d.tls.ca_pem) != d.tls.ca_pem.size()) {
        throw std::runtime_error("sat-sim: cannot write " + d.ca_path.toStdString());
    }
    ca.close();
    d.docs = load_documents(d.options.data_dir);

    const TlsIdentity tls = d.tls;
    // The callback works on its own copy of the PEM data. BIO_new_mem_buf() reads that memory in
    // place, so the copy must outlive both BIOs.
    d.server = std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) {
        BIO* cert_bio = BIO_new_mem_buf(tls.server_cert_pem.constData(), static_cast<int>(tls.server_cert_pem.size()));
        BIO* key_bio = BIO_new_mem_buf(tls.server_key_pem.constData(), static_cast<int>(tls.server_key_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        const bool ok =
            cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
        // The context takes its own references, so these are released on success and on failure
        // alike; the free functions accept null.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        return ok;
    });
    if (!d.server->is_valid()) throw std::runtime_error("sat-sim: TLS server could not be set up");
    // One answer per connection, so an idle client does not keep a worker thread.
    d.server->set_keep_alive_max_count(1);
    d.server->set_read_timeout(5, 0);

    struct Route {
        const char* path;
        const char* family;
        const char* endpoint;
    };
    // endpoints() builds its URLs from the same paths, so a path changed here must be changed
    // there too.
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
        // family and endpoint are captured by value because the loop's variables are gone by the
        // time a call arrives.
        d.server->Post(r.path, [impl, family, endpoint](const httplib::Request& req, httplib::Response& res) {
            impl->handle(req, res, family, endpoint);
        });
    }
    d.server->Post("/_sim/config", [impl](const httplib::Request& req, httplib::Response& res) {
        try {
            // Parsing comes before the lock, so malformed JSON changes nothing and gets a 400.
            // Errors thrown by configure() are answered the same way.
            const nlohmann::json j = nlohmann::json::parse(req.body);
            std::lock_guard lock(impl->mutex);
            impl->configure(j);
            res.set_content("{\"ok\": true}", "application/json");
        } catch (const std::exception& e) {
            res.status = 400;
            // Passing the message through nlohmann::json quotes and escapes it, which keeps the
            // answer valid JSON.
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
    // A fixed port yields itself or -1; port 0 lets the system choose and yields its number.
    // Binding before the thread starts means base_url() is right once start() returns, and a
    // failure is thrown to the caller.
    d.port = d.options.port > 0 ? (d.server->bind_to_port(host, d.options.port) ? d.options.port : -1)
                                : d.server->bind_to_any_port(host);
    if (d.port <= 0) {
        // Without the reset, a later start() would see a server and return at once.
        d.server.reset();
        throw std::runtime_error("sat-sim: cannot bind " + host);
    }
    // Cleared before the thread starts, so that handlers after a restart do not see the previous
    // stop.
    d.stopping = false;
    d.thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // stop() only reaches a server that is already listening: wait for it, so a caller that stops at once
    // (a test that never talks to the simulator) cannot leave the thread listening forever.
    for (int i = 0; i < 10000 && !d.server->is_running(); ++i) {
        // After 10000 rounds of 1 ms, ten seconds or a little more, the wait ends and start()
        // returns without an error.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Does nothing if no server exists, so it can be called twice or before start().
void Simulator::stop() {
    Impl& d = *impl_;
    if (!d.server) return;
    {
        // Setting the flag under the mutex keeps a waiting handler from missing it between its
        // check and its sleep. The lock ends with this block, because handlers need the mutex to
        // finish and the join below waits for them.
        std::lock_guard lock(d.mutex);
        d.stopping = true;
    }
    d.wake.notify_all();
    d.server->stop();
    // The thread calls through impl->server, so it must end before the server is destroyed.
    if (d.thread.joinable()) d.thread.join();
    d.server.reset();
}

// Useful only after a successful start(): until then the port is 0, or -1 after a failed bind.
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
        {QStringLiteral("retenciones_autenticacion"),
         base + QStringLiteral("/retenciones/Autenticacion/Autenticacion.svc")},
        {QStringLiteral("retenciones_solicitud"), base + QStringLiteral("/retenciones/SolicitaDescargaService.svc")},
        {QStringLiteral("retenciones_verificacion"),
         base + QStringLiteral("/retenciones/VerificaSolicitudDescargaService.svc")},
        {QStringLiteral("retenciones_descarga"), base + QStringLiteral("/retenciones/DescargaMasivaService.svc")},
        {QStringLiteral("consulta_cfdi"), base + QStringLiteral("/ConsultaCFDIService.svc")},
    };
}

// An unknown name gives an empty string. Retention services need their prefix, as in
// "retenciones_descarga".
QString Simulator::endpoint(const QString& name) const {
    for (const auto& [key, url] : endpoints()) {
        if (key == name) return url;
    }
    return {};
}

void Simulator::set_result_caps(int cfdi, int metadata) {
    std::lock_guard lock(impl_->mutex);
    impl_->max_cfdi = cfdi;
    impl_->max_metadata = metadata;
}

// Adds to the UUIDs already withheld, in the same upper case as configure() uses.
void Simulator::withhold_xml(const QStringList& uuids) {
    std::lock_guard lock(impl_->mutex);
    for (const QString& u : uuids) impl_->withheld << u.toUpper();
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

// Holds one package at a time: a second call before the first is served replaces it.
void Simulator::serve_crafted_package(const QByteArray& zip) {
    std::lock_guard lock(impl_->mutex);
    impl_->crafted_package = zip;
}

void Simulator::clear_faults() {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.clear();
}

// Replaces the whole entry for the UUID, whatever case it is given in.
void Simulator::set_status(const QString& uuid, const StatusEntry& entry) {
    std::lock_guard lock(impl_->mutex);
    impl_->status[uuid.toUpper()] = entry;
}

// The function must not be empty, since calling an empty std::function throws.
void Simulator::set_clock(std::function<QDateTime()> now_utc) {
    std::lock_guard lock(impl_->mutex);
    impl_->now = std::move(now_utc);
}

// Unlike the HTTP route, this lets parsing and type errors reach the caller as exceptions.
void Simulator::configure(const nlohmann::json& config) {
    std::lock_guard lock(impl_->mutex);
    impl_->configure(config);
}

// Replaces the vector, so pointers into the old documents become invalid; the lock keeps handlers
// from holding any meanwhile.
void Simulator::reload_documents() {
    std::lock_guard lock(impl_->mutex);
    impl_->docs = load_documents(impl_->options.data_dir);
}

// Returns a copy made under the lock, so the caller can walk it while new calls are logged.
std::vector<Received> Simulator::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void Simulator::clear_received() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

// An unknown package and one not yet downloaded both give 0.
int Simulator::download_count(const QString& package_id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->packages.find(package_id.toUpper());
    return it == impl_->packages.end() ? 0 : it->second.downloads;
}

}  // namespace satsim
