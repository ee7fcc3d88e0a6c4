#pragma once
// The e.firma of an RFC account: reading its certificate, its status by validity period, the full check
// before an account stores it, the signing credential for the SAT client, and the texts of the readiness
// and daily expiry warnings (the window shows them). Certificates are read from disk on every call; nothing
// here keeps state, so any thread may call it.
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "core/crypto_x509.h"
#include "security/accounts.h"

namespace quillan {

class UnitOfWork;

inline const QString EFIRMA_VIGENTE = QStringLiteral("VIGENTE");
inline const QString EFIRMA_POR_VENCER = QStringLiteral("POR_VENCER");
inline const QString EFIRMA_CADUCADA = QStringLiteral("CADUCADA");
inline const QString EFIRMA_NO_VIGENTE = QStringLiteral("NO_VIGENTE");
inline const QString EFIRMA_INVALIDA = QStringLiteral("INVALIDA");
// At most this many whole days to expiry makes a valid certificate "POR_VENCER".
inline constexpr int EFIRMA_WARNING_DAYS = 30;

struct CertificateInfo {
    crypto::Certificate certificate;
    QDateTime valid_from;  // UTC
    QDateTime valid_to;    // UTC
    QStringList rfcs;      // RFC candidates of the subject, sorted, without repeats
};

struct CertificateStatus {
    QString status;                       // one of the EFIRMA_* values
    std::optional<QDateTime> valid_from;  // absent for "INVALIDA"
    std::optional<QDateTime> valid_to;
    [[nodiscard]] bool usable() const { return status == EFIRMA_VIGENTE || status == EFIRMA_POR_VENCER; }
};

// The signing credential of an account. `passphrase` and `private_key` are secrets: never log or show them.
struct FielCredential {
    QString rfc;
    QByteArray certificate;  // the .cer file's bytes
    QByteArray private_key;  // the key file's bytes (encrypted PKCS#8)
    QString passphrase;
};

// Every RFC-like text found in `text` (upper-cased first): 3-4 of A-Z, Ñ or &, 6 digits, 3 of A-Z or 0-9.
[[nodiscard]] QStringList rfc_candidates(const QString& text);
// dd/mm/yyyy of the instant's UTC date.
[[nodiscard]] QString efirma_date(const QDateTime& instant);

// Reads and parses the certificate file (DER, else PEM). Throws FileError or CryptoError.
[[nodiscard]] CertificateInfo certificate_info(const QString& cer_path);
// Never fails: an unreadable or missing file is "INVALIDA".
[[nodiscard]] CertificateStatus certificate_status(const QString& cer_path);
// The status of a validity period at the instant `now` (UTC).
[[nodiscard]] QString status_at(const QDateTime& valid_from, const QDateTime& valid_to, const QDateTime& now);

// The eight checks, in order; the first that fails raises ValidationError with its message. Returns the end
// of validity. The key file is the user's own (read as it is, not a sealed copy).
QDateTime validate_efirma(const QString& rfc, const QString& cer_path, const QString& key_path,
                          const QString& password);

// The credential an account signs with; raises ValidationError when its certificate is not usable. Failures
// of reading the sealed key or decrypting the passphrase pass through with their own messages.
[[nodiscard]] FielCredential _fiel(const RfcAccount& account);
// Opens the credential's private key with its passphrase (CryptoError on a wrong passphrase).
[[nodiscard]] crypto::PrivateKey fiel_private_key(const FielCredential& credential);

// Whether an account can sign SAT requests now, and the text shown when it cannot.
struct EfirmaReadiness {
    bool ready = false;
    CertificateStatus status;
    // "La e.firma del RFC {rfc} no está vigente{date}. No se envió ninguna solicitud al SAT."; empty when
    // ready.
    QString message;
};
[[nodiscard]] EfirmaReadiness efirma_readiness(const RfcAccount& account);

// One daily expiry warning that is due today.
struct EfirmaAlert {
    RfcAccount account;
    CertificateStatus status;
    QString message;
};
// The warnings due now: active accounts (database order) whose status is not usable or "POR_VENCER" and
// that were not warned today (local date under config::key_efirma_alert).
[[nodiscard]] std::vector<EfirmaAlert> due_efirma_alerts(UnitOfWork& uow);
// Records that the account was warned today (call when its box closes, whatever the answer).
void mark_efirma_alert_shown(const QString& rfc);

}  // namespace quillan
