/*
 * Sets up a registered account, a database and a simulator for each test, then takes them down
 * again. The simulator serves the folder that add_documents fills, and the counting helpers look
 * at what it received and what reached the database.
 */
#include "support/download_fixture.h"

#include <QDir>
#include <QFile>

#include "sat/resilience.h"
#include "support/test_efirma.h"

namespace quillan::test {

void SatDownloadTest::SetUp() {
    env.prepare_data_folder();
    db = std::make_unique<UnitOfWork>();
    user_id = ensure_admin(*db).id;
    const TestEfirma efirma = make_test_efirma(env.path(QStringLiteral("efirma")));
    account =
        add_rfc(*db, efirma.rfc, QStringLiteral("CONTRIBUYENTE DE PRUEBAS"), efirma.cer, efirma.key, efirma.passphrase);
    docs_dir = env.path(QStringLiteral("sat-documents"));
    QDir().mkpath(docs_dir);
    sim = std::make_unique<SatSimulator>(docs_dir);
    (void)sat::install_timeout_rule();
    // The lambda holds this fixture's address, so TearDown must put the previous sleeper back
    // before the fixture is destroyed.
    previous_sleeper_ = set_sleeper([this](std::chrono::milliseconds d) { sleeps.push_back(d); });
}

void SatDownloadTest::TearDown() {
    set_sleeper(previous_sleeper_);
    sim.reset();
    db.reset();
}

void SatDownloadTest::add_documents(const std::vector<QByteArray>& xmls) {
    for (const QByteArray& xml : xmls) {
        // The counter carries on between calls: after 1.xml and 2.xml, the next call starts at
        // 3.xml. Each file closes at the end of its iteration, before the simulator reloads.
        QFile f(QDir(docs_dir).filePath(QStringLiteral("%1.xml").arg(++next_document_)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(xml), xml.size());
    }
    (*sim)->reload_documents();
}

int SatDownloadTest::received_count(const QString& operation_prefix) const {
    int n = 0;
    for (const satsim::Received& r : (*sim)->received()) {
        if (r.operation.startsWith(operation_prefix)) ++n;
    }
    return n;
}

QByteArray SatDownloadTest::redated(const QByteArray& xml, const QString& old_fecha, const QString& fecha) {
    QByteArray out = xml;
    // The leading space and the =" keep longer names such as FechaPago from matching. If the old
    // date is absent, the document comes back unchanged.
    const QByteArray before = QByteArray(" Fecha=\"").append(old_fecha.toUtf8()).append('"');
    const QByteArray after = QByteArray(" Fecha=\"").append(fecha.toUtf8()).append('"');
    return out.replace(before, after);
}

int SatDownloadTest::archived_count() {
    return static_cast<int>(db->scalar_int("SELECT COUNT(*) FROM cfdi WHERE rfc_owner = ?", {account.rfc}).value_or(0));
}

}  // namespace quillan::test
