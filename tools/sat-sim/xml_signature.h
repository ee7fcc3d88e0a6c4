#pragma once
// Checks the signatures of received SAT messages the way a server would, independently of how the client
// built them: the referenced element is re-canonicalised with libxml2's exclusive C14N, its SHA-1 compared
// with DigestValue, and SignatureValue checked over the canonical SignedInfo with the certificate's public key.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <map>

namespace satsim {

// The WS-Security header of an Autentica message.
struct AuthCheck {
    bool ok = false;
    QString reason;              // why it was refused
    QByteArray certificate_der;  // from the BinarySecurityToken
    QDateTime created;
    QDateTime expires;
};
// Verifies the Timestamp's digest and signature; `now` must fall within Created (less `skew_s`) and Expires.
[[nodiscard]] AuthCheck verify_auth_message(const QByteArray& envelope, const QDateTime& now, int skew_s = 300);

// The signed request element of Solicita…, Verifica… or Descargar.
struct BodyCheck {
    bool well_formed = false;
    bool signature_ok = false;
    QString reason;
    QString operation;  // local name of the Body's element (SolicitaDescargaEmitidos, …)
    QString child;      // local name of the request element (solicitud, peticionDescarga)
    std::map<QString, QString> attributes;
    QStringList rfc_receptores;   // des:RfcReceptores/des:RfcReceptor texts
    int unexpected_children = 0;  // element children other than RfcReceptores and Signature
    QByteArray certificate_der;   // from KeyInfo/X509Data/X509Certificate
};
[[nodiscard]] BodyCheck verify_signed_request(const QByteArray& envelope);

// The text of the first element with this local name (empty when none or unreadable).
[[nodiscard]] QString first_text(const QByteArray& xml, const QString& local_name);
// The local name of the first element child of the SOAP Body (empty when unreadable).
[[nodiscard]] QString body_operation(const QByteArray& envelope);

// Exclusive C14N (no comments) of the first element with this local name, leaving out any descendant
// element named `without` (the enveloped signature). Empty when not found.
[[nodiscard]] QByteArray exclusive_c14n_of(const QByteArray& xml, const QString& local_name,
                                           const QString& without = QString());

// Certificate helpers (DER input).
[[nodiscard]] QString certificate_rfc(const QByteArray& der);
[[nodiscard]] bool certificate_valid_at(const QByteArray& der, const QDateTime& when);
// An e.firma (FIEL) certificate has no organisational unit; a CSD (invoice sealing) certificate names its branch.
[[nodiscard]] bool certificate_is_fiel(const QByteArray& der);
[[nodiscard]] bool rsa_sha1_verify(const QByteArray& der, const QByteArray& data, const QByteArray& signature);

}  // namespace satsim
