// The client's signatures checked independently of how they were made: libxml2's exclusive C14N of the
// element as it sits in the message, SHA-1 against DigestValue, RSA-SHA1 with the certificate's public key.
#include <gtest/gtest.h>

#include <functional>

#include "core/clock.h"
#include "core/errors.h"
#include "sat/client/mass_download.h"
#include "sat/client/soap.h"
#include "support/sat_helpers.h"
#include "support/temp_env.h"
#include "xml_signature.h"

namespace quillan::sat {
namespace {

// Text without an offset is read as local time, and text that does not parse gives an invalid
// QDateTime rather than an error.
QDateTime at(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }

class SignatureTest : public ::testing::Test {
protected:
    // The order of these three members matters: the e.firma files are written under env_, and the
    // credential is then read from those files.
    test::TempEnv env_;
    test::TestEfirma efirma_ = test::make_test_efirma(env_.path(QStringLiteral("fiel")));
    Credential credential_ = test::credential_of(efirma_);
};

struct SignedCase {
    const char* name;
    // Building is put off until the loop calls it, so a failure inside a builder is reported under
    // the name of its case.
    std::function<OperationElement()> build;
};

// The builders capture rfc by value because they are called after this function has returned.
std::vector<SignedCase> signed_cases() {
    const QString rfc = test::TEST_RFC;
    return {
        {"Emitidos",
         [rfc] {
             SolicitudFiltros f;
             f.rfc_receptores = {QStringLiteral("H&E951128469")};
             // Quote, angle brackets, ampersand and tab test attribute escaping. Canonical XML
             // writes the tab as a character reference and leaves > as it is, so an ordinary
             // escaping routine would give other bytes and another digest.
             f.complemento = QStringLiteral("a\"b<c>&d\te");
             return issued_request_element(rfc, at("2025-05-01T00:00:00"), at("2025-05-31T23:59:59"), rfc, TIPO_CFDI,
                                           f);
         }},
        {"Recibidos",
         [rfc] {
             SolicitudFiltros f;
             // Ñ takes two bytes in UTF-8, so a digest over any other encoding would not match.
             f.rfc_emisor = QStringLiteral("ÑAÑ010101AB1");
             return received_request_element(rfc, at("2025-05-01T00:00:00"), at("2025-05-31T23:59:59"), rfc,
                                             TIPO_METADATA, f);
         }},
        {"Folio", [rfc] { return folio_request_element(rfc, QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")); }},
        {"Verifica", [rfc] { return verify_element(rfc, QStringLiteral("11111111-2222-4333-8444-555555555555")); }},
        {"Descarga",
         [rfc] { return download_element(rfc, QStringLiteral("11111111-2222-4333-8444-555555555555_01")); }},
    };
}

TEST_F(SignatureTest, EveryRequestVerifiesIndependentlyAndCanonicalFormsAgree) {
    for (const SignedCase& c : signed_cases()) {
        SCOPED_TRACE(c.name);
        const OperationElement element = c.build();
        const QByteArray envelope = signed_envelope(credential_, element);
        const QString operation = QString::fromLatin1(element.operation());
        // libxml2's canonical form of the element inside the envelope, signature left out, is what we digested.
        EXPECT_EQ(satsim::exclusive_c14n_of(envelope, operation, QStringLiteral("Signature")), element.canonical());
        const satsim::BodyCheck check = satsim::verify_signed_request(envelope);
        EXPECT_TRUE(check.signature_ok) << check.reason.toStdString();
        EXPECT_EQ(check.operation, operation);
        EXPECT_EQ(check.attributes.at(QStringLiteral("RfcSolicitante")), test::TEST_RFC);
        // Reads the RFC from the certificate carried in the message, not from the credential,
        // which shows that the right certificate was embedded.
        EXPECT_EQ(satsim::certificate_rfc(check.certificate_der), test::TEST_RFC);
        // KeyInfo names the certificate by issuer and decimal serial.
        const QByteArray serial =
            "<X509SerialNumber>" + credential_.certificate().serial_decimal.toUtf8() + "</X509SerialNumber>";
        // The issuer name has to be escaped before the search, since the envelope holds it as XML
        // text.
        const QByteArray issuer =
            "<X509IssuerName>" + escape_text(credential_.certificate().issuer_rfc2253) + "</X509IssuerName>";
        EXPECT_TRUE(envelope.contains(serial));
        EXPECT_TRUE(envelope.contains(issuer));
    }
}

TEST_F(SignatureTest, TamperedRequestsAreRefused) {
    const OperationElement element = download_element(test::TEST_RFC, QStringLiteral("ABC_01"));
    const QByteArray good = signed_envelope(credential_, element);
    struct Tamper {
        const char* name;
        QByteArray from;
        QByteArray to;
        const char* reason;
    };
    // The first two edits break the digest comparison and the third breaks only the signature.
    // Adding A to the digest also alters the signed part, yet the digest message is expected, so
    // the digest must be compared before the signature. The third edit leaves element and digest
    // matching, which lets the check reach the RSA step.
    const Tamper cases[] = {
        {"package id", "IdPaquete=\"ABC_01\"", "IdPaquete=\"ABC_02\"", "DigestValue no coincide"},
        {"digest", "<DigestValue>", "<DigestValue>A", "DigestValue no coincide"},
        {"signed info", "<Reference URI=\"\">", "<Reference URI=\"\" Id=\"x\">",
         "SignatureValue no verifica con el certificado"},
    };
    for (const Tamper& t : cases) {
        SCOPED_TRACE(t.name);
        QByteArray bad = good;
        // If the text were not found, replace would change nothing and the case would be testing
        // the good envelope.
        ASSERT_TRUE(bad.contains(t.from));
        bad.replace(t.from, t.to);
        const satsim::BodyCheck check = satsim::verify_signed_request(bad);
        EXPECT_FALSE(check.signature_ok);
        EXPECT_EQ(check.reason, QString::fromUtf8(t.reason));
    }
}

TEST_F(SignatureTest, AuthenticationIsSignedOverItsTimestampAndExpiresAfterFiveMinutes) {
    const QDateTime created = Clock::now_utc();
    const QByteArray envelope = auth_envelope(credential_, created, QStringLiteral("uuid-0f0e0d0c-1"));
    // The canonical form is built here from the two times alone. 300 seconds after creation is the
    // five-minute life the envelope must state.
    const QByteArray canonical = canonical_timestamp(wsu_time(created), wsu_time(created.addSecs(300)));
    EXPECT_EQ(satsim::exclusive_c14n_of(envelope, QStringLiteral("Timestamp")), canonical);
    const QByteArray digest = "<DigestValue>" + digest_value(canonical) + "</DigestValue>";
    EXPECT_TRUE(envelope.contains(digest));

    struct Case {
        const char* name;
        QDateTime now;
        QByteArray from, to;
        bool ok;
    };
    // Expiry falls at 300 s, so 1 s passes and 301 s does not. Moving Created back one second
    // leaves the time valid but breaks the digest. In the last case the reference names an id that
    // the envelope was not given. Empty from and to mean that the message is sent unchanged.
    const Case cases[] = {
        {"fresh", created.addSecs(1), {}, {}, true},
        {"expired", created.addSecs(301), {}, {}, false},
        {"tampered", created.addSecs(1), "<u:Created>" + wsu_time(created).toUtf8(),
         "<u:Created>" + wsu_time(created.addSecs(-1)).toUtf8(), false},
        {"other token id", created.addSecs(1), "URI=\"#uuid-0f0e0d0c-1\"", "URI=\"#uuid-otro\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray message = envelope;
        if (!c.from.isEmpty()) {
            ASSERT_TRUE(message.contains(c.from));
            message.replace(c.from, c.to);
        }
        const satsim::AuthCheck check = satsim::verify_auth_message(message, c.now);
        EXPECT_EQ(check.ok, c.ok) << check.reason.toStdString();
    }
}

TEST_F(SignatureTest, CredentialReportsTheHolderAndKeepsThePassphraseOutOfItsErrors) {
    EXPECT_EQ(credential_.rfc(), test::TEST_RFC);
    // A legal entity's certificate carries "RFC / RFC of the representative".
    test::TestCertificate moral;
    moral.unique_identifier = QStringLiteral("EJE010101AB2 / PELJ800101AB1");
    moral.not_before = Clock::now_utc().addDays(-1);
    moral.not_after = Clock::now_utc().addDays(100);
    // The new certificate is combined with the key of the test e.firma. A pair that does not match
    // is refused, as the "other key" case below shows, so test_certificate_der has to issue for
    // that same key.
    const Credential company(test::test_certificate_der(moral), test::file_bytes(efirma_.key), efirma_.passphrase);
    EXPECT_EQ(company.rfc(), QStringLiteral("EJE010101AB2"));

    struct Case {
        const char* name;
        QByteArray cer, key;
        QString passphrase;
        const char* message;
    };
    // A distinctive text, so that finding it in an error can only mean that the passphrase leaked
    // into it.
    const QString secret = QStringLiteral("clave-equivocada-9");
    const Case cases[] = {
        {"wrong passphrase", test::file_bytes(efirma_.cer), test::file_bytes(efirma_.key), secret,
         "No fue posible abrir la llave privada .key de la e.firma. Verifique el archivo y la contraseña."},
        {"other key", test::file_bytes(efirma_.cer), test::file_bytes(efirma_.other_key), efirma_.passphrase,
         "Los archivos .cer y .key no corresponden a la misma e.firma."},
        {"not a certificate", QByteArray("basura"), test::file_bytes(efirma_.key), efirma_.passphrase,
         "No se pudo leer el certificado .cer de la e.firma."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The temporary is made only for its constructor, which must throw. An exception other
            // than CryptoError is not caught here and fails the test.
            Credential(c.cer, c.key, c.passphrase);
            ADD_FAILURE() << "accepted";
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
            // what() is searched as well as comparing message(), since the two texts may be put
            // together differently. The search matters in the first case, the only one that passes
            // the secret.
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains(secret));
        }
    }
}

}  // namespace
}  // namespace quillan::sat
