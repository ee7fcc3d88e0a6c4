/*
 * Turns a certificate file into a dated status and builds on it the registration check, the
 * signing credential and the expiry warnings. certificate_info parses the file, status_at
 * classifies its period, and certificate_status joins the two and turns a failure into INVALIDA,
 * so its callers work on a status and not on exceptions. validate_efirma starts from
 * certificate_info instead, because it owes the user a separate message for an unreadable
 * certificate. due_efirma_alerts and mark_efirma_alert_shown share one settings entry per RFC.
 */
#include "security/efirma.h"

#include <QRegularExpression>
#include <set>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "platform/files.h"
#include "security/private_key_store.h"
#include "security/secrets.h"

namespace quillan {

namespace {

// Built per call: certificates are read on worker threads too, and this keeps no shared state.
QRegularExpression rfc_pattern() { return QRegularExpression(QStringLiteral("[A-ZÑ&]{3,4}[0-9]{6}[A-Z0-9]{3}")); }

}  // namespace

// Matches are unanchored and do not overlap, so an RFC is found inside longer text: "abcd010203xy1
// / efg040506z78" gives ABCD010203XY1 and EFG040506Z78. Repeats stay in the list; certificate_info
// removes them.
QStringList rfc_candidates(const QString& text) {
    QStringList found;
    auto it = rfc_pattern().globalMatch(text.toUpper());
    while (it.hasNext()) found << it.next().captured(0);
    return found;
}

// A local evening can print as the next day: 18:30 on 31/12 at UTC-6 is 00:30 UTC, shown as 01/01
// of the new year.
QString efirma_date(const QDateTime& instant) { return instant.toUTC().date().toString(QStringLiteral("dd/MM/yyyy")); }

CertificateInfo certificate_info(const QString& cer_path) {
    CertificateInfo info;
    info.certificate = crypto::load_certificate(platform::read_file(cer_path));
    info.valid_from = info.certificate.not_before;
    info.valid_to = info.certificate.not_after;
    // The set joins both subject fields, drops an RFC that appears in each of them and sorts the
    // rest, so messages list them in a fixed order.
    std::set<QString> rfcs;
    for (const QString& oid : {crypto::OID_X500_UNIQUE_IDENTIFIER, crypto::OID_SERIAL_NUMBER}) {
        for (const QString& value : info.certificate.subject_values(oid)) {
            for (const QString& rfc : rfc_candidates(value)) rfcs.insert(rfc);
        }
    }
    for (const QString& rfc : rfcs) info.rfcs << rfc;
    return info;
}

// The period is half open: valid_from itself counts as valid, valid_to itself as expired. The
// remaining days are UTC calendar days, not 24-hour spans: from 1 March 23:00 to 31 March 01:00
// counts 30 and gives POR_VENCER, while an end on 1 April counts 31 and gives VIGENTE.
QString status_at(const QDateTime& valid_from, const QDateTime& valid_to, const QDateTime& now) {
    if (now < valid_from) return EFIRMA_NO_VIGENTE;
    if (now >= valid_to) return EFIRMA_CADUCADA;
    qint64 days = now.toUTC().date().daysTo(valid_to.toUTC().date());
    return days <= EFIRMA_WARNING_DAYS ? EFIRMA_POR_VENCER : EFIRMA_VIGENTE;
}

CertificateStatus certificate_status(const QString& cer_path) {
    if (cer_path.trimmed().isEmpty()) return {EFIRMA_INVALIDA, std::nullopt, std::nullopt};
    try {
        CertificateInfo info = certificate_info(cer_path);
        // Both dates are filled whenever status_at chose the status; due_efirma_alerts relies on
        // this when it dereferences valid_to.
        return {status_at(info.valid_from, info.valid_to, Clock::now_utc()), info.valid_from, info.valid_to};
    } catch (const std::exception&) {
        return {EFIRMA_INVALIDA, std::nullopt, std::nullopt};
    }
}

QDateTime validate_efirma(const QString& rfc, const QString& cer_path, const QString& key_path,
                          const QString& password) {
    if (password.isEmpty()) {
        throw ValidationError(QStringLiteral("Capture la contraseña de la llave privada .key."));
    }
    CertificateInfo info;
    try {
        info = certificate_info(cer_path);
    } catch (const std::exception&) {
        throw ValidationError(
            QStringLiteral("No se pudo leer el certificado .cer. Compruebe que sea un certificado válido."));
    }
    if (info.rfcs.isEmpty()) {
        throw ValidationError(
            QStringLiteral("No fue posible identificar el RFC dentro del certificado. No se guardó ningún "
                           "cambio; verifique que sea "
                           "la e.firma correcta."));
    }
    // rfc_candidates yields upper-case text, so the argument is raised to match; the message shows
    // the RFC as it was given.
    if (!info.rfcs.contains(rfc.toUpper())) {
        throw ValidationError(QStringLiteral("El certificado no corresponde al RFC %1. RFC identificado: %2.")
                                  .arg(rfc, info.rfcs.join(QStringLiteral(", "))));
    }
    // One clock reading serves both tests, and the very instant of valid_to counts as expired, as
    // in status_at.
    const QDateTime now = Clock::now_utc();
    if (!(now < info.valid_to)) {
        throw ValidationError(
            QStringLiteral("La e.firma caducó el %1. Renueve su e.firma en el SAT antes de registrarla.")
                .arg(efirma_date(info.valid_to)));
    }
    if (now < info.valid_from) {
        throw ValidationError(
            QStringLiteral("El certificado todavía no está vigente (inicia el %1).").arg(efirma_date(info.valid_from)));
    }
    crypto::PrivateKey key;
    // An unreadable file and a wrong password end in the same message, which is why it asks the
    // user to check both.
    try {
        key = crypto::load_private_key(platform::read_file(key_path), password.toUtf8());
    } catch (const std::exception&) {
        throw ValidationError(
            QStringLiteral("No fue posible abrir la llave .key. Verifique el archivo y la contraseña de la e.firma."));
    }
    bool same = false;
    // A comparison that raises CryptoError counts as a mismatch, so the pair is accepted only on a
    // definite yes.
    try {
        same = crypto::key_matches_certificate(key, info.certificate);
    } catch (const CryptoError&) {
        same = false;
    }
    if (!same) {
        throw ValidationError(QStringLiteral("Los archivos .cer y .key no corresponden a la misma e.firma."));
    }
    return info.valid_to;
}

// The status is settled before the key is unsealed or the passphrase decrypted, so an unusable
// certificate stops the call before secrets reach memory.
FielCredential _fiel(const RfcAccount& account) {
    CertificateStatus status = certificate_status(account.cer_path);
    if (!status.usable()) {
        QString detail =
            status.valid_to ? QStringLiteral("; vencimiento: ") + efirma_date(*status.valid_to) : QString();
        // The three-argument arg() replaces all markers in one pass, so a "%1" inside a value is
        // not taken for a marker.
        throw ValidationError(QStringLiteral("La e.firma del RFC %1 no está vigente (%2)%3. Actualice la e.firma desde "
                                             "Configuración. No se puede autenticar ante SAT.")
                                  .arg(account.rfc, status.status, detail));
    }
    FielCredential credential;
    credential.rfc = account.rfc;
    credential.certificate = platform::read_file(account.cer_path);
    credential.private_key = read_key(account.key_path);
    credential.passphrase = decrypt_secret(account.encrypted_passphrase);
    return credential;
}

// Unsealing took off only the outer layer, so the passphrase is still needed here. It is passed as
// UTF-8, as in validate_efirma, so a password accepted there gives the same bytes.
crypto::PrivateKey fiel_private_key(const FielCredential& credential) {
    return crypto::load_private_key(credential.private_key, credential.passphrase.toUtf8());
}

// Only the certificate is examined; a key that cannot be unsealed or a passphrase that cannot be
// decrypted shows up later, in _fiel.
EfirmaReadiness efirma_readiness(const RfcAccount& account) {
    EfirmaReadiness r;
    r.status = certificate_status(account.cer_path);
    r.ready = r.status.usable();
    if (!r.ready) {
        QString date = r.status.valid_to
                           ? QStringLiteral(" (venció el ") + efirma_date(*r.status.valid_to) + QStringLiteral(")")
                           : QString();
        r.message = QStringLiteral("La e.firma del RFC %1 no está vigente%2. No se envió ninguna solicitud al SAT.")
                        .arg(account.rfc, date);
    }
    return r;
}

// Reports without recording: until mark_efirma_alert_shown runs, another call on the same day
// returns the same warning.
std::vector<EfirmaAlert> due_efirma_alerts(UnitOfWork& uow) {
    const QString today = Clock::today().toString(Qt::ISODate);
    auto settings = config::settings();
    std::vector<EfirmaAlert> alerts;
    for (const RfcAccount& account : list_rfc_accounts(uow)) {
        if (account.active == 0) continue;
        CertificateStatus status = certificate_status(account.cer_path);
        if (status.status == EFIRMA_VIGENTE) continue;
        // An account never warned has no entry, which reads as an empty string and so differs from
        // today.
        if (settings->value(config::key_efirma_alert(account.rfc)).toString() == today) continue;
        QString message;
        if (status.status == EFIRMA_POR_VENCER) {
            message = QStringLiteral("La e.firma de %1 vence el %2. Actualícela antes de su vencimiento.")
                          .arg(account.rfc, efirma_date(*status.valid_to));
        } else if (status.status == EFIRMA_CADUCADA) {
            message = QStringLiteral("La e.firma de %1 caducó el %2. Debe actualizarla para generar solicitudes SAT.")
                          .arg(account.rfc, efirma_date(*status.valid_to));
        } else {
            // Takes INVALIDA, which has no dates, and NO_VIGENTE, so valid_to is not read here.
            message = QStringLiteral("No se pudo validar la vigencia de la e.firma de %1. Revise el certificado.")
                          .arg(account.rfc);
        }
        alerts.push_back({account, status, message});
    }
    return alerts;
}

// The key and the ISO format must stay those that due_efirma_alerts compares as text.
void mark_efirma_alert_shown(const QString& rfc) {
    auto settings = config::settings();
    settings->setValue(config::key_efirma_alert(rfc), Clock::today().toString(Qt::ISODate));
    settings->sync();
}

}  // namespace quillan
