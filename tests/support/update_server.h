#pragma once
// A loopback HTTPS update service for one test: the catalogue at /api/v1/version and any files or redirects
// the test publishes, served with a fresh test CA. The settings of the test's store point the updater at it
// (update/base_url, update/public_key_file and the CA bundle). Create it after the TempEnv.
#include <QByteArray>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace quillan::test {

struct UpdateServerRequest {
    std::string path;
    std::map<std::string, std::string> query;
    std::string user_agent;
    std::string accept;
};

class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    [[nodiscard]] QString base_url() const;  // https://127.0.0.1:{port}
    [[nodiscard]] int port() const;
    // The raw 32-byte private key the catalogue is signed with, and the PEM file of its public half.
    [[nodiscard]] const QByteArray& private_key() const { return private_key_; }
    [[nodiscard]] QString public_key_file() const { return public_key_file_; }
    [[nodiscard]] QString folder() const;

    // The catalogue's body, served as it is.
    void set_catalogue(const QByteArray& body, int status = 200);
    // {"ok": true, "payload": payload, "signature": base64 Ed25519 signature of its canonical form}.
    void publish(const nlohmann::json& payload);
    // Serves `bytes` at `path`; without a length the body is sent in 64 KiB chunks, with no Content-Length,
    // and `pause_ms` between chunks.
    void serve_file(const std::string& path, const QByteArray& bytes, bool with_length = true, int pause_ms = 0);
    // Answers `path` with a 302 to `location` (as given: absolute or relative).
    void redirect(const std::string& path, const std::string& location);

    [[nodiscard]] std::vector<UpdateServerRequest> requests() const;
    [[nodiscard]] int hits(const std::string& path) const;

    // An installer-looking file: "MZ", then `size` - 2 bytes of filler.
    [[nodiscard]] static QByteArray fake_installer(qsizetype size = 4096);
    // PEM "PUBLIC KEY" of a raw Ed25519 public key.
    [[nodiscard]] static QByteArray public_key_pem(const QByteArray& raw_public_key);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    QByteArray private_key_;
    QString public_key_file_;
};

}  // namespace quillan::test
