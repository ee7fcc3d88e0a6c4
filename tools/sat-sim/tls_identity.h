#pragma once
// The simulator's TLS identity, made fresh at every start: a test CA and a server certificate for the
// loopback address signed by it. Clients are told to trust the CA (its PEM file).
#include <QByteArray>
#include <QString>

namespace satsim {

struct TlsIdentity {
    QByteArray ca_pem;           // the CA certificate
    QByteArray server_cert_pem;  // the server certificate (SAN IP:127.0.0.1, DNS:localhost)
    QByteArray server_key_pem;   // its private key (unencrypted PEM)
};

[[nodiscard]] TlsIdentity make_tls_identity(const QString& host);

}  // namespace satsim
