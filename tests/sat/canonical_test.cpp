// The signed fragments byte for byte: the protocol's digest test vectors, built by the same functions the
// client sends with, and the canonical escaping of attribute and text values.
#include <gtest/gtest.h>

#include <functional>

#include "core/errors.h"
#include "sat/client/canonical.h"
#include "sat/client/mass_download.h"

namespace quillan::sat {
namespace {

// Pins the exact bytes the client signs. Each request vector builds an operation element, compares
// its canonical() text with the expected XML and then compares digest_value() of the same bytes,
// since one moved attribute or space would change the digest. The later tests take the pieces
// apart: escaping, attribute order, and the rules that refuse a request while it is still being
// built. Times come from ISO text, read as UTC when it ends in Z and as local time otherwise.
QDateTime at(const char* text) { return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate); }

// Serves as requester and as issuer or receiver at once, which is why the same value fills two
// attributes in the first two vectors.
const QString RFC = QStringLiteral("PELJ800101AB1");

TEST(DigestVectors, RequestElementsReproduceTheProtocolTable) {
    struct Case {
        const char* name;
        // Kept as a function so that the element is built inside the loop, under the trace that
        // names its case.
        std::function<OperationElement()> build;
        const char* canonical;
        // 28 base64 characters, which is 20 bytes, the length of a SHA-1 digest.
        const char* digest;
    };
    const Case cases[] = {
        {"Emitidos",
         [] {
             // The receivers filter becomes child elements, not an attribute, so this is the one
             // vector whose inner element has content.
             SolicitudFiltros f;
             f.rfc_receptores = {QStringLiteral("XAXX010101000")};
             return issued_request_element(RFC, at("2025-05-01T00:00:00"), at("2025-05-31T23:59:59"), RFC,
                                           TIPO_METADATA, f);
         },
         "<des:SolicitaDescargaEmitidos xmlns:des=\"http://DescargaMasivaTerceros.sat.gob.mx\"><des:solicitud "
         "EstadoComprobante=\"Todos\" FechaFinal=\"2025-05-31T23:59:59\" FechaInicial=\"2025-05-01T00:00:00\" "
         "RfcEmisor=\"PELJ800101AB1\" RfcSolicitante=\"PELJ800101AB1\" TipoSolicitud=\"Metadata\"><des:RfcReceptores>"
         "<des:RfcReceptor>XAXX010101000</des:RfcReceptor></des:RfcReceptores></des:solicitud>"
         "</des:SolicitaDescargaEmitidos>",
         "bbbxtnPPSAmqZaJfIXzKBKLqnNc="},
        {"Recibidos",
         [] {
             // Without filters the inner element is empty, yet canonical XML writes a start and an
             // end tag, never the short form. On the received side TIPO_CFDI yields "Vigente".
             return received_request_element(RFC, at("2025-05-01T00:00:00"), at("2025-05-31T23:59:59"), RFC, TIPO_CFDI,
                                             {});
         },
         "<des:SolicitaDescargaRecibidos xmlns:des=\"http://DescargaMasivaTerceros.sat.gob.mx\"><des:solicitud "
         "EstadoComprobante=\"Vigente\" FechaFinal=\"2025-05-31T23:59:59\" FechaInicial=\"2025-05-01T00:00:00\" "
         "RfcReceptor=\"PELJ800101AB1\" RfcSolicitante=\"PELJ800101AB1\" TipoSolicitud=\"CFDI\"></des:solicitud>"
         "</des:SolicitaDescargaRecibidos>",
         "+WSgj7RDbuiTNHsuZwoLek3lXMo="},
        {"Folio", [] { return folio_request_element(RFC, QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")); },
         "<des:SolicitaDescargaFolio xmlns:des=\"http://DescargaMasivaTerceros.sat.gob.mx\"><des:solicitud "
         "Folio=\"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\" RfcSolicitante=\"PELJ800101AB1\"></des:solicitud>"
         "</des:SolicitaDescargaFolio>",
         "/818JM46RwzemGlByqv8WJl3IJc="},
        {"Verifica", [] { return verify_element(RFC, QStringLiteral("11111111-2222-4333-8444-555555555555")); },
         "<des:VerificaSolicitudDescarga xmlns:des=\"http://DescargaMasivaTerceros.sat.gob.mx\"><des:solicitud "
         "IdSolicitud=\"11111111-2222-4333-8444-555555555555\" RfcSolicitante=\"PELJ800101AB1\"></des:solicitud>"
         "</des:VerificaSolicitudDescarga>",
         "FXWUXd4WPwGFJixPA81M6o27mLI="},
        {"Descarga", [] { return download_element(RFC, QStringLiteral("11111111-2222-4333-8444-555555555555_01")); },
         "<des:PeticionDescargaMasivaTercerosEntrada xmlns:des=\"http://DescargaMasivaTerceros.sat.gob.mx\">"
         "<des:peticionDescarga IdPaquete=\"11111111-2222-4333-8444-555555555555_01\" "
         "RfcSolicitante=\"PELJ800101AB1\"></des:peticionDescarga></des:PeticionDescargaMasivaTercerosEntrada>",
         "6/jP86/tJeSPba/mbrDJ/LN7mAw="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray canonical = c.build().canonical();
        // Text first, digest second: a wrong element shows up here as readable XML, while a
        // failure of the digest alone points at the hashing.
        EXPECT_EQ(canonical, QByteArray(c.canonical));
        EXPECT_EQ(digest_value(canonical), QByteArray(c.digest));
    }
}

TEST(DigestVectors, AuthenticationTimestamp) {
    // wsu_time() writes three decimals, so 17:00:00 becomes 17:00:00.000Z. The two times are five
    // minutes apart.
    const QByteArray ts =
        canonical_timestamp(wsu_time(at("2025-06-02T17:00:00Z")), wsu_time(at("2025-06-02T17:05:00Z")));
    EXPECT_EQ(ts,
              QByteArray("<u:Timestamp xmlns:u=\"http://docs.oasis-open.org/wss/2004/01/"
                         "oasis-200401-wss-wssecurity-utility-1.0.xsd\" u:Id=\"_0\"><u:Created>2025-06-02T17:00:00.000Z"
                         "</u:Created><u:Expires>2025-06-02T17:05:00.000Z</u:Expires></u:Timestamp>"));
    EXPECT_EQ(digest_value(ts), QByteArray("akXWHBMsq0RWz+WrwoQ3wNa7ZrE="));
}

TEST(Canonical, EscapesAndOrdersAsExclusiveC14N) {
    // In an attribute the quote, tab, line feed and carriage return are escaped along with & and
    // <, while > stays. A parser would turn bare white space of that kind into plain spaces, and
    // the signed value would change.
    EXPECT_EQ(escape_attribute(QStringLiteral("H&E<\"x>\t\n\rÑ")), QByteArray("H&amp;E&lt;&quot;x>&#x9;&#xA;&#xD;Ñ"));
    // In text the roles swap: > is escaped and the quote stays. The carriage return still becomes
    // a reference, since a parser would read a bare one as a line feed.
    EXPECT_EQ(escape_text(QStringLiteral("H&E<\"x>\r")), QByteArray("H&amp;E&lt;\"x&gt;&#xD;"));
    // Code-point order puts upper case before lower case and leaves out empty values.
    EXPECT_EQ(sorted_attributes({{QStringLiteral("b"), QStringLiteral("1")},
                                 {QStringLiteral("TipoSolicitud"), QStringLiteral("CFDI")},
                                 {QStringLiteral("Complemento"), QString()},
                                 {QStringLiteral("RfcACuentaTerceros"), QStringLiteral("A")},
                                 {QStringLiteral("RfcEmisor"), QStringLiteral("B")}}),
              QByteArray(" RfcACuentaTerceros=\"A\" RfcEmisor=\"B\" TipoSolicitud=\"CFDI\" b=\"1\""));
}

TEST(RequestRules, PeriodAndTypeAreCheckedBeforeAnythingIsSent) {
    struct Case {
        const char* start;
        const char* end;
        QString tipo;
        const char* message;
    };
    // Equal instants are refused as well as reversed ones, so the start must be strictly earlier.
    // The last row has a valid period, which leaves the type as the only reason to refuse.
    const Case cases[] = {
        {"2025-05-01T00:00:00", "2025-05-01T00:00:00", TIPO_CFDI,
         "La fecha inicial debe ser anterior a la fecha final."},
        {"2025-05-02T00:00:00", "2025-05-01T00:00:00", TIPO_CFDI,
         "La fecha inicial debe ser anterior a la fecha final."},
        {"2025-05-01T00:00:00", "2025-05-02T00:00:00", QStringLiteral("XML"),
         "El tipo de solicitud debe ser CFDI o Metadata."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The issued and received builders must give the same message for the same mistake.
        for (bool issued : {true, false}) {
            try {
                (void)(issued ? issued_request_element(RFC, at(c.start), at(c.end), RFC, c.tipo, {})
                              : received_request_element(RFC, at(c.start), at(c.end), RFC, c.tipo, {}));
                ADD_FAILURE() << "accepted";
            } catch (const ValidationError& e) {
                EXPECT_EQ(e.message(), QString::fromUtf8(c.message));
            }
        }
    }
    // Received metadata may include cancelled documents; only received XML is limited to "Vigente".
    EXPECT_TRUE(
        received_request_element(RFC, at("2025-05-01T00:00:00"), at("2025-05-01T00:00:01"), RFC, TIPO_METADATA, {})
            .canonical()
            .contains("EstadoComprobante=\"Todos\""));
    // The first vector passes with one receiver; six are refused while the element is being built,
    // before any digest is taken.
    SolicitudFiltros six;
    six.rfc_receptores = {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"),
                          QStringLiteral("D"), QStringLiteral("E"), QStringLiteral("F")};
    EXPECT_THROW(
        (void)issued_request_element(RFC, at("2025-05-01T00:00:00"), at("2025-05-02T00:00:00"), RFC, TIPO_CFDI, six),
        ValidationError);
}

}  // namespace
}  // namespace quillan::sat
