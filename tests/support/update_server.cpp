#include "support/update_server.h"

#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/config.h"
#include "core/crypto.h"
#include "support/update_catalogue.h"
#include "tls_identity.h"

namespace quillan::test {

struct UpdateServer::Impl {
    QTemporaryDir dir;
    satsim::TlsIdentity tls;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    QByteArray catalogue = QByteArrayLiteral("{}");
    int catalogue_status = 200;
    struct File {
        QByteArray bytes;
        bool with_length = true;
        int pause_ms = 0;
    };
    std::map<std::string, File> files;
    std::map<std::string, std::string> redirects;
    std::vector<UpdateServerRequest> log;

    void record(const httplib::Request& req) {
        UpdateServerRequest r;
        r.path = req.path;
        for (const auto& [k, v] : req.params) r.query[k] = v;
        r.user_agent = req.get_header_value("User-Agent");
        r.accept = req.get_header_value("Accept");
        std::lock_guard lock(mutex);
        log.push_back(r);
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard lock(mutex);
        if (req.path == "/api/v1/version") {
            res.status = catalogue_status;
            res.set_content(catalogue.toStdString(), "application/json");
            return;
        }
        if (auto r = redirects.find(req.path); r != redirects.end()) {
            res.status = 302;
            res.set_header("Location", r->second);
            res.set_content("moved", "text/plain");
            return;
        }
        auto f = files.find(req.path);
        if (f == files.end()) {
            res.status = 404;
            res.set_content("no existe", "text/plain");
            return;
        }
        const QByteArray bytes = f->second.bytes;
        if (f->second.with_length) {
            res.set_content(bytes.toStdString(), "application/octet-stream");
        } else {
            auto sent = std::make_shared<qsizetype>(0);
            const int pause_ms = f->second.pause_ms;
            res.set_chunked_content_provider(
                "application/octet-stream", [bytes, sent, pause_ms](size_t, httplib::DataSink& sink) {
                    if (*sent > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                    if (*sent >= bytes.size()) {
                        sink.done();
                        return true;
                    }
                    const qsizetype take = std::min<qsizetype>(65536, bytes.size() - *sent);
                    sink.write(bytes.constData() + *sent, static_cast<size_t>(take));
                    *sent += take;
                    return true;
                });
        }
    }
};

UpdateServer::UpdateServer() : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.tls = satsim::make_tls_identity(QStringLiteral("127.0.0.1"));
    const QString ca_path = d.dir.filePath(QStringLiteral("update-ca.pem"));
    QFile ca(ca_path);
    if (!ca.open(QIODevice::WriteOnly) || ca.write(d.tls.ca_pem) != d.tls.ca_pem.size()) {
        throw std::runtime_error("update server: cannot write the CA");
    }
    ca.close();
    private_key_ = crypto::ed25519_generate_private();
    public_key_file_ = d.dir.filePath(QStringLiteral("update_signing_key.pem"));
    QFile pub(public_key_file_);
    const QByteArray pem = public_key_pem(crypto::ed25519_public_key(private_key_));
    if (!pub.open(QIODevice::WriteOnly) || pub.write(pem) != pem.size()) {
        throw std::runtime_error("update server: cannot write the public key");
    }
    pub.close();

    const satsim::TlsIdentity tls = d.tls;
    d.server = std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) {
        BIO* cert_bio = BIO_new_mem_buf(tls.server_cert_pem.constData(), static_cast<int>(tls.server_cert_pem.size()));
        BIO* key_bio = BIO_new_mem_buf(tls.server_key_pem.constData(), static_cast<int>(tls.server_key_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        const bool ok =
            cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        return ok;
    });
    if (!d.server->is_valid()) throw std::runtime_error("update server: TLS could not be set up");
    d.server->set_keep_alive_max_count(1);
    Impl* impl = impl_.get();
    d.server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
    d.port = d.server->bind_to_any_port("127.0.0.1");
    if (d.port <= 0) throw std::runtime_error("update server: cannot bind");
    d.thread = std::thread([impl] { impl->server->listen_after_bind(); });
    for (int i = 0; i < 10000 && !d.server->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    auto settings = config::settings();
    settings->setValue(config::key_update_base_url(), base_url());
    settings->setValue(config::key_update_public_key_file(), public_key_file_);
    settings->setValue(config::key_sat_ca_bundle(), ca_path);
    settings->sync();
}

UpdateServer::~UpdateServer() {
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

QString UpdateServer::base_url() const { return QStringLiteral("https://127.0.0.1:%1").arg(impl_->port); }
int UpdateServer::port() const { return impl_->port; }
QString UpdateServer::folder() const { return impl_->dir.path(); }

void UpdateServer::set_catalogue(const QByteArray& body, int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->catalogue = body;
    impl_->catalogue_status = status;
}

void UpdateServer::publish(const nlohmann::json& payload) {
    const QByteArray signature = crypto::ed25519_sign(private_key_, support::canonical_json(payload));
    const nlohmann::json answer = {
        {"ok", true}, {"payload", payload}, {"signature", signature.toBase64().toStdString()}};
    set_catalogue(QByteArray::fromStdString(answer.dump()));
}

void UpdateServer::serve_file(const std::string& path, const QByteArray& bytes, bool with_length, int pause_ms) {
    std::lock_guard lock(impl_->mutex);
    impl_->files[path] = {bytes, with_length, pause_ms};
}

void UpdateServer::redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(impl_->mutex);
    impl_->redirects[path] = location;
}

std::vector<UpdateServerRequest> UpdateServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

int UpdateServer::hits(const std::string& path) const {
    int n = 0;
    for (const UpdateServerRequest& r : requests()) n += r.path == path ? 1 : 0;
    return n;
}

QByteArray UpdateServer::fake_installer(qsizetype size) {
    QByteArray bytes(size, '\x90');
    if (size >= 1) bytes[0] = 'M';
    if (size >= 2) bytes[1] = 'Z';
    return bytes;
}

QByteArray UpdateServer::public_key_pem(const QByteArray& raw_public_key) {
    // SubjectPublicKeyInfo of an Ed25519 key: this fixed prefix and the 32 key bytes.
    const QByteArray der = QByteArray::fromHex("302a300506032b6570032100") + raw_public_key;
    return QByteArrayLiteral("-----BEGIN PUBLIC KEY-----\n") + der.toBase64() +
           QByteArrayLiteral("\n-----END PUBLIC KEY-----\n");
}

}  // namespace quillan::test
