/*
 * Opens the certificate and key as a pair, proves that they match and reads the holder's RFC from
 * the certificate subject. A constructed Credential can therefore sign at once.
 */
#include "sat/client/credential.h"

#include <QRegularExpression>

#include "core/errors.h"

namespace quillan::sat {

namespace {
// Three or four letters (Ñ and & included), six digits and three alphanumerics: 12 or 13
// characters.
const QRegularExpression& rfc_pattern() {
    static const QRegularExpression re(QStringLiteral("[A-Z\u00d1&]{3,4}[0-9]{6}[A-Z0-9]{3}"));
    return re;
}
}  // namespace

QString certificate_rfc(const crypto::Certificate& certificate) {
    // The serial number is consulted only when no unique identifier holds an RFC.
    for (const QString& oid : {crypto::OID_X500_UNIQUE_IDENTIFIER, crypto::OID_SERIAL_NUMBER}) {
        for (const QString& value : certificate.subject_values(oid)) {
            // "AAA010101AAA / BBBB010101BBB" yields AAA010101AAA; the part after the slash is
            // ignored.
            const QString first = value.section(QLatin1Char('/'), 0, 0).trimmed().toUpper();
            QRegularExpressionMatch m = rfc_pattern().match(first);
            if (m.hasMatch()) return m.captured(0);
        }
    }
    return {};
}

Credential::Credential(const QByteArray& certificate, const QByteArray& private_key, const QString& passphrase) {
    try {
        certificate_ = crypto::load_certificate(certificate);
    } catch (const CryptoError&) {
        throw CryptoError(QStringLiteral("No se pudo leer el certificado .cer de la e.firma."));
    }
    try {
        key_ = crypto::load_private_key(private_key, passphrase.toUtf8());
    } catch (const CryptoError&) {
        throw CryptoError(QStringLiteral(
            "No fue posible abrir la llave privada .key de la e.firma. Verifique el archivo y la contraseña."));
    }
    if (!crypto::key_matches_certificate(key_, certificate_)) {
        throw CryptoError(QStringLiteral("Los archivos .cer y .key no corresponden a la misma e.firma."));
    }
    // A certificate without a recognisable RFC is still accepted; rfc_ is then empty.
    rfc_ = certificate_rfc(certificate_);
}

QByteArray Credential::sign(const QByteArray& data) const { return key_.sign_sha1(data).toBase64(); }

}  // namespace quillan::sat
