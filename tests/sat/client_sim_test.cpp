// The CFDI client against the loopback SAT over HTTPS: every operation, the SAT's refusals and codes, the
// faults of a flaky service reaching the caller as their kinds, and no secret in any journal, log or error.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QProcess>
#include <QUrl>
#include <QUuid>

#include "core/clock.h"
#include "core/config.h"
#include "core/crypto_testing.h"
#include "core/errors.h"
#include "core/process_log.h"
#include "sat/client/sat_client.h"
#include "sat/client/soap.h"
#include "sat/journal.h"
#include "sat/resilience.h"
#include "support/sat_helpers.h"
#include "support/sat_simulator.h"
#include "support/temp_env.h"

namespace quillan::sat {
namespace {

// Runs SatClient against a simulator that serves CFDI files written to a temporary folder. The
// usual path is Autenticacion for a token, a Solicita call for a request id,
// VerificaSolicitudDescarga for the state and package names, and DescargaMasiva for the zip in
// base64. Refusals with a SAT code come back inside the JSON answer, while SOAP faults and
// transport failures are thrown. Scripted lives and faults are queued in the simulator before the
// call they are meant for. The pinned clock is global, so the fixture releases it after each test.
const QString RFC = test::TEST_RFC;
const QString OTHER = QStringLiteral("EKU9003173C9");

// Upper case without braces, the form that the file names and the metadata row are compared with
// below.
QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// Counted back from today, so the documents stay inside the period of start() and end() whenever
// the tests run.
QString day(int days_ago) {
    return QDate::currentDate().addDays(-days_ago).toString(Qt::ISODate) + QStringLiteral("T10:00:00");
}

struct Docs {
    QString folder;
    QString issued_a, issued_b, received, received_cancelled;
};

// Writes two documents issued by RFC and two received by it, which is where the counts in the
// tests come from. Nothing written here marks one as cancelled; the fixture tells the simulator.
Docs write_docs(const QString& folder) {
    Docs d{folder, uuid(), uuid(), uuid(), uuid()};
    test::write_mini_cfdi(folder, {d.issued_a, RFC, QStringLiteral("XAXX010101000"), day(10)});
    test::write_mini_cfdi(folder, {d.issued_b, RFC, OTHER, day(5)});
    test::write_mini_cfdi(folder, {d.received, OTHER, RFC, day(3)});
    test::write_mini_cfdi(folder, {d.received_cancelled, OTHER, RFC, day(2)});
    return d;
}

class ClientSimTest : public ::testing::Test {
protected:
    // The body runs after the members are initialised, so the simulator already exists and can be
    // told which document is cancelled.
    ClientSimTest() {
        satsim::StatusEntry cancelled;
        cancelled.estado = QStringLiteral("Cancelado");
        sat_->set_status(docs_.received_cancelled, cancelled);
    }
    // A null QDateTime releases the pinned clock. Doing it here also covers a test that leaves
    // early on a failed ASSERT or an exception.
    ~ClientSimTest() override { Clock::set_fixed(QDateTime()); }

    // The period runs from midnight thirty days back to the last second of today. The documents
    // are dated 10, 5, 3 and 2 days back, so all four fall inside.
    QDateTime start() const { return QDateTime(QDate::currentDate().addDays(-30), QTime(0, 0)); }
    QDateTime end() const { return QDateTime(QDate::currentDate(), QTime(23, 59, 59)); }

    void set(const QString& key, const QString& value) {
        auto s = config::settings();
        s->setValue(key, value);
        s->sync();
    }

    // The order matters, since members are built from top to bottom: env_ gives the paths, and the
    // documents are written before sat_ takes their folder. Destruction runs the other way, so the
    // simulator goes before the environment it reads from.
    test::TempEnv env_;
    test::TestEfirma efirma_ = test::make_test_efirma(env_.path(QStringLiteral("fiel")));
    Docs docs_ = write_docs(env_.path(QStringLiteral("sat-data")));
    test::SatSimulator sat_{docs_.folder};
    SatClient client_{test::credential_of(efirma_)};
};

// ordered_json keeps insertion order, so comparing this list checks the order of the keys as well
// as their names.
std::vector<std::string> keys_of(const ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    return keys;
}

TEST_F(ClientSimTest, IssuedRequestGoesFromAuthenticationToTheDownloadedPackage) {
    const QString token = client_.Autenticacion();
    ASSERT_FALSE(token.isEmpty());
    const ordered_json request = client_.SolicitaDescargaEmitidos(token, RFC, start(), end(), RFC);
    EXPECT_EQ(keys_of(request),
              (std::vector<std::string>{"id_solicitud", "rfc_solicitante", "cod_estatus", "mensaje"}));
    EXPECT_EQ(result_field(request, "cod_estatus", "CodEstatus"), QStringLiteral("5000"));
    EXPECT_EQ(result_field(request, "mensaje", "Mensaje"), QStringLiteral("Solicitud Aceptada"));
    const QString id = result_field(request, "id_solicitud", "IdSolicitud");
    ASSERT_FALSE(id.isEmpty());

    // Each step fetches a new token. Three authentications plus request, verification and download
    // make the six requests expected of received() below.
    const ordered_json status = client_.VerificaSolicitudDescarga(client_.Autenticacion(), RFC, id);
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"cod_estatus", "mensaje", "estado_solicitud",
                                                         "codigo_estado_solicitud", "numero_cfdis", "paquetes"}));
    EXPECT_EQ(result_field(status, "estado_solicitud", "EstadoSolicitud"), QStringLiteral("3"));
    // Both issued documents lie in the period; the two received ones do not count here.
    EXPECT_EQ(result_field(status, "numero_cfdis", "NumeroCFDIs"), QStringLiteral("2"));
    const QStringList packages = result_packages(status);
    // One package, named after the request id plus _01. It is an ASSERT because front() needs a
    // list that is not empty.
    ASSERT_EQ(packages, QStringList{id + QStringLiteral("_01")});

    const ordered_json download = client_.DescargaMasiva(client_.Autenticacion(), RFC, packages.front());
    EXPECT_EQ(result_field(download, "cod_estatus", "CodEstatus"), QStringLiteral("5000"));
    const QByteArray zip =
        QByteArray::fromBase64(QByteArray::fromStdString(download["paquete_b64"].get<std::string>()));
    const auto entries = test::unzip(zip);
    ASSERT_EQ(entries.size(), 2u);
    // The entry must equal the source file byte for byte, so neither the zip nor the base64 step
    // altered it.
    EXPECT_EQ(entries.at(docs_.issued_a + QStringLiteral(".xml")),
              test::file_bytes(docs_.folder + QLatin1Char('/') + docs_.issued_a + QStringLiteral(".xml")));

    // What went over the wire: quoted SOAPAction, the token as WRAP, issued XML requested with "Todos".
    const auto received = sat_->received();
    ASSERT_GE(received.size(), 6u);
    // The list is in order of arrival: 0 is the authentication and 1 the issued request. The inner
    // quotes belong to the header value itself.
    EXPECT_EQ(received[0].soap_action, QByteArray("\"http://DescargaMasivaTerceros.gob.mx/IAutenticacion/Autentica\""));
    EXPECT_TRUE(received[0].authorization.isEmpty());
    // (The simulator's HTTP library hands header values over percent-decoded.)
    const QByteArray wrap = "WRAP access_token=\"" + QUrl::fromPercentEncoding(token.toUtf8()).toUtf8() + '"';
    EXPECT_EQ(received[1].authorization, wrap);
    EXPECT_TRUE(received[1].body.contains("EstadoComprobante=\"Todos\""));
    for (const auto& r : received)
        EXPECT_NE(r.outcome, QStringLiteral("fault:InvalidSecurity")) << r.operation.toStdString();
}

TEST_F(ClientSimTest, ReceivedXmlIsAskedAsVigenteAndReceivedMetadataIncludesCancelled) {
    struct Case {
        QString tipo;
        const char* estado;
        const char* numero;
    };
    const Case cases[] = {{TIPO_CFDI, "EstadoComprobante=\"Vigente\"", "1"},
                          {TIPO_METADATA, "EstadoComprobante=\"Todos\"", "2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tipo.toStdString());
        const ordered_json request =
            client_.SolicitaDescargaRecibidos(client_.Autenticacion(), RFC, start(), end(), RFC, c.tipo);
        ASSERT_EQ(result_field(request, "cod_estatus", ""), QStringLiteral("5000"));
        // Read before the verification, which would put its own requests at the back of the list.
        EXPECT_TRUE(sat_->received().back().body.contains(c.estado));
        const ordered_json status =
            client_.VerificaSolicitudDescarga(client_.Autenticacion(), RFC, result_field(request, "id_solicitud", ""));
        EXPECT_EQ(result_field(status, "numero_cfdis", ""), QString::fromLatin1(c.numero));
        if (c.tipo == TIPO_METADATA) {
            // value(0) gives an empty string for an empty list instead of reading out of range.
            const QString package = result_packages(status).value(0);
            const ordered_json download = client_.DescargaMasiva(client_.Autenticacion(), RFC, package);
            const auto entries =
                test::unzip(QByteArray::fromBase64(QByteArray::fromStdString(download["paquete_b64"])));
            // Metadata comes as one text file for both documents, whereas the XML package above
            // holds one file per document.
            ASSERT_EQ(entries.size(), 1u);
            const QByteArray text = entries.begin()->second;
            EXPECT_TRUE(text.startsWith("Uuid~RfcEmisor~NombreEmisor~"));
            // Uuid and RfcEmisor are the first two columns, so the row of the cancelled document
            // starts with these two values joined by ~.
            const QByteArray row_start = docs_.received_cancelled.toUtf8() + "~" + OTHER.toUtf8();
            EXPECT_TRUE(text.contains(row_start));
        }
    }
}

TEST_F(ClientSimTest, RequestsTheSatWouldRefuseGetItsCodes) {
    // The two rows about tokens pass something else; the others use this valid one, so that they
    // fail for the reason they name.
    const QString token = client_.Autenticacion();
    struct Case {
        const char* name;
        std::function<ordered_json()> call;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"requesting RFC is not the signer's",
         [&] { return client_.SolicitaDescargaEmitidos(token, OTHER, start(), end(), RFC); }, "303",
         "Sello No Corresponde con RfcSolicitante"},
        {"issuer is not the signer",
         [&] { return client_.SolicitaDescargaEmitidos(token, RFC, start(), end(), OTHER); }, "303",
         "Sello No Corresponde con RfcEmisor"},
        {"no token", [&] { return client_.VerificaSolicitudDescarga(QString(), RFC, QStringLiteral("X")); }, "300",
         "Usuario No Válido"},
        {"unknown token",
         [&] { return client_.VerificaSolicitudDescarga(QStringLiteral("abc"), RFC, QStringLiteral("X")); }, "300",
         "Usuario No Válido"},
        {"unknown request", [&] { return client_.VerificaSolicitudDescarga(token, RFC, QStringLiteral("X")); }, "5004",
         "No se encontró la solicitud"},
        {"unknown package", [&] { return client_.DescargaMasiva(token, RFC, QStringLiteral("X_01")); }, "5004",
         "No se encontró la información del paquete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These refusals are ordinary answers: the call returns instead of throwing, and the
        // reason is in the code and the message.
        const ordered_json answer = c.call();
        EXPECT_EQ(result_field(answer, "cod_estatus", ""), QString::fromLatin1(c.code));
        EXPECT_EQ(result_field(answer, "mensaje", ""), QString::fromUtf8(c.message));
        // A refused request leaves no id to follow up. Verification answers have no such field,
        // and the lookup gives an empty string for them too.
        EXPECT_TRUE(result_field(answer, "id_solicitud", "").isEmpty());
    }
}

TEST_F(ClientSimTest, HandBuiltMessagesTheClientNeverSendsAreRefused) {
    const Credential credential = test::credential_of(efirma_);
    const QString token = client_.Autenticacion();
    // Goes beneath the client, straight to soap_call(), so that an envelope can carry what the
    // client's own builders would not produce.
    auto post = [&](const QByteArray& envelope) {
        return soap_call({config::sat_endpoint(QStringLiteral("solicitud")),
                          "http://DescargaMasivaTerceros.sat.gob.mx/ISolicitaDescargaService/SolicitaDescargaRecibidos",
                          envelope,
                          token,
                          {}});
    };
    // Received XML including cancelled documents: the 1.5 rule.
    const OperationElement todos("SolicitaDescargaRecibidos", "solicitud",
                                 {{QStringLiteral("EstadoComprobante"), QStringLiteral("Todos")},
                                  {QStringLiteral("FechaInicial"), sat_datetime(start())},
                                  {QStringLiteral("FechaFinal"), sat_datetime(end())},
                                  {QStringLiteral("RfcReceptor"), RFC},
                                  {QStringLiteral("RfcSolicitante"), RFC},
                                  {QStringLiteral("TipoSolicitud"), TIPO_CFDI}});
    AnswerNode answer = post(signed_envelope(credential, todos));
    const AnswerNode* result = answer.find(QStringLiteral("SolicitaDescargaRecibidosResult"));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->attribute(QStringLiteral("CodEstatus")), QStringLiteral("301"));
    EXPECT_EQ(
        result->attribute(QStringLiteral("Mensaje")),
        QStringLiteral("XML Mal Formado:La solicitud de descarga no es válida. No se permite la descarga de xml que "
                       "se encuentren cancelados."));
    // One byte changed after signing.
    QByteArray tampered =
        signed_envelope(credential, received_request_element(RFC, start(), end(), RFC, TIPO_CFDI, {}));
    // The length stays the same and the XML well formed, but the digest was taken over "CFDI" and
    // no longer fits. Hence 302, a different code from the 301 for bad content.
    tampered.replace("TipoSolicitud=\"CFDI\"", "TipoSolicitud=\"CFDJ\"");
    answer = post(tampered);
    EXPECT_EQ(answer.find(QStringLiteral("SolicitaDescargaRecibidosResult"))->attribute(QStringLiteral("CodEstatus")),
              QStringLiteral("302"));
    // The v1.2 operation is gone.
    try {
        (void)soap_call({config::sat_endpoint(QStringLiteral("solicitud")),
                         "http://DescargaMasivaTerceros.sat.gob.mx/ISolicitaDescargaService/SolicitaDescarga",
                         signed_envelope(credential, todos),
                         token,
                         {}});
        ADD_FAILURE() << "accepted";
    } catch (const SatFault& e) {
        // An action the service does not support comes back as a SOAP fault, thrown as SatFault,
        // and not as a result with a CodEstatus.
        EXPECT_EQ(e.fault_code(), QStringLiteral("a:ActionNotSupported"));
    }
}

TEST_F(ClientSimTest, AnInvoiceSealingCertificateIsRefusedWith305) {
    crypto::testing::CertificateTemplate csd;
    // The subject carries the same RFC that the request names as requester and issuer, so the 303
    // mismatches tested above do not apply.
    csd.subject = {{QStringLiteral("CN"), QStringLiteral("CONTRIBUYENTE DE PRUEBAS")},
                   {QStringLiteral("OU"), QStringLiteral("Sucursal 1")},
                   {crypto::OID_X500_UNIQUE_IDENTIFIER, RFC}};
    csd.serial = QByteArrayLiteral("30001000000500000999");
    // Valid since yesterday and for another month, so the dates cannot be the reason for the
    // refusal.
    csd.not_before = QDateTime::currentDateTimeUtc().addDays(-1);
    csd.not_after = QDateTime::currentDateTimeUtc().addDays(30);
    const QByteArray der = crypto::testing::make_test_certificate(csd, test::test_keys().fiel, test::test_keys().ca);
    const SatClient client(Credential(der, test::file_bytes(efirma_.key), efirma_.passphrase));
    // The inner Autenticacion has to succeed, since an exception there would end the test. The 305
    // is therefore the answer to the request itself.
    const ordered_json answer = client.SolicitaDescargaEmitidos(client.Autenticacion(), RFC, start(), end(), RFC);
    EXPECT_EQ(result_field(answer, "cod_estatus", ""), QStringLiteral("305"));
    EXPECT_EQ(result_field(answer, "mensaje", ""), QStringLiteral("Certificado Inválido"));
}

TEST_F(ClientSimTest, StatusServiceAnswersFromItsTable) {
    struct Case {
        QString uuid;
        const char* codigo;
        const char* estado;
    };
    // The second row asks in lower case for a uuid stored in upper case, so the lookup must ignore
    // case. The third makes up a uuid that no document has.
    const Case cases[] = {
        {docs_.issued_a, "S - Comprobante obtenido satisfactoriamente.", "Vigente"},
        {docs_.received_cancelled.toLower(), "S - Comprobante obtenido satisfactoriamente.", "Cancelado"},
        {uuid(), "N - 602: Comprobante no encontrado.", "No Encontrado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.estado);
        // The query string sits inside XML text, so its & is written as &amp;. The uuid is the one
        // part that changes from row to row, and the answer must follow it. The envelope carries
        // no signature.
        const QByteArray envelope =
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><c:Consulta "
            "xmlns:c=\"http://tempuri.org/\"><c:expresionImpresa>https://verificacfdi.facturaelectronica.sat.gob.mx/"
            "default.aspx?id=" +
            c.uuid.toUtf8() + "&amp;re=" + RFC.toUtf8() +
            "&amp;rr=XAXX010101000&amp;tt=116.0&amp;fe=Ab12Cd==</c:expresionImpresa></c:Consulta></s:Body></"
            "s:Envelope>";
        const AnswerNode answer = soap_call({config::sat_endpoint(QStringLiteral("consulta_cfdi")),
                                             "http://tempuri.org/IConsultaCFDIService/Consulta",
                                             envelope,
                                             {},
                                             HttpTimeout::single(20)});
        EXPECT_EQ(answer.find(QStringLiteral("CodigoEstatus"))->text, QString::fromUtf8(c.codigo));
        EXPECT_EQ(answer.find(QStringLiteral("Estado"))->text, QString::fromUtf8(c.estado));
    }
}

TEST_F(ClientSimTest, AnExpiredTimestampFailsAuthentication) {
    // Ten minutes back. The pinned time goes into the client's timestamp, while the simulator has
    // to compare it with the real time; if both used the pinned clock, the timestamp would look
    // fresh.
    Clock::set_fixed(QDateTime::currentDateTimeUtc().addSecs(-600));
    try {
        (void)client_.Autenticacion();
        ADD_FAILURE() << "accepted";
    } catch (const SatFault& e) {
        EXPECT_EQ(e.fault_code(), QStringLiteral("a:InvalidSecurity"));
        EXPECT_EQ(e.fault_string(), QStringLiteral("An error occurred when verifying security for the message."));
        EXPECT_FALSE(is_transient(e));
    }
}

TEST_F(ClientSimTest, SameCriteriaAreRefusedWhileActiveAndAfterTwoRequests) {
    auto request = [&] {
        return client_.SolicitaDescargaEmitidos(client_.Autenticacion(), RFC, start(), end(), RFC, TIPO_CFDI);
    };
    // One verification is enough to finish a request: without a scripted life, the first look
    // already reports state 3.
    auto finish = [&](const ordered_json& r) {
        (void)client_.VerificaSolicitudDescarga(client_.Autenticacion(), RFC, result_field(r, "id_solicitud", ""));
    };
    const ordered_json first = request();
    EXPECT_EQ(result_field(first, "cod_estatus", ""), QStringLiteral("5000"));
    // The first request is still active, so its repeat gets 5005. Once it is finished the same
    // criteria pass again, and after two accepted requests the next gets 5002. The refused repeat
    // does not count, or the second would have been turned away.
    EXPECT_EQ(result_field(request(), "cod_estatus", ""), QStringLiteral("5005"));
    finish(first);
    const ordered_json second = request();
    EXPECT_EQ(result_field(second, "cod_estatus", ""), QStringLiteral("5000"));
    finish(second);
    EXPECT_EQ(result_field(request(), "cod_estatus", ""), QStringLiteral("5002"));

    // A package can be downloaded twice.
    const ordered_json status =
        client_.VerificaSolicitudDescarga(client_.Autenticacion(), RFC, result_field(first, "id_solicitud", ""));
    const QString package = result_packages(status).value(0);
    const QStringList codes = {QStringLiteral("5000"), QStringLiteral("5000"), QStringLiteral("5008")};
    for (const QString& code : codes) {
        const ordered_json d = client_.DescargaMasiva(client_.Autenticacion(), RFC, package);
        EXPECT_EQ(result_field(d, "cod_estatus", ""), code);
        // The content is empty exactly when the code is 5008, so the third download brings a
        // refusal and no package.
        EXPECT_EQ(d["paquete_b64"].get<std::string>().empty(), code == QLatin1String("5008"));
    }
}

TEST_F(ClientSimTest, ScriptedLivesAndCodes) {
    // Each new request takes the next life in the queue: slow gets this one and empty the one
    // below. The values are the states to report in turn, the number of packages and the state
    // code.
    sat_->push_life({{1, 2, 3}, 2, QString()});
    sat_->push_life({{5}, 0, QStringLiteral("5004")});
    const QString token = client_.Autenticacion();
    const QString slow =
        result_field(client_.SolicitaDescargaEmitidos(token, RFC, start(), end(), RFC), "id_solicitud", "");
    const QString empty =
        result_field(client_.SolicitaDescargaRecibidos(token, RFC, start(), end(), RFC), "id_solicitud", "");
    QStringList states;
    // Each verification moves the request one state on, so three of them give 1, 2 and 3.
    for (int i = 0; i < 3; ++i) {
        states << result_field(client_.VerificaSolicitudDescarga(token, RFC, slow), "estado_solicitud", "");
    }
    EXPECT_EQ(states, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
    // The scripted states have run out by this fourth look, and the request must still list its
    // two packages.
    EXPECT_EQ(result_packages(client_.VerificaSolicitudDescarga(token, RFC, slow)).size(), 2);
    const ordered_json none = client_.VerificaSolicitudDescarga(token, RFC, empty);
    EXPECT_EQ(result_field(none, "estado_solicitud", ""), QStringLiteral("5"));
    // The reason for state 5 travels in its own field, apart from cod_estatus.
    EXPECT_EQ(result_field(none, "codigo_estado_solicitud", ""), QStringLiteral("5004"));
    EXPECT_TRUE(result_packages(none).isEmpty());

    // The values are operation, kind, delay in milliseconds, code and number of times: the next
    // solicitud call is answered with 5002, once.
    sat_->add_fault({QStringLiteral("solicitud"), QStringLiteral("code"), 0, QStringLiteral("5002"), 1, {}});
    EXPECT_EQ(result_field(client_.SolicitaDescargaFolio(token, RFC, docs_.issued_a), "cod_estatus", ""),
              QStringLiteral("5002"));
    sat_->add_fault({QStringLiteral("descarga"), QStringLiteral("empty_package"), 0, {}, 1, {}});
    // 5000 with no content: the success code alone does not prove that a package came, so a caller
    // has to look at paquete_b64 too.
    const ordered_json d = client_.DescargaMasiva(token, RFC, slow + QStringLiteral("_01"));
    EXPECT_EQ(result_field(d, "cod_estatus", ""), QStringLiteral("5000"));
    EXPECT_TRUE(d["paquete_b64"].get<std::string>().empty());
}

TEST_F(ClientSimTest, FaultsOfTheServiceReachTheCallerAsTheirKinds) {
    set(config::key_sat_read_timeout(), QStringLiteral("0.3"));
    struct Case {
        const char* kind;
        int delay_ms;
        QString error_kind;
        bool transient;
    };
    // A reset connection and a read timeout count as transient; a 500, a SOAP fault and broken XML
    // do not, as the service did answer. The delay of 3000 ms is ten times the read timeout of 0.3
    // seconds set above.
    const Case cases[] = {
        {"http500", 0, QStringLiteral("HttpError"), false},      {"soap_fault", 0, QStringLiteral("SatFault"), false},
        {"malformed_xml", 0, QStringLiteral("XmlError"), false}, {"reset", 0, QStringLiteral("ConnectionFailed"), true},
        {"delay", 3000, QStringLiteral("ReadTimeout"), true},
    };
    for (const Case& c : cases) {
        for (const char* operation : {"autenticacion", "verificacion", "descarga"}) {
            SCOPED_TRACE(std::string(c.kind) + " " + operation);
            // Without the fault, the made-up token and ids below would bring a refusal code and no
            // exception, so what is caught comes from the fault.
            sat_->add_fault({QString::fromLatin1(operation), QString::fromLatin1(c.kind), c.delay_ms, {}, 1, {}});
            try {
                // Compared as std::string, because == on two const char* compares pointers and not
                // text.
                if (std::string(operation) == "autenticacion") {
                    (void)client_.Autenticacion();
                } else if (std::string(operation) == "verificacion") {
                    (void)client_.VerificaSolicitudDescarga(QStringLiteral("t"), RFC, QStringLiteral("X"));
                } else {
                    (void)client_.DescargaMasiva(QStringLiteral("t"), RFC, QStringLiteral("X_01"));
                }
                ADD_FAILURE() << "no error";
            } catch (const std::exception& e) {
                // Caught as std::exception, so an unexpected type is reported by its kind and the
                // remaining cases still run.
                EXPECT_EQ(error_kind(e), c.error_kind) << error_message(e).toStdString();
                EXPECT_EQ(is_transient(e), c.transient);
                EXPECT_FALSE(error_message(e).isEmpty());
            }
            // A fault that was not used up would otherwise hit the next case.
            sat_->clear_faults();
        }
    }
}

TEST_F(ClientSimTest, TransportFailuresOutsideTheSimulator) {
    struct Case {
        const char* name;
        QString key, value;
        QString error_kind;
        const char* contains;
    };
    // Both certificate rows give HttpError, so the message fragment tells them apart. The first of
    // them has a readable PEM file, but with the CA of the e.firma, which did not issue the
    // simulator's certificate.
    const Case cases[] = {
        {"nothing listens", config::key_sat_endpoint(QStringLiteral("autenticacion")),
         QStringLiteral("https://127.0.0.1:1/Autenticacion/Autenticacion.svc"), QStringLiteral("ConnectionFailed"),
         "Falló la conexión con 127.0.0.1:1"},
        {"untrusted certificate", config::key_sat_ca_bundle(),
         test::write_test_file(env_.path(QStringLiteral("otra-ac.pem")),
                               crypto::certificate_pem(test::file_bytes(efirma_.ca_cer))),
         QStringLiteral("HttpError"), "no es de confianza"},
        {"missing CA bundle", config::key_sat_ca_bundle(), env_.path(QStringLiteral("no-existe.pem")),
         QStringLiteral("HttpError"), "autoridades certificadoras"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows change the same key, so the old value is put back after each one; the last
        // check of the test relies on that as well.
        const QString before = config::settings()->value(c.key).toString();
        set(c.key, c.value);
        SatClient client(test::credential_of(efirma_));
        try {
            (void)client.Autenticacion();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(error_kind(e), c.error_kind);
            EXPECT_TRUE(error_message(e).contains(QString::fromUtf8(c.contains))) << error_message(e).toStdString();
        }
        set(c.key, before);
    }
    // The trusted simulator still answers afterwards.
    EXPECT_FALSE(client_.Autenticacion().isEmpty());
}

TEST_F(ClientSimTest, RetrySafeRidesOutResetConnections) {
    std::vector<long long> waited;
    // Notes each wait in whole seconds, 5000 ms as 5, and does not sleep. It holds a reference to
    // waited, so the previous sleeper must be back before this test returns.
    Sleeper previous = set_sleeper([&waited](std::chrono::milliseconds d) { waited.push_back(d.count() / 1000); });
    const QString token = client_.Autenticacion();
    const QString id =
        result_field(client_.SolicitaDescargaEmitidos(token, RFC, start(), end(), RFC), "id_solicitud", "");
    // Queued once the token and the id are in hand. The first call and two repeats are reset, and
    // the fourth gets through.
    sat_->add_fault({QStringLiteral("verificacion"), QStringLiteral("reset"), 0, {}, 3, {}});
    const ordered_json status = retry_safe([&] { return client_.VerificaSolicitudDescarga(token, RFC, id); });
    set_sleeper(previous);
    EXPECT_EQ(result_field(status, "estado_solicitud", ""), QStringLiteral("3"));
    // Three failures mean three waits, each longer than the one before: 50 seconds in all that the
    // test does not spend.
    EXPECT_EQ(waited, (std::vector<long long>{5, 15, 30}));
}

TEST_F(ClientSimTest, NoSecretReachesTheJournalTheProcessLogOrAnErrorText) {
    env_.prepare_data_folder();
    const QString token = client_.Autenticacion();
    const ordered_json request = client_.SolicitaDescargaEmitidos(token, RFC, start(), end(), RFC);
    journal_sat_response(1, STAGE_SOLICITUD, request);
    const ordered_json status =
        client_.VerificaSolicitudDescarga(token, RFC, result_field(request, "id_solicitud", ""));
    journal_sat_response(1, STAGE_VERIFICACION, status);
    const QString package = result_packages(status).value(0);
    journal_sat_response(1, stage_descarga_paquete(package), client_.DescargaMasiva(token, RFC, package));

    QStringList errors;
    // Sends one failure down the three ways an error can leave: its text, the journal and the
    // process log. If f does not throw, nothing is added.
    auto record = [&errors](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            errors << error_text(e);
            journal_sat_response(1, STAGE_ERROR_LOCAL, local_error_payload(e));
            log_event(QStringLiteral("SAT_VERIFICACION"), error_text(e), QStringLiteral("ERROR"), 1);
        }
    };
    for (const char* kind : {"http500", "soap_fault", "malformed_xml", "reset"}) {
        sat_->add_fault({QStringLiteral("verificacion"), QString::fromLatin1(kind), 0, {}, 1, {}});
        record([&] { (void)client_.VerificaSolicitudDescarga(token, RFC, QStringLiteral("X")); });
    }
    // The wrong passphrase makes this fail before any request, and it is itself one of the texts
    // searched for below.
    record([&] {
        (void)Credential(test::file_bytes(efirma_.cer), test::file_bytes(efirma_.key), QStringLiteral("mala-123"));
    });
    Clock::set_fixed(QDateTime::currentDateTimeUtc().addSecs(-900));
    record([&] { (void)client_.Autenticacion(); });
    Clock::set_fixed(QDateTime());
    // Four faults, the wrong passphrase and the expired timestamp. A smaller number means that one
    // of them raised no error and its text was never examined.
    ASSERT_EQ(errors.size(), 6);

    const QByteArray key = test::file_bytes(efirma_.key);
    const QByteArray key_pem = test::file_bytes(efirma_.key_pem);
    // The key is looked for in the forms that text could carry: base64, hex and PEM. Forty
    // characters are enough to find a partial copy, and the PEM piece starts at 40 to get past the
    // BEGIN line.
    const QList<QByteArray> secrets = {efirma_.passphrase.toUtf8(), QByteArrayLiteral("mala-123"), token.toUtf8(),
                                       key.toBase64().left(40),     key.toHex().left(40),          key_pem.mid(40, 40)};
    const QByteArray haystack = test::file_bytes(config::sat_journal_file()) +
                                test::file_bytes(config::process_log_file()) + errors.join(QLatin1Char('\n')).toUtf8();
    // Without this check, an empty or misplaced journal would let the search below pass with
    // nothing to look at.
    ASSERT_TRUE(haystack.contains("ERROR_LOCAL"));
    for (const QByteArray& secret : secrets) EXPECT_FALSE(haystack.contains(secret)) << secret.toStdString();
}

TEST(SatSimProgram, StartsOnAnEphemeralPortAndPrintsWhereItServes) {
    test::TempEnv env;
    const test::TestEfirma efirma = test::make_test_efirma(env.path(QStringLiteral("fiel")));
    QProcess sim;
    sim.start(test::built_program(QStringLiteral("sat-sim")),
              {QStringLiteral("--data"), env.path(QStringLiteral("sat"))});
    ASSERT_TRUE(sim.waitForStarted(30000));
    QStringList lines;
    // Output arrives in bursts, so whole lines are gathered until there are 11 or 30 seconds go by
    // with nothing new. The first is the URL and the other ten are name=value pairs.
    while (lines.size() < 11 && sim.waitForReadyRead(30000)) {
        while (sim.canReadLine()) lines << QString::fromUtf8(sim.readLine()).trimmed();
    }
    ASSERT_GE(lines.size(), 11) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("https://127.0.0.1:")));
    auto settings = config::settings();
    for (const QString& line : lines.mid(1)) {
        const QString name = line.section(QLatin1Char('='), 0, 0);
        // Takes everything after the first =, so a value that contains = stays whole.
        const QString value = line.section(QLatin1Char('='), 1);
        // ca_bundle is printed under a short name and has to be mapped; the other names are used
        // as setting keys as they stand.
        settings->setValue(name == QLatin1String("ca_bundle") ? config::key_sat_ca_bundle() : name, value);
    }
    settings->sync();
    // A token here shows that the printed settings are enough for a client to reach the program.
    EXPECT_FALSE(SatClient(test::credential_of(efirma)).Autenticacion().isEmpty());
    sim.terminate();
    EXPECT_TRUE(sim.waitForFinished(30000));
    // terminate() only asks the program to stop; the exit code 0 shows that it ended in good
    // order.
    EXPECT_EQ(sim.exitCode(), 0);
}

}  // namespace
}  // namespace quillan::sat
