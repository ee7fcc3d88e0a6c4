// The retention web-service flow against the loopback SAT over HTTPS: submit, verify, download, import.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "retentions/retention_requests.h"
#include "retentions/retention_ws.h"
#include "support/retention_generator.h"
#include "support/sat_simulator.h"
#include "support/temp_env.h"
#include "support/test_efirma.h"
#include "support/zip_builder.h"

namespace quillan::retentions {
namespace {

// Gives yyyy-MM-dd, the form in which the requests take their dates and which also starts the
// fecha_exp of the generated documents.
QString iso(const QDate& d) { return d.toString(Qt::ISODate); }

// Fixture for the whole flow: it builds a test e.firma, puts two retention documents in the
// simulator's data folder and starts the simulator over it. The functions under test receive
// credentials and criteria but no database, so they work on the data folder prepared here, and the
// tests look at the outcome from three sides: the returned JSON, the table rows and the calls the
// simulator received.
class RetentionWsTest : public ::testing::Test {
protected:
    RetentionWsTest() {
        // The member initialisers below have already run when this body starts, so the paths are
        // set. TMPDIR sends temporary files of the flow to tmp_, where the destructor can tell
        // whether any were left.
        QDir().mkpath(tmp_);
        qputenv("TMPDIR", tmp_.toUtf8());
        for (int i = 0; i < 2; ++i) {
            test::RetentionDoc doc;
            doc.rfc_receptor = test::TEST_RFC;
            // Three days ago lies inside the range from from_ to to_, ten days ago until today, so
            // a request with the default dates covers both documents.
            doc.fecha_exp = iso(QDate::currentDate().addDays(-3)) + QStringLiteral("T09:00:00");
            test::write_test_file(QStringLiteral("%1/r%2.xml").arg(sat_data_).arg(i), test::retention_xml(doc));
        }
        // Created last, when the documents it serves are already on disk.
        sat_ = std::make_unique<test::SatSimulator>(sat_data_);
    }
    // Runs before the members are destroyed, so the temporary folder still exists when it is
    // inspected. The check is an EXPECT because GoogleTest's fatal assertions cannot be used in a
    // destructor. TMPDIR is cleared because the variable belongs to the process and would reach
    // later tests.
    ~RetentionWsTest() override {
        EXPECT_TRUE(QDir(tmp_).isEmpty()) << "temporary folder left behind";
        qunsetenv("TMPDIR");
    }

    // The RFC defaults to lower case, so the flow has to bring it to upper case before it can
    // match the e.firma's PELJ800101AB1.
    RetentionParams params(const QString& rfc = QStringLiteral("pelj800101ab1")) const {
        return {rfc, efirma_.cer, efirma_.key, efirma_.passphrase};
    }
    // Two calls with the same type in one test have identical criteria, which is what makes the
    // second one reuse the stored request.
    ordered_json submit(const QString& type = QStringLiteral("CFDI")) {
        return submit_retention_request(params(), QStringLiteral("recibidas"), iso(from_), iso(to_), type);
    }
    // get<std::string>() throws when the id is not text, so a malformed answer fails the test here
    // and not in a later comparison.
    static QString id_of(const ordered_json& submitted) {
        return QString::fromStdString(submitted["response"]["IdSolicitud"].get<std::string>());
    }
    // Matching by prefix lets a test count one operation by its full name or a whole family:
    // SolicitaDescarga also covers SolicitaDescargaRecibidos.
    int calls(const QString& operation_prefix) {
        int n = 0;
        for (const satsim::Received& r : sat_->sim().received()) n += r.operation.startsWith(operation_prefix) ? 1 : 0;
        return n;
    }
    // Opens a new unit of work for each count, so it sees what the flow has committed.
    std::int64_t rows() {
        UnitOfWork db;
        return db.scalar_int("SELECT COUNT(*) FROM retention_documents").value_or(-1);
    }
    // Passes only for a ValidationError whose message contains the fragment. An operation that
    // returns is reported, and an exception of another type escapes and fails the test.
    void expect_refused(const std::function<void()>& operation, const QString& fragment) {
        try {
            operation();
            ADD_FAILURE() << "no error for " << fragment.toStdString();
        } catch (const ValidationError& e) {
            EXPECT_TRUE(e.message().contains(fragment)) << e.message().toStdString();
        }
    }

    test::TempEnv env_;
    // Has to stay between env_ and the members after it: they take their paths from env_, and the
    // data folder must be ready before the flow uses it.
    bool prepared_ = (env_.prepare_data_folder(), true);
    QString tmp_ = env_.path(QStringLiteral("tmp"));
    QString sat_data_ = env_.path(QStringLiteral("sat-data"));
    test::TestEfirma efirma_ = test::make_test_efirma(env_.path(QStringLiteral("fiel")));
    QDate from_ = QDate::currentDate().addDays(-10);
    QDate to_ = QDate::currentDate();
    // A pointer, because the simulator can only be built once the constructor has written its
    // data. Being the last member it is also destroyed first, while the environment's folder is
    // still there.
    std::unique_ptr<test::SatSimulator> sat_;
};

TEST_F(RetentionWsTest, SubmitVerifyDownloadAndImportEndToEnd) {
    const ordered_json submitted = submit();
    // The lower-case RFC and direction passed by submit() come back in upper case.
    EXPECT_EQ(submitted["rfc"], "PELJ800101AB1");
    EXPECT_EQ(submitted["direction"], "RECIBIDAS");
    EXPECT_EQ(submitted["request_type"], "CFDI");
    const QString id = id_of(submitted);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(calls(QStringLiteral("SolicitaDescargaRecibidos")), 1);

    // Kept in the database: asking again with the same criteria reuses it instead of asking the SAT.
    const ordered_json again = submit();
    EXPECT_EQ(id_of(again), id);
    EXPECT_EQ(again["reused"], true);
    // The shorter prefix takes in the other submit operations too, so the reused request caused no
    // call of any of them.
    EXPECT_EQ(calls(QStringLiteral("SolicitaDescarga")), 1);

    // The blanks before the id must be gone both in the call to the SAT and in the request_id
    // returned.
    const ordered_json verified = verify_retention_request(params(), QStringLiteral("  ") + id);
    EXPECT_EQ(verified["state"], 3);
    EXPECT_EQ(verified["request_id"], id.toStdString());

    const ordered_json first = download_retention_packages(params(), id);
    EXPECT_EQ(first["state"], 3);
    ASSERT_EQ(first["packages"].size(), 1u);
    const ordered_json& package = first["packages"][0];
    EXPECT_EQ(package["ok"], true);
    const QString package_id = QString::fromStdString(package["id"].get<std::string>());
    EXPECT_EQ(QString::fromStdString(package["path"].get<std::string>()),
              retention_package_path(QStringLiteral("PELJ800101AB1"), package_id));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(package["path"].get<std::string>())));
    // These are the two documents the constructor wrote, r0.xml and r1.xml.
    EXPECT_EQ(first["imported"], 2);
    EXPECT_EQ(rows(), 2);

    // The second download imports the kept package: no second download call, every document a duplicate.
    const ordered_json second = download_retention_packages(params(), id);
    EXPECT_EQ(second["duplicates"], 2);
    EXPECT_EQ(second["imported"], 0);
    EXPECT_EQ(second["packages"][0]["from_disk"], true);
    EXPECT_EQ(sat_->sim().download_count(package_id), 1);
    EXPECT_EQ(rows(), 2);

    // Every answer journaled, without the package's content.
    QFile journal(QDir(config::data_dir()).filePath(QStringLiteral("sat_responses.jsonl")));
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    const QByteArray lines = journal.readAll();
    EXPECT_TRUE(lines.contains(QStringLiteral("RETENCIONES_SOLICITUD:%1").arg(id).toUtf8()));
    EXPECT_TRUE(lines.contains(QStringLiteral("RETENCIONES_DESCARGA_PAQUETE:%1").arg(package_id).toUtf8()));
    // The absence of the package's content is checked through the size: a package written into the
    // journal would add its whole length to these few answers.
    EXPECT_LT(lines.size(), 8000);

    UnitOfWork db;
    // The stored request has to follow the flow: state 3 from the verification, and a download
    // time once the packages have been handled.
    const auto kept = find_request(db, QStringLiteral("PELJ800101AB1"), id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->state, 3);
    EXPECT_FALSE(kept->downloaded_at.isEmpty());
}

TEST_F(RetentionWsTest, RefusalsOfTheSatEndAsErrorsWithTheSatMessage) {
    for (const char* code : {"301", "5002", "5005"}) {
        SCOPED_TRACE(code);
        sat_->sim().add_fault({QStringLiteral("solicitud"), QStringLiteral("code"), 0, QString::fromLatin1(code), 1,
                               QStringLiteral("retenciones")});
        // The criteria are the same for the three codes. Each submit still has to reach the SAT,
        // which works only because a refused request is not stored; a stored one would be reused
        // and no error raised.
        expect_refused([&] { (void)submit(); },
                       QStringLiteral("El SAT no aceptó la solicitud de retenciones (código %1): Código simulado")
                           .arg(QString::fromLatin1(code)));
    }
    UnitOfWork db;
    EXPECT_TRUE(list_requests(db, QStringLiteral("PELJ800101AB1")).empty());

    const QString id = id_of(submit());
    // The fault has to answer twice, for the verification and for the download, which asks for the
    // state first. It must be used up by the next download, or the fault on the package would not
    // be reached.
    sat_->sim().add_fault({QStringLiteral("verificacion"), QStringLiteral("code"), 0, QStringLiteral("300"), 2, {}});
    expect_refused([&] { (void)verify_retention_request(params(), id); }, QStringLiteral("(código 300)"));
    expect_refused([&] { (void)download_retention_packages(params(), id); }, QStringLiteral("(código 300)"));
    sat_->sim().add_fault({QStringLiteral("descarga"), QStringLiteral("code"), 0, QStringLiteral("5008"), 1, {}});
    expect_refused([&] { (void)download_retention_packages(params(), id); },
                   QStringLiteral("El SAT rechazó la descarga del paquete"));
    EXPECT_EQ(rows(), 0);
}

// The checks come in two halves: bad parameters that must fail locally, then accepted ones whose
// XML is read from the simulator.
TEST_F(RetentionWsTest, ParametersAreCheckedBeforeAnythingIsSent) {
    expect_refused(
        [&] {
            (void)submit_retention_request(params(QStringLiteral("EKU9003173C9")), QStringLiteral("RECIBIDAS"),
                                           iso(from_), iso(to_));
        },
        QStringLiteral("La e.firma pertenece al RFC PELJ800101AB1, pero el RFC de trabajo es EKU9003173C9."));
    expect_refused([&] { (void)verify_retention_request(params(QStringLiteral("EKU9003173C9")), QStringLiteral("x")); },
                   QStringLiteral("La e.firma pertenece al RFC PELJ800101AB1, no al RFC EKU9003173C9."));
    expect_refused([&] { (void)submit_retention_request(params(), QStringLiteral("AMBAS"), iso(from_), iso(to_)); },
                   QStringLiteral("Seleccione Retenciones Emitidas o Recibidas."));
    expect_refused([&] { (void)submit_retention_request(params(), QStringLiteral("EMITIDAS"), iso(to_), iso(from_)); },
                   QStringLiteral("La fecha final no puede ser anterior a la fecha inicial."));
    expect_refused([&] { (void)verify_retention_request(params(), QStringLiteral("   ")); },
                   QStringLiteral("Capture el ID de solicitud SAT."));
    // Start from valid parameters and empty one field, so nothing but the password can be the
    // cause.
    RetentionParams no_password = params();
    no_password.password.clear();
    expect_refused([&] { (void)verify_retention_request(no_password, QStringLiteral("x")); },
                   QStringLiteral("Capture la contraseña de la e.firma."));
    // Has to come before the accepted requests below, which do reach the simulator; an empty list
    // here proves that the refusals above were decided locally.
    EXPECT_TRUE(sat_->sim().received().empty());

    // "metadata" asks for Metadata; anything else for CFDI.
    (void)submit_retention_request(params(), QStringLiteral("Emitidas"), iso(from_), iso(to_),
                                   QStringLiteral("metadata"));
    EXPECT_TRUE(sat_->sim().received().back().body.contains("TipoSolicitud=\"Metadata\""));
    (void)submit_retention_request(params(), QStringLiteral("Emitidas"), iso(from_), iso(to_), QStringLiteral("XML"));
    // Direction and dates equal those of the Metadata request. The different type keeps the stored
    // one from being reused, so the last body received is the new one.
    EXPECT_TRUE(sat_->sim().received().back().body.contains("TipoSolicitud=\"CFDI\""));
}

TEST_F(RetentionWsTest, UnfinishedRequestDownloadsNothing) {
    // Queued before the submit, so that the request created next is the one that stays in state 2.
    sat_->sim().push_life({{2}, 0, QString()});
    const QString id = id_of(submit());
    const ordered_json result = download_retention_packages(params(), id);
    EXPECT_EQ(result["state"], 2);
    EXPECT_TRUE(result["packages"].empty());
    EXPECT_EQ(result["imported"], 0);
    EXPECT_EQ(calls(QStringLiteral("PeticionDescarga")), 0);
    // Only the folder matters here, so any package id will do: a download with nothing to fetch
    // must not even create the directory for packages.
    EXPECT_FALSE(QFileInfo::exists(
        QFileInfo(retention_package_path(QStringLiteral("PELJ800101AB1"), QStringLiteral("x"))).absolutePath()));
}

TEST_F(RetentionWsTest, HostilePackagesAreHandledWithinTheLimits) {
    // Builds a new document on each call; two members with the same uuid would count as one import
    // and one duplicate.
    const auto doc = [] {
        test::RetentionDoc d;
        d.rfc_receptor = test::TEST_RFC;
        return test::retention_xml(d);
    };
    QByteArray big = doc();
    // Blanks keep the XML well formed and compress to almost nothing, so the member is large only
    // once expanded.
    big.append(QByteArray(20 * 1024 * 1024, ' '));
    const QByteArray hostile = test::build_zip({{QStringLiteral("../x.xml"), doc()},
                                                {QStringLiteral("..\\x.xml"), doc()},
                                                {QStringLiteral("a/same.xml"), doc()},
                                                {QStringLiteral("b/same.xml"), doc()},
                                                {QStringLiteral("big.xml"), big}});
    std::vector<test::ZipItem> many;
    // The entries are empty, so their number is what exceeds the limits, not the expanded size.
    for (int i = 0; i < 15001; ++i) many.push_back({QStringLiteral("%1.xml").arg(i), QByteArray(), false});
    const struct {
        const char* label;
        QByteArray zip;
        bool ok;
        int imported, invalid;
    } cases[] = {{"hostile names", hostile, true, 2, 2}, {"too many entries", test::build_zip(many), false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        sat_->sim().serve_crafted_package(c.zip);
        // The second case starts a day later. With equal criteria the first request would be
        // reused, together with its package kept on disk, and the new package would not be
        // fetched.
        const ordered_json result = download_retention_packages(
            params(), id_of(submit_retention_request(params(), QStringLiteral("RECIBIDAS"),
                                                     iso(from_.addDays(c.ok ? 0 : 1)), iso(to_))));
        ASSERT_EQ(result["packages"].size(), 1u);
        EXPECT_EQ(result["packages"][0]["ok"], c.ok);
        EXPECT_EQ(result["imported"], c.imported);
        EXPECT_EQ(result["invalid"], c.invalid);
        if (!c.ok) {
            EXPECT_EQ(result["packages"][0]["error"],
                      "El paquete SAT supera los límites de seguridad (archivos o tamaño expandido)");
        }
    }
    // Where ../x.xml would land if it were unpacked directly in tmp_.
    EXPECT_FALSE(QFileInfo::exists(env_.path(QStringLiteral("x.xml"))));
}

}  // namespace
}  // namespace quillan::retentions
