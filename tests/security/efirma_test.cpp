/*
 * Exercises the e.firma checks under a pinned clock, from plain certificate status up to accounts
 * and their daily alerts. The fixture pins the clock at NOW before it makes the test certificates,
 * so their validity edges and the later checks are measured from the same instant. The date-rule
 * and RFC-parsing tests need no fixture, because they pass their own values straight to the
 * functions. The account tests reuse the same certificate files and add a database, and read
 * certificate status through _fiel, efirma_readiness and due_efirma_alerts.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTimeZone>

#include "core/clock.h"
#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "platform/files.h"
#include "security/accounts.h"
#include "security/efirma.h"
#include "support/accounts_fixture.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"

namespace quillan {
namespace {

// Noon UTC, so a day boundary is far from every certificate edge made relative to it.
const QDateTime NOW(QDate(2026, 3, 15), QTime(12, 0, 0), Qt::UTC);

// Turns a ValidationError into its text so that a test can compare whole messages. When nothing is
// thrown it returns a visible marker, which makes a missing refusal show up as a readable
// mismatch. Other exception types are not caught here and fail the test.
QString validation_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValidationError& e) {
        return e.message();
    }
    return QStringLiteral("(sin error)");
}

class EfirmaTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::set_fixed(NOW); }
    // The clock is shared by the whole process, so the fixed NOW is replaced here and does not
    // reach the tests that run afterwards.
    void TearDown() override { Clock::set_fixed(QDateTime()); }
    QString file(const char* name) const { return env_.path(QString::fromLatin1(name)); }

    // Must stay declared above e_, whose initialiser already asks it for a path.
    test::TempEnv env_;
    // Member initialisers run in the constructor, before SetUp, so the comma expression pins the
    // clock first and only then makes the certificates. Without it they would be made before SetUp
    // had fixed NOW.
    test::TestEfirma e_ = (Clock::set_fixed(NOW), test::make_test_efirma(env_.path(QStringLiteral("fiel"))));
};

// The warning window includes its last day: the certificate with 30 days left is POR_VENCER and
// the one with 31 is VIGENTE. An empty path, a missing file, a file of text and a 0-byte file all
// give INVALIDA as an ordinary result, not as an exception.
TEST_F(EfirmaTest, StatusByValidityPeriod) {
    const QString garbage = test::write_test_file(file("basura.cer"), "no es un certificado");
    const QString empty = test::write_test_file(file("vacio.cer"), QByteArray());
    struct Case {
        QString path;
        QString status;
    } cases[] = {
        {e_.cer, EFIRMA_VIGENTE},
        {e_.cer_pem, EFIRMA_VIGENTE},
        {e_.cer_expiring_10, EFIRMA_POR_VENCER},
        {e_.cer_expiring_30, EFIRMA_POR_VENCER},
        {e_.cer_expiring_31, EFIRMA_VIGENTE},
        {e_.cer_expired, EFIRMA_CADUCADA},
        {e_.cer_not_yet_valid, EFIRMA_NO_VIGENTE},
        {QString(), EFIRMA_INVALIDA},
        {file("no_existe.cer"), EFIRMA_INVALIDA},
        {garbage, EFIRMA_INVALIDA},
        {empty, EFIRMA_INVALIDA},
    };
    for (const Case& c : cases) {
        CertificateStatus s = certificate_status(c.path);
        EXPECT_EQ(s.status, c.status) << c.path.toStdString();
        // Both dates are present exactly when the certificate could be read. An expired or not yet
        // valid one still carries them, and the refusal messages print them.
        EXPECT_EQ(s.valid_from.has_value(), c.status != EFIRMA_INVALIDA);
        EXPECT_EQ(s.valid_to.has_value(), c.status != EFIRMA_INVALIDA);
    }
    EXPECT_EQ(*certificate_status(e_.cer).valid_to, e_.valid_to);
}

// The warning window counts UTC dates, not elapsed hours. From 15 March to 14 April is 16 + 14 =
// 30 dates, so the first case warns although only 29 days and 2 minutes remain. Expiry itself is
// judged by the instant: with one second left the status is POR_VENCER, and at the exact end it is
// CADUCADA.
TEST(EfirmaStatus, DaysCountByUtcCalendarDate) {
    // The start of validity shared by all the cases. It is inclusive, unlike the end: at this very
    // instant the status is VIGENTE, and one second earlier it is NO_VIGENTE.
    const QDateTime from(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
    auto at = [](int y, int m, int d, int h, int min, int s = 0) {
        return QDateTime(QDate(y, m, d), QTime(h, min, s), Qt::UTC);
    };
    struct Case {
        QDateTime to;
        QDateTime now;
        QString status;
    } cases[] = {
        // 30 calendar days away, even when less than 30 × 24 h remain
        {at(2026, 4, 14, 0, 1), at(2026, 3, 15, 23, 59), EFIRMA_POR_VENCER},
        // 31 calendar days away, although only 30 days and 2 hours remain
        {at(2026, 4, 15, 1, 0), at(2026, 3, 15, 23, 0), EFIRMA_VIGENTE},
        {at(2026, 3, 15, 12, 0, 1), at(2026, 3, 15, 12, 0), EFIRMA_POR_VENCER},
        {at(2026, 3, 15, 12, 0), at(2026, 3, 15, 12, 0), EFIRMA_CADUCADA},  // the instant of expiry
        {at(2030, 1, 1, 0, 0), from, EFIRMA_VIGENTE},                       // the first instant of validity
        {at(2030, 1, 1, 0, 0), from.addSecs(-1), EFIRMA_NO_VIGENTE},
        // a local time zone does not move the UTC dates
        {at(2026, 4, 14, 12, 0), at(2026, 3, 15, 12, 0).toTimeZone(QTimeZone("America/Mexico_City")),
         EFIRMA_POR_VENCER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status_at(from, c.to, c.now), c.status) << c.to.toString(Qt::ISODate).toStdString();
    }
}

TEST(EfirmaRfc, CandidatesAndDates) {
    // Candidates come back in upper case whatever the case of the input, so callers can compare
    // them with a normalised RFC.
    EXPECT_EQ(rfc_candidates(QStringLiteral("pelj800101ab1")), QStringList{QStringLiteral("PELJ800101AB1")});
    // One attribute can hold several RFCs. They are returned in the order in which they appear.
    EXPECT_EQ(rfc_candidates(QStringLiteral("EJE010101AB2 / PELJ800101AB1")),
              (QStringList{QStringLiteral("EJE010101AB2"), QStringLiteral("PELJ800101AB1")}));
    // Upper-casing has to reach beyond ASCII here, since ñ must become Ñ.
    EXPECT_EQ(rfc_candidates(QStringLiteral("ñaaa010101ab1")), QStringList{QStringLiteral("ÑAAA010101AB1")});
    // An ampersand counts as a letter, and three letters before the digits are accepted as well as
    // four.
    EXPECT_EQ(rfc_candidates(QStringLiteral("H&E951128469")), QStringList{QStringLiteral("H&E951128469")});
    // Text without an RFC gives an empty list, not an error. Turning that into a refusal is left
    // to validate_efirma.
    EXPECT_TRUE(rfc_candidates(QStringLiteral("JUANA PEREZ")).isEmpty());
    // The day comes first: 2 January is written 02/01/2026.
    EXPECT_EQ(efirma_date(QDateTime(QDate(2026, 1, 2), QTime(3, 0), Qt::UTC)), QStringLiteral("02/01/2026"));
    // the UTC date, even when the instant is given in local time
    EXPECT_EQ(efirma_date(QDateTime(QDate(2026, 1, 2), QTime(0, 30), Qt::UTC).toLocalTime()),
              QStringLiteral("02/01/2026"));
}

// Fixes the order of the checks: passphrase given, certificate readable, RFC present, RFC
// matching, not expired, already started, key opens, key belongs to the certificate. Several cases
// break more than one rule and expect the earliest message, such as the expired certificate that
// comes with a foreign key and a wrong passphrase.
TEST_F(EfirmaTest, ValidationMessagesInOrder) {
    const QString pass = e_.passphrase;
    // Both RFC attributes are empty while the period is valid, so the missing RFC is the first
    // thing that can stop it.
    const QString no_rfc = test::write_test_certificate(
        file("sin_rfc.cer"), {QString(), QString(), QStringLiteral("X"), NOW.addDays(-1), NOW.addDays(900)});
    // The second attribute holds an 18-character value whose first 13 characters, PELJ800101MDF,
    // have the shape of an RFC. That is why the mismatch message below lists three candidates for
    // this certificate.
    const QString moral = test::write_test_certificate(
        file("moral.cer"), {QStringLiteral("EJE010101AB2 / PELJ800101AB1"), QStringLiteral(" / PELJ800101MDFRPN09"),
                            QStringLiteral("EMPRESA EJEMPLO"), NOW.addDays(-1), NOW.addDays(900)});
    const QString garbage = test::write_test_file(file("basura.cer"), "basura");
    // Only a path: no file is written under this name.
    const QString missing_key = file("no_existe.key");
    struct Case {
        QString rfc, cer, key, password, message;
    } cases[] = {
        {e_.rfc, e_.cer, e_.key, QString(), QStringLiteral("Capture la contraseña de la llave privada .key.")},
        // the empty passphrase is reported before anything is read
        {e_.rfc, garbage, missing_key, QString(), QStringLiteral("Capture la contraseña de la llave privada .key.")},
        {e_.rfc, garbage, e_.key, pass,
         QStringLiteral("No se pudo leer el certificado .cer. Compruebe que sea un certificado válido.")},
        {e_.rfc, file("no_existe.cer"), e_.key, pass,
         QStringLiteral("No se pudo leer el certificado .cer. Compruebe que sea un certificado válido.")},
        {e_.rfc, no_rfc, e_.key, pass,
         QStringLiteral("No fue posible identificar el RFC dentro del certificado. No se guardó ningún cambio; "
                        "verifique que sea la e.firma correcta.")},
        {QStringLiteral("aaa010101aaa"), moral, e_.key, pass,
         QStringLiteral("El certificado no corresponde al RFC aaa010101aaa. RFC identificado: EJE010101AB2, "
                        "PELJ800101AB1, PELJ800101MDF.")},
        // expiry is judged before the key is opened
        {e_.rfc, e_.cer_expired, e_.other_key, QStringLiteral("mala"),
         QStringLiteral("La e.firma caducó el 14/03/2026. Renueve su e.firma en el SAT antes de registrarla.")},
        {e_.rfc, e_.cer_not_yet_valid, e_.key, pass,
         QStringLiteral("El certificado todavía no está vigente (inicia el 16/03/2026).")},
        {e_.rfc, e_.cer, e_.key, QStringLiteral("contraseña equivocada"),
         QStringLiteral("No fue posible abrir la llave .key. Verifique el archivo y la contraseña de la e.firma.")},
        {e_.rfc, e_.cer, missing_key, pass,
         QStringLiteral("No fue posible abrir la llave .key. Verifique el archivo y la contraseña de la e.firma.")},
        {e_.rfc, e_.cer, e_.cer, pass,
         QStringLiteral("No fue posible abrir la llave .key. Verifique el archivo y la contraseña de la e.firma.")},
        {e_.rfc, e_.cer, e_.other_key, pass,
         QStringLiteral("Los archivos .cer y .key no corresponden a la misma e.firma.")},
    };
    // A wrong passphrase, a missing key file and a certificate given as the key share one message.
    // The mismatch message also repeats the RFC as typed, in lower case, while the identified ones
    // appear in upper case.
    for (const Case& c : cases) {
        EXPECT_EQ(validation_message([&] { validate_efirma(c.rfc, c.cer, c.key, c.password); }), c.message)
            << c.cer.toStdString() << " / " << c.key.toStdString();
    }
}

// Certificate and key may be in different encodings, and the RFC is matched without regard to
// case. A certificate that names several RFCs passes for one of them, here the first.
TEST_F(EfirmaTest, ValidEfirmaPassesInEveryEncoding) {
    const QString moral = test::write_test_certificate(
        file("moral.cer"), {QStringLiteral("EJE010101AB2 / PELJ800101AB1"), QStringLiteral(" / PELJ800101MDFRPN09"),
                            QStringLiteral("EMPRESA EJEMPLO"), NOW.addDays(-1), NOW.addDays(900)});
    struct Case {
        QString rfc, cer, key;
    } cases[] = {
        {e_.rfc, e_.cer, e_.key},
        {e_.rfc, e_.cer_pem, e_.key_pem},
        {e_.rfc, e_.cer, e_.key_pem},
        {e_.rfc.toLower(), e_.cer_pem, e_.key},
        {e_.rfc, e_.cer_expiring_10, e_.key},  // close to expiry still passes
        {QStringLiteral("EJE010101AB2"), moral, e_.key},
    };
    for (const Case& c : cases) {
        // Starts out null, so if validate_efirma throws, the comparison with the certificate's own
        // end date fails as well.
        QDateTime end;
        EXPECT_NO_THROW(end = validate_efirma(c.rfc, c.cer, c.key, e_.passphrase)) << c.cer.toStdString();
        EXPECT_EQ(end, certificate_info(c.cer).valid_to);
    }
    EXPECT_EQ(certificate_info(e_.cer).rfcs, QStringList{e_.rfc});  // in both attributes: one candidate
}

// The accented passphrase must open a key that was encrypted with it, and the same words without
// accents must not. Comparing with the marker asks for a refusal without fixing which one.
TEST_F(EfirmaTest, NonAsciiPassphraseIsUtf8) {
    const QString pass = QStringLiteral("Contraseña-Ñandú");
    // Gets a folder of its own so its files do not overwrite those of e_.
    test::TestEfirma e = test::make_test_efirma(env_.path(QStringLiteral("acentos")), e_.rfc, pass);
    EXPECT_NO_THROW(validate_efirma(e.rfc, e.cer, e.key, pass));
    EXPECT_NE(validation_message([&] { validate_efirma(e.rfc, e.cer, e.key, QStringLiteral("Contrasena-Nandu")); }),
              QStringLiteral("(sin error)"));
}

class EfirmaAccountTest : public EfirmaTest {
protected:
    // The base call pins the clock, and the data folder is prepared before the unit of work is
    // made. Holding the unit of work by pointer allows that order, since a plain member would be
    // constructed before SetUp runs.
    void SetUp() override {
        EfirmaTest::SetUp();
        env_.prepare_data_folder();
        uow_ = std::make_unique<UnitOfWork>();
    }
    // Stores an account with a certificate path and no key or passphrase, which is enough for the
    // alerts. Each row is committed at once.
    std::int64_t insert(const QString& rfc, const QString& cer, int active = 1) {
        const std::int64_t id = test::insert_account(*uow_, rfc, QStringLiteral("Nombre ") + rfc, cer, active != 0);
        uow_->commit();
        return id;
    }
    std::unique_ptr<UnitOfWork> uow_;
};

TEST_F(EfirmaAccountTest, FielOfAUsableAccount) {
    // The account starts from the plain key file and passphrase. The credential must give back
    // exactly those bytes and that text, in whatever form the account keeps them.
    RfcAccount account = add_rfc(*uow_, e_.rfc, QStringLiteral("Juana"), e_.cer, e_.key, e_.passphrase);
    FielCredential fiel = _fiel(account);
    EXPECT_EQ(fiel.rfc, e_.rfc);
    EXPECT_EQ(fiel.certificate, platform::read_file(e_.cer));
    EXPECT_EQ(fiel.private_key, platform::read_file(e_.key));
    EXPECT_EQ(fiel.passphrase, e_.passphrase);
    // Opens the key from the credential alone, which shows that its passphrase and key bytes work
    // together and belong to its certificate.
    EXPECT_TRUE(crypto::key_matches_certificate(fiel_private_key(fiel), crypto::load_certificate(fiel.certificate)));
}

// The account is built in memory with just an RFC and a certificate path, so each refusal has to
// come from the certificate and not from the key or the passphrase.
TEST_F(EfirmaAccountTest, FielRefusesUnusableCertificates) {
    RfcAccount account;
    account.rfc = e_.rfc;
    account.cer_path = QString();
    // A certificate that cannot be read has no end date, so this message leaves out the expiry
    // part that the next one has.
    EXPECT_EQ(validation_message([&] { (void)_fiel(account); }),
              QStringLiteral("La e.firma del RFC PELJ800101AB1 no está vigente (INVALIDA). Actualice la e.firma desde "
                             "Configuración. No se puede autenticar ante SAT."));
    account.cer_path = e_.cer_expired;
    EXPECT_EQ(validation_message([&] { (void)_fiel(account); }),
              QStringLiteral("La e.firma del RFC PELJ800101AB1 no está vigente (CADUCADA); vencimiento: 14/03/2026. "
                             "Actualice la e.firma desde Configuración. No se puede autenticar ante SAT."));
    account.cer_path = e_.cer_not_yet_valid;
    EXPECT_TRUE(
        validation_message([&] { (void)_fiel(account); }).contains(QStringLiteral("(NO_VIGENTE); vencimiento: ")));

    // Where _fiel throws, efirma_readiness reports through its return value, as a flag and a text
    // to show.
    EXPECT_EQ(efirma_readiness(account).message,
              QStringLiteral("La e.firma del RFC PELJ800101AB1 no está vigente (venció el %1). No se envió ninguna "
                             "solicitud al SAT.")
                  .arg(efirma_date(certificate_info(e_.cer_not_yet_valid).valid_to)));
    account.cer_path = QString();
    EXPECT_EQ(
        efirma_readiness(account).message,
        QStringLiteral("La e.firma del RFC PELJ800101AB1 no está vigente. No se envió ninguna solicitud al SAT."));
    account.cer_path = e_.cer_expiring_10;
    // Being close to expiry does not block use: the account is ready and the message stays empty.
    EXPECT_TRUE(efirma_readiness(account).ready);
    EXPECT_TRUE(efirma_readiness(account).message.isEmpty());
}

// Six accounts give four alerts, because the valid certificate and the inactive account produce
// none. The rows go in by ascending RFC, so the indexes below hold whether alerts follow insertion
// order or RFC order.
TEST_F(EfirmaAccountTest, DailyAlertsOncePerLocalDay) {
    insert(QStringLiteral("AAA010101AA1"), e_.cer);
    insert(QStringLiteral("BBB010101BB2"), e_.cer_expiring_10);
    insert(QStringLiteral("CCC010101CC3"), e_.cer_expired);
    insert(QStringLiteral("DDD010101DD4"), file("no_existe.cer"));
    insert(QStringLiteral("EEE010101EE5"), e_.cer_not_yet_valid);
    insert(QStringLiteral("FFF010101FF6"), e_.cer_expired, 0);  // inactive: never warned
    const QString end_10 = efirma_date(certificate_info(e_.cer_expiring_10).valid_to);

    std::vector<EfirmaAlert> alerts = due_efirma_alerts(*uow_);
    ASSERT_EQ(alerts.size(), 4u);
    EXPECT_EQ(alerts[0].message, QStringLiteral("La e.firma de BBB010101BB2 vence el %1. Actualícela antes de su "
                                                "vencimiento.")
                                     .arg(end_10));
    EXPECT_EQ(alerts[1].message, QStringLiteral("La e.firma de CCC010101CC3 caducó el 14/03/2026. Debe actualizarla "
                                                "para generar solicitudes SAT."));
    EXPECT_EQ(alerts[2].message,
              QStringLiteral("No se pudo validar la vigencia de la e.firma de DDD010101DD4. Revise el certificado."));
    EXPECT_EQ(alerts[3].message,
              QStringLiteral("No se pudo validar la vigencia de la e.firma de EEE010101EE5. Revise el certificado."));
    // A certificate that has not started shares its text with an unreadable one, so the status
    // field is what tells the two apart.
    EXPECT_EQ(alerts[3].status.status, EFIRMA_NO_VIGENTE);

    // Marking stores today's local date under a settings key made from the RFC. It silences that
    // one account for the day and leaves the other three alerts due.
    mark_efirma_alert_shown(QStringLiteral("CCC010101CC3"));
    EXPECT_EQ(config::settings()->value(config::key_efirma_alert(QStringLiteral("CCC010101CC3"))).toString(),
              Clock::today().toString(Qt::ISODate));
    alerts = due_efirma_alerts(*uow_);
    ASSERT_EQ(alerts.size(), 3u);
    for (const EfirmaAlert& a : alerts) EXPECT_NE(a.account.rfc, QStringLiteral("CCC010101CC3"));

    // 02:00 of the next local day (UTC-6) and still before the not-yet-valid certificate starts
    Clock::set_fixed(NOW.addSecs(20 * 3600));
    // Noon plus 20 hours is 08:00 UTC on 16 March, so the date stored for CCC010101CC3 is now
    // yesterday's and its alert is due again.
    EXPECT_EQ(due_efirma_alerts(*uow_).size(), 4u);
}

}  // namespace
}  // namespace quillan
