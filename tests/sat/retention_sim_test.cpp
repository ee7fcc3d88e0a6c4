// The retention client against the loopback SAT: its own hosts and token, answers under the SAT's names.
#include <gtest/gtest.h>

#include <QUuid>

#include "sat/client/retention_client.h"
#include "sat/client/sat_client.h"
#include "support/sat_helpers.h"
#include "support/sat_simulator.h"
#include "support/temp_env.h"

namespace quillan::sat {
namespace {

// The placeholders are %1 UUID, %2 issuer, %3 receiver and %4 the date, used both for issue and
// for stamping. The values go in unescaped, so callers must pass text without &, < or quotes.
QByteArray retention_xml(const QString& uuid, const QString& rfc_e, const QString& rfc_r, const QString& fecha) {
    return QStringLiteral(
               "<retenciones:Retenciones xmlns:retenciones=\"http://www.sat.gob.mx/esquemas/retencionpago/2\" "
               "xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" Version=\"2.0\" FechaExp=\"%4\" "
               "CveRetenc=\"16\">"
               "<retenciones:Emisor RfcE=\"%2\" NomDenRazSocE=\"EMPRESA\"/><retenciones:Receptor "
               "NacionalidadR=\"Nacional\">"
               "<retenciones:Nacional RfcR=\"%3\" NomDenRazSocR=\"PERSONA\"/></retenciones:Receptor>"
               "<retenciones:Totales MontoTotOperacion=\"5000.00\"/><retenciones:Complemento><tfd:TimbreFiscalDigital "
               "UUID=\"%1\" FechaTimbrado=\"%4\"/></retenciones:Complemento></retenciones:Retenciones>")
        .arg(uuid, rfc_e, rfc_r, fecha)
        .toUtf8();
}

// Each test gets a fresh folder holding one retention and one CFDI with the same parties and date,
// so the kind of document is what decides whether it may be packed.
class RetentionSimTest : public ::testing::Test {
protected:
    RetentionSimTest() {
        // Three days ago lies inside the ten-day range the main test asks for and outside the
        // single day it asks for at the end.
        const QString fecha = QDate::currentDate().addDays(-3).toString(Qt::ISODate) + QStringLiteral("T09:00:00");
        test::write_test_file(folder_ + QStringLiteral("/r1.xml"),
                              retention_xml(uuid_, QStringLiteral("EKU9003173C9"), test::TEST_RFC, fecha));
        // A CFDI of the same period must not be packed for a retention request.
        test::write_mini_cfdi(folder_, {QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                        QStringLiteral("EKU9003173C9"), test::TEST_RFC, fecha});
        // Built after both files are written, so they are already in the folder whenever the
        // simulator looks there.
        sat_ = std::make_unique<test::SatSimulator>(folder_);
    }

    // Must stay the first member: efirma_ and folder_ take their paths from it while being
    // initialised. Members are destroyed in reverse, so the simulator goes before the environment.
    test::TempEnv env_;
    test::TestEfirma efirma_ = test::make_test_efirma(env_.path(QStringLiteral("fiel")));
    QString folder_ = env_.path(QStringLiteral("sat-data"));
    // Upper case without braces, the form in which the download test expects to find it as a file
    // name in the package.
    QString uuid_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    std::unique_ptr<test::SatSimulator> sat_;
};

TEST_F(RetentionSimTest, RequestStatusAndDownloadOnTheRetentionService) {
    const RetentionClient client(test::credential_of(efirma_));
    EXPECT_EQ(client.rfc(), test::TEST_RFC);
    const QDate from = QDate::currentDate().addDays(-10);
    const QDate to = QDate::currentDate();

    const ordered_json request = client.request_received(from, to, client.rfc(), TIPO_CFDI);
    EXPECT_EQ(request["CodEstatus"], "5000");
    const QString id = QString::fromStdString(request["IdSolicitud"].get<std::string>());
    // The status and download steps depend on this id, so the test stops here if it is empty.
    ASSERT_FALSE(id.isEmpty());
    // The last message received is the request itself. Plain dates must be widened to whole days,
    // from 00:00:00 to 23:59:59, and the attributes are expected in alphabetical order, with
    // FechaFinal before FechaInicial.
    EXPECT_TRUE(sat_->sim().received().back().body.contains(
        QStringLiteral("FechaFinal=\"%1T23:59:59\" FechaInicial=\"%2T00:00:00\"")
            .arg(to.toString(Qt::ISODate), from.toString(Qt::ISODate))
            .toUtf8()));

    const ordered_json status = client.status(id);
    EXPECT_EQ(status["EstadoSolicitud"], "3");
    // The folder holds two documents of the period, so a count of 1 shows that the CFDI was left
    // out.
    EXPECT_EQ(status["NumeroCFDIs"], "1");
    ASSERT_EQ(status["IdsPaquetes"].size(), 1u);
    const auto [answer, b64] = client.download(QString::fromStdString(status["IdsPaquetes"][0].get<std::string>()));
    EXPECT_EQ(answer["CodEstatus"], "5000");
    // The package arrives as Base64 text and is decoded before unzipping. Its only entry must
    // carry the UUID of the retention.
    const auto entries = test::unzip(QByteArray::fromBase64(QByteArray::fromStdString(b64)));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, uuid_ + QStringLiteral(".xml"));

    // Goes through everything received so far, not just the last message, so a single call sent to
    // the CFDI hosts would fail here. 300 is the code the next test gets for a foreign token.
    for (const satsim::Received& r : sat_->sim().received()) {
        EXPECT_EQ(r.family, QStringLiteral("retenciones"));
        EXPECT_NE(r.outcome, QStringLiteral("300"));
    }
    // Issued metadata for another period: accepted, nothing found.
    const ordered_json issued = client.request_issued(from, from, client.rfc(), TIPO_METADATA);
    EXPECT_EQ(issued["CodEstatus"], "5000");
    EXPECT_EQ(client.status(QString::fromStdString(issued["IdSolicitud"].get<std::string>()))["EstadoSolicitud"], "5");
}

TEST_F(RetentionSimTest, ACfdiTokenIsNotValidOnTheRetentionService) {
    const SatClient cfdi(test::credential_of(efirma_));
    const QString token = cfdi.Autenticacion();
    // Built directly on the service class because RetentionClient is not given a token from
    // outside, and this test has to choose which token is sent.
    const MassDownloadService retention(test::credential_of(efirma_), Endpoints::retenciones(), HttpTimeout::absent());
    EXPECT_EQ(retention.verify(token, test::TEST_RFC, QStringLiteral("X")).cod_estatus, QStringLiteral("300"));
    // The same credential, RFC and made-up id as in the call above, so only the token differs.
    // With the service's own token the call gets past the 300 and is answered with 5004 for the
    // id.
    EXPECT_EQ(retention.verify(retention.authenticate(), test::TEST_RFC, QStringLiteral("X")).cod_estatus,
              QStringLiteral("5004"));
}

}  // namespace
}  // namespace quillan::sat
