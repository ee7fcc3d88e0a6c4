#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include "core/config.h"
#include "core/db.h"
#include "core/errors.h"
#include "ingest/folder_scan.h"
#include "ingest/import_pipeline.h"
#include "ingest/import_workers.h"
#include "ingest/importer.h"
#include "ingest/xml_store.h"
#include "sat/adopt.h"
#include "security/accounts.h"
#include "support/accounts_fixture.h"
#include "support/cfdi_generator.h"
#include "support/large_cfdi.h"
#include "support/printers.h"
#include "support/small_disk.h"
#include "support/temp_env.h"
#include "xml/reader.h"

namespace quillan::ingest {
namespace {

const QString OWNER = QStringLiteral("EKU9003173C9");
const QString REQ_A = QStringLiteral("4E3F1A2B-9C8D-4E7F-A6B5-C4D3E2F1A0B9");
const QString REQ_B = QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const QString REQ_C = QStringLiteral("11111111-2222-4333-8444-555555555555");
const QString REQ_D = QStringLiteral("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
const QString REQ_E = QStringLiteral("12345678-9ABC-4DEF-8012-3456789ABCDE");

class ImportRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.prepare_data_folder();
        db = std::make_unique<UnitOfWork>();
        user_id = ensure_admin(*db).id;
        rfc_id = test::insert_account(*db, OWNER);
        db->commit();
    }

    QString folder() const { return env.path(QStringLiteral("entrada")); }
    QString write(const QString& relative, const QByteArray& bytes) const {
        return env.write(QStringLiteral("entrada/") + relative, bytes);
    }
    test::GeneratedCfdi write_cfdi(const QString& relative, const QString& owner = OWNER) {
        test::CfdiGenerator gen(++seed, owner);
        test::GeneratedCfdi doc = gen.make('I');
        write(relative, doc.xml);
        return doc;
    }
    FolderImportResult run_folder(const StopFn& stop = {}, ProgressFn progress = {}) {
        return run_folder_import(*db, folder(), rfc_id, OWNER, user_id, sat::folder_import_adopter(), progress, stop);
    }
    std::int64_t count(const std::string& sql) { return db->scalar_int(sql).value_or(-1); }

    test::TempEnv env;
    std::unique_ptr<UnitOfWork> db;
    std::int64_t user_id = 0;
    std::int64_t rfc_id = 0;
    std::uint64_t seed = 0;
};

TEST_F(ImportRunTest, FolderRunImportsOnlyTheOwnersXmlAndCountsTheRest) {
    const test::GeneratedCfdi own = write_cfdi(QStringLiteral("propio.xml"));
    write_cfdi(QStringLiteral("otro.xml"), QStringLiteral("XAXX010101000"));
    write(QStringLiteral("danado.xml"), "<cfdi:Comprobante");

    const FolderImportResult first = run_folder();
    ASSERT_EQ(first.messages.size(), 6);
    EXPECT_EQ(first.messages.mid(0, 4),
              (QStringList{QStringLiteral("Carpeta: ") + folder(), QStringLiteral("XML del RFC encontrados: 1"),
                           QStringLiteral("XML de otros RFC omitidos: 1"),
                           QStringLiteral("XML no reconocidos/dañados omitidos: 1")}));
    // The damaged file is named, with the reader's reason.
    EXPECT_TRUE(first.messages[4].startsWith(QStringLiteral("DAÑADO danado.xml: XmlError: XML no válido")))
        << first.messages[4].toStdString();
    EXPECT_EQ(first.messages[5], QStringLiteral("OK propio.xml · ") + own.uuid);
    EXPECT_EQ(std::tie(first.added, first.duplicates, first.errors), std::make_tuple(1, 0, 0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 1);

    // The same folder again: everything is a duplicate, and the folder run writes no line for them.
    const FolderImportResult second = run_folder();
    EXPECT_EQ(std::tie(second.added, second.duplicates, second.errors), std::make_tuple(0, 1, 0));
    EXPECT_EQ(second.messages.size(), 5);
    EXPECT_TRUE(second.messages.filter(QStringLiteral("OK ")).isEmpty());
}

// CFDI up to the 16 MiB ceiling are imported from a folder like any other; a file one byte over is
// counted and named with its reason, and only the first MAX_DAMAGED_NAMED damaged files are named.
TEST_F(ImportRunTest, FolderRunImportsLargeCfdiAndNamesTheDamagedOnes) {
    const test::LargeCfdi concepts = test::large_cfdi(12'000'000, 0, OWNER, QStringLiteral("XAXX010101000"),
                                                      QStringLiteral("1a2b3c4d-0000-4000-8000-000000000012"));
    const test::LargeCfdi ceiling = test::large_cfdi(xml::MAX_XML_BYTES, 11'000'000, QStringLiteral("XAXX010101000"),
                                                     OWNER, QStringLiteral("1a2b3c4d-0000-4000-8000-000000000016"));
    QByteArray over = test::large_cfdi(xml::MAX_XML_BYTES, 0, OWNER, QStringLiteral("XAXX010101000"),
                                       QStringLiteral("1a2b3c4d-0000-4000-8000-000000000017"))
                          .xml;
    over.append(' ');
    write(QStringLiteral("a/conceptos.xml"), concepts.xml);
    write(QStringLiteral("a/limite.xml"), ceiling.xml);
    write(QStringLiteral("b/excede.xml"), over);
    for (int i = 0; i < MAX_DAMAGED_NAMED + 2; ++i)
        write(QStringLiteral("c/roto%1.xml").arg(i, 2, 10, QLatin1Char('0')), "<a>");

    const FolderImportResult run = run_folder();
    EXPECT_EQ(std::tie(run.added, run.duplicates, run.errors), std::make_tuple(2, 0, 0));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi_concepts"), concepts.concepts + ceiling.concepts);
    EXPECT_TRUE(
        run.messages.contains(QStringLiteral("XML no reconocidos/dañados omitidos: %1").arg(MAX_DAMAGED_NAMED + 3)));
    EXPECT_TRUE(run.messages.contains(QStringLiteral("DAÑADO b/excede.xml: XmlError: XML excede el máximo de 16 MiB")))
        << run.messages.join(u'\n').toStdString();
    EXPECT_EQ(run.messages.filter(QStringLiteral("DAÑADO ")).size(), MAX_DAMAGED_NAMED);
    EXPECT_TRUE(run.messages.contains(QStringLiteral("… y 3 XML dañados más")));
    EXPECT_TRUE(run.messages.contains(QStringLiteral("OK conceptos.xml · ") + concepts.uuid));
    EXPECT_TRUE(run.messages.contains(QStringLiteral("OK limite.xml · ") + ceiling.uuid));
}

TEST_F(ImportRunTest, FolderRunAdoptsFoundRequestIds) {
    const QString log =
        write(QStringLiteral("descargas.log"), (QStringLiteral("IdSolicitud: ") + REQ_A.toLower()).toUtf8());
    write(QStringLiteral("sub/copia.txt"), (QStringLiteral("IdSolicitud: ") + REQ_A).toUtf8());

    const FolderImportResult first = run_folder();
    EXPECT_EQ(first.found_ids, QStringList{REQ_A + QStringLiteral(" | AGREGADO | ") + log});
    EXPECT_EQ(std::tie(first.ids_added, first.ids_existing), std::make_tuple(1, 0));
    auto row = db->query("SELECT rfc_id, requested_by, direction, sat_request_id, status FROM download_requests");
    ASSERT_TRUE(row->executeStep());
    EXPECT_EQ(col_int(*row, 0), rfc_id);
    EXPECT_EQ(col_int(*row, 1), user_id);
    EXPECT_EQ(col_text(*row, 2), QStringLiteral("RECUPERADA"));
    EXPECT_EQ(col_text(*row, 3), REQ_A);
    EXPECT_EQ(col_text(*row, 4), QStringLiteral("RECUPERANDO"));
    row.reset();

    const FolderImportResult second = run_folder();
    EXPECT_EQ(second.found_ids, QStringList{REQ_A + QStringLiteral(" | YA EXISTÍA | ") + log});
    EXPECT_EQ(std::tie(second.ids_added, second.ids_existing), std::make_tuple(0, 1));
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_requests"), 1);
}

// The folder run reads each file once, in one walk, on the pipeline's workers; what it finds is what the
// two passes of scan_folder find over the same tree: the same counts, and the same request ids in the same
// order with the same sources, a CFDI's UUID never among them even when the CFDI is walked after the text
// that names it.
TEST_F(ImportRunTest, FolderRunFindsWhatTheTwoPassScanFinds) {
    const test::GeneratedCfdi later = [&] {
        test::CfdiGenerator gen(++seed, OWNER);
        return gen.make('I');
    }();
    write(QStringLiteral("a.log"),
          (QStringLiteral("IdSolicitud: ") + later.uuid + QStringLiteral(" y ") + REQ_A).toUtf8());
    // Broken bytes inside the hint: dropped, they leave the word whole.
    write(QStringLiteral("b.txt"), QByteArray("Id\xff\xfeSolicitud ") + REQ_B.toLatin1());
    write(QStringLiteral("z/propio.xml"), later.xml);
    // A request id in a CFDI's own text (a comment after its root) and in an XML of another program.
    test::GeneratedCfdi noted = write_cfdi(QStringLiteral("z/anotado.xml"));
    write(QStringLiteral("z/anotado.xml"), noted.xml + "\n<!-- request-id " + REQ_C.toLatin1() + " -->\n");
    write(QStringLiteral("y/config.xml"), "<conf><sat_solicitud>" + REQ_D.toLatin1() + "</sat_solicitud></conf>");
    write_cfdi(QStringLiteral("y/otro.xml"), QStringLiteral("XAXX010101000"));
    write(QStringLiteral("y/roto.xml"), "<cfdi:Comprobante");
    write(QStringLiteral("y/IdSolicitud-") + REQ_E + QStringLiteral(".zip"), "PK");

    const FolderScan scan = scan_folder(folder(), OWNER);
    const FolderImportResult run = run_folder();
    QStringList expected;
    for (const FoundRequestId& id : scan.request_ids) expected << id.id + QStringLiteral(" | AGREGADO | ") + id.source;
    EXPECT_EQ(run.found_ids, expected);
    EXPECT_EQ(scan.request_ids.size(), 5u);
    EXPECT_TRUE(run.messages.contains(QStringLiteral("XML del RFC encontrados: %1").arg(scan.xml_files.size())));
    EXPECT_TRUE(run.messages.contains(QStringLiteral("XML de otros RFC omitidos: %1").arg(scan.unrelated_xml)));
    EXPECT_TRUE(run.messages.contains(QStringLiteral("XML no reconocidos/dañados omitidos: %1").arg(scan.invalid_xml)));
    EXPECT_EQ(std::tie(run.added, run.duplicates, run.errors), std::make_tuple(2, 0, 0));
}

TEST_F(ImportRunTest, RefusedIdIsLoggedAndCountsInNeitherCounter) {
    write(QStringLiteral("a.log"), (QStringLiteral("IdSolicitud: ") + REQ_A + QStringLiteral("\n") +
                                    QString(400, QLatin1Char(' ')) + QStringLiteral("IdSolicitud: ") + REQ_B)
                                       .toUtf8());
    const RequestAdopter refuse_a = [](UnitOfWork& uow, std::int64_t account, const QString& id, std::int64_t user) {
        if (id == REQ_A) throw DatabaseError(QStringLiteral("disco lleno"));
        return sat::folder_import_adopter()(uow, account, id, user);
    };
    const FolderImportResult result = run_folder_import(*db, folder(), rfc_id, OWNER, user_id, refuse_a);
    EXPECT_EQ(result.messages.last(), QStringLiteral("ID SAT omitido %1: DatabaseError: disco lleno").arg(REQ_A));
    EXPECT_EQ(std::tie(result.ids_added, result.ids_existing), std::make_tuple(1, 0));
    ASSERT_EQ(result.found_ids.size(), 1);
    EXPECT_TRUE(result.found_ids[0].startsWith(REQ_B + QStringLiteral(" | AGREGADO | ")));
}

TEST_F(ImportRunTest, ListRunLinesAndCounters) {
    const test::GeneratedCfdi own = write_cfdi(QStringLiteral("uno.xml"));
    const QString one = folder() + QStringLiteral("/uno.xml");
    const QString other =
        write(QStringLiteral("otro.xml"), write_cfdi(QStringLiteral("x.xml"), QStringLiteral("XAXX010101000")).xml);
    const QString broken = write(QStringLiteral("roto.xml"), "<cfdi:Comprobante");
    const QString missing = folder() + QStringLiteral("/no_existe.xml");

    std::vector<std::tuple<int, int, QString>> reports;
    const ListImportResult result = run_list_import(
        *db, {one, one, other, broken, missing}, OWNER,
        [&](int current, int total, const QString& name) { reports.emplace_back(current, total, name); });

    EXPECT_EQ(std::tie(result.added, result.duplicates, result.errors), std::make_tuple(1, 1, 3));
    ASSERT_EQ(result.messages.size(), 5);
    EXPECT_EQ(result.messages[0], QStringLiteral("OK uno.xml · ") + own.uuid);
    EXPECT_EQ(result.messages[1], QStringLiteral("DUPLICADO uno.xml"));
    EXPECT_EQ(result.messages[2], QStringLiteral("OMITIDO otro.xml: El RFC %1 no es emisor ni receptor").arg(OWNER));
    EXPECT_TRUE(result.messages[3].startsWith(QStringLiteral("ERROR roto.xml: XmlError: ")))
        << result.messages[3].toStdString();
    EXPECT_TRUE(result.messages[4].startsWith(QStringLiteral("ERROR no_existe.xml: FileError: ")))
        << result.messages[4].toStdString();
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports.front(), std::make_tuple(1, 5, QStringLiteral("uno.xml")));
    EXPECT_EQ(reports.back(), std::make_tuple(5, 5, QStringLiteral("no_existe.xml")));
    // A failed file leaves no transaction open for the next one.
    EXPECT_FALSE(db->in_transaction());
}

// One batch with bad files among good ones: an unparseable file, a duplicate, and a file whose copy fails
// after its rows were inserted (its place in the store holds other bytes). Each bad file is rolled back
// alone, every good one commits, and each line is reported once its rows can be read from another session.
TEST_F(ImportRunTest, BadFilesInABatchFailAloneAndLinesFollowTheCommit) {
    std::vector<test::GeneratedCfdi> docs;
    for (int i = 0; i < 4; ++i) docs.push_back(write_cfdi(QStringLiteral("f%1.xml").arg(i)));
    const QString broken = write(QStringLiteral("roto.xml"), "<cfdi:Comprobante");
    const test::GeneratedCfdi& blocked = docs[2];
    const QString taken =
        xml_target(config::xml_dir(), OWNER, blocked.fecha, blocked.uuid, blocked.rfc_emisor, blocked.rfc_receptor);
    {
        QFile other(taken);  // xml_target made its folder
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.write("<otro/>");
    }
    auto path = [&](int i) -> QString { return folder() + QStringLiteral("/f%1.xml").arg(i); };

    UnitOfWork reader;
    QStringList lines;
    std::vector<bool> visible;
    const FileRunCounts counts = import_file_list(
        *db, {path(0), broken, path(1), path(0), path(2), path(3)}, OWNER, true, [&](const QString& line) {
            lines << line;
            const qsizetype dot = line.indexOf(QStringLiteral(" · "));
            if (dot < 0) return;
            const QString uuid = line.mid(dot + 3);
            visible.push_back(reader.scalar_int("SELECT COUNT(*) FROM cfdi WHERE uuid = ?", {uuid}).value_or(0) == 1);
        });

    EXPECT_EQ(std::tie(counts.added, counts.duplicates, counts.errors, counts.processed), std::make_tuple(3, 1, 2, 6));
    ASSERT_EQ(lines.size(), 6) << lines.join(u'\n').toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("OK f0.xml · ") + docs[0].uuid);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("ERROR roto.xml: XmlError: "))) << lines[1].toStdString();
    EXPECT_EQ(lines[2], QStringLiteral("OK f1.xml · ") + docs[1].uuid);
    EXPECT_EQ(lines[3], QStringLiteral("DUPLICADO f0.xml"));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("ERROR f2.xml: FileError: Ya existe "))) << lines[4].toStdString();
    EXPECT_EQ(lines[5], QStringLiteral("OK f3.xml · ") + docs[3].uuid);
    EXPECT_EQ(visible, (std::vector<bool>{true, true, true}));

    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 3);
    EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM cfdi WHERE uuid = ?", {blocked.uuid}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi_concepts WHERE cfdi_id NOT IN (SELECT id FROM cfdi)"), 0);
    QFile kept(taken);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("<otro/>"));
    EXPECT_FALSE(db->in_transaction());
}

// A copy that cannot be named once its rows are in (its place was taken after the worker wrote it, while
// the copies are named beside the next files' rows): the batch is stored again and that file alone fails;
// the others commit with their files, and nothing of the failed one is left.
TEST_F(ImportRunTest, ACopyTakenBeforeItsNamingFailsItsFileAlone) {
    std::vector<test::GeneratedCfdi> docs;
    QStringList paths;
    for (int i = 0; i < 5; ++i) {
        docs.push_back(write_cfdi(QStringLiteral("f%1.xml").arg(i)));
        paths << folder() + QStringLiteral("/f%1.xml").arg(i);
    }
    auto target = [&](int i) {
        const test::GeneratedCfdi& d = docs[static_cast<std::size_t>(i)];
        return xml_target(config::xml_dir(), OWNER, d.fecha, d.uuid, d.rfc_emisor, d.rfc_receptor);
    };
    std::vector<FileStatus> statuses;
    QStringList details;
    const PipelineSummary summary = run_import_pipeline(
        *db, paths.size(),
        [&](std::size_t i) {
            std::unique_ptr<PipelineItem> item =
                prepare_xml_file(paths[static_cast<qsizetype>(i)], OWNER, config::xml_dir());
            if (i == 3) env.write(QDir(env.root()).relativeFilePath(target(3)), "<otro/>");
            return item;
        },
        [&](std::size_t, const FileOutcome& outcome) {
            statuses.push_back(outcome.status);
            details << outcome.detail;
        },
        {}, PipelineOptions{1, 256, std::chrono::milliseconds(10000)});

    EXPECT_EQ(summary.reported, 5U);
    EXPECT_EQ(statuses, (std::vector<FileStatus>{FileStatus::Added, FileStatus::Added, FileStatus::Added,
                                                 FileStatus::Failed, FileStatus::Added}));
    EXPECT_TRUE(details[3].startsWith(QStringLiteral("FileError: Ya existe "))) << details[3].toStdString();
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), 4);
    EXPECT_EQ(db->scalar_int("SELECT COUNT(*) FROM cfdi WHERE uuid = ?", {docs[3].uuid}), 0);
    for (int i : {0, 1, 2, 4}) EXPECT_TRUE(QFileInfo::exists(target(i))) << i;
    QFile kept(target(3));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("<otro/>"));
    int stored = 0;
    for (QDirIterator it(config::xml_dir(), {QStringLiteral("*.xml")}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext(); it.next()) {
        ++stored;
    }
    EXPECT_EQ(stored, 5);  // the four copies and the other file: no second copy of the failed one
    EXPECT_FALSE(db->in_transaction());
}

TEST_F(ImportRunTest, StopRequestEndsTheFileLoopButFolderIdsStillCount) {
    for (int i = 0; i < 4; ++i) write_cfdi(QStringLiteral("f%1.xml").arg(i));
    // In a sub-folder: walked after the CFDI, so past the stop; the rest of the tree is still searched.
    write(QStringLiteral("sub/ids.txt"), (QStringLiteral("request_id ") + REQ_B).toUtf8());
    // The stop request is asked before each file is stored; the files stored before it commit and report.
    int asked = 0;
    std::vector<int> reported;
    const FolderImportResult result =
        run_folder([&] { return ++asked > 2; }, [&](int current, int, const QString&) { reported.push_back(current); });
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(result.added, 2);
    EXPECT_EQ(result.ids_added, 1);

    const ListImportResult list =
        run_list_import(*db, {folder() + QStringLiteral("/f0.xml")}, OWNER, {}, [] { return true; });
    EXPECT_EQ(std::tie(list.added, list.duplicates, list.errors), std::make_tuple(0, 0, 0));
}

// On a full disk the list and folder runs stop at the first file that found no room: one error, the line
// that says so, and the files before it imported.
TEST_F(ImportRunTest, AFullDiskStopsTheRunAtTheFirstFailure) {
    test::SmallDisk disk(config::xml_dir(), 256 * 1024);
    QUILLAN_REQUIRE_SMALL_DISK(disk);
    const std::vector<QString> files = test::CfdiGenerator(61, OWNER).write_files(folder(), 200);
    const ListImportResult list = run_list_import(*db, QStringList(files.begin(), files.end()), OWNER, {}, {});
    EXPECT_EQ(list.errors, 1);
    EXPECT_GT(list.added, 0);
    EXPECT_LT(list.added, 200);
    ASSERT_FALSE(list.messages.isEmpty());
    EXPECT_TRUE(list.messages.back().startsWith(QStringLiteral("No hay espacio en disco")))
        << list.messages.back().toStdString();
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), list.added);

    // The files the first run had prepared ahead and dropped gave their room back: the second run may store
    // a few more before it stops in the same way.
    const FolderImportResult run = run_folder();
    EXPECT_EQ(run.errors, 1);
    EXPECT_LT(list.added + run.added, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cfdi"), list.added + run.added);
    // Every row has its file, and nothing else is left in the store.
    int files_in_store = 0;
    QDirIterator it(config::xml_dir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files_in_store += it.next().endsWith(QStringLiteral(".xml")) ? 1 : 0;
    EXPECT_EQ(files_in_store, list.added + run.added);
    auto q = db->query("SELECT xml_path FROM cfdi");
    while (q->executeStep()) EXPECT_TRUE(QFileInfo::exists(col_text(*q, 0))) << col_text(*q, 0).toStdString();
}

TEST(LineTailTest, KeepsTheNewestLines) {
    LineTail tail(3);
    for (int i = 1; i <= 5; ++i) tail.add(QString::number(i));
    EXPECT_EQ(tail.lines(), (QStringList{QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5")}));
}

// Queued signals need an application object; the non-GUI test main makes none.
void ensure_core_app() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "import_workers_test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);  // lives until the process ends
}

// The workers on their own threads, as the window runs them.
class WorkerThreadTest : public ImportRunTest {
protected:
    void SetUp() override {
        ensure_core_app();
        ImportRunTest::SetUp();
    }
    template <class Worker>
    void run_on_thread(Worker* worker) {
        auto* thread = new QThread;
        worker->moveToThread(thread);
        QObject::connect(thread, &QThread::started, worker, &Worker::run);
        QObject::connect(worker, &Worker::finished, thread, &QThread::quit);
        QObject::connect(worker, &Worker::fatal_error, thread, &QThread::quit);
        QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        QEventLoop loop;
        QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
        thread->start();
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);  // only keeps a broken run from hanging
        loop.exec();
        thread->wait();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete thread;
    }
};

TEST_F(WorkerThreadTest, FolderWorkerReportsOnTheCallersThread) {
    write_cfdi(QStringLiteral("propio.xml"));
    write(QStringLiteral("ids.log"), (QStringLiteral("IdSolicitud ") + REQ_A).toUtf8());
    auto* worker = new FolderImportWorker(folder(), rfc_id, OWNER, user_id, sat::folder_import_adopter());
    std::vector<std::pair<int, int>> progress;
    QStringList lines;
    QStringList found;
    int added = -1, ids_added = -1;
    QThread* receiver_thread = nullptr;
    QObject context;
    QObject::connect(worker, &FolderImportWorker::progress, &context,
                     [&](int current, int total, const QString&) { progress.emplace_back(current, total); });
    QObject::connect(worker, &FolderImportWorker::finished, &context,
                     [&](int a, int, int, int ids, int, const QStringList& m, const QStringList& f) {
                         added = a;
                         ids_added = ids;
                         lines = m;
                         found = f;
                         receiver_thread = QThread::currentThread();
                     });
    run_on_thread(worker);
    QCoreApplication::processEvents();
    EXPECT_EQ(receiver_thread, QThread::currentThread());
    // Every file of the tree counts in the progress: the CFDI and the log.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{0, 0}, {1, 2}, {2, 2}}));
    EXPECT_EQ(added, 1);
    EXPECT_EQ(ids_added, 1);
    EXPECT_EQ(found.size(), 1);
}

TEST(WorkerFatalTest, UnusableDatabaseEndsWithFatalError) {
    ensure_core_app();
    test::TempEnv env;  // no data folder: the worker cannot open its database
    auto* worker = new ImportWorker({env.write(QStringLiteral("a.xml"), "<x/>")}, OWNER);
    auto* thread = new QThread;
    worker->moveToThread(thread);
    QString fatal;
    bool finished = false;
    QObject context;
    QObject::connect(worker, &ImportWorker::fatal_error, &context, [&](const QString& text) { fatal = text; });
    QObject::connect(worker, &ImportWorker::finished, &context, [&] { finished = true; });
    QObject::connect(thread, &QThread::started, worker, &ImportWorker::run);
    QObject::connect(worker, &ImportWorker::fatal_error, thread, &QThread::quit);
    QObject::connect(worker, &ImportWorker::finished, thread, &QThread::quit);
    QEventLoop loop;
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    thread->wait();
    QCoreApplication::processEvents();
    delete worker;
    delete thread;
    EXPECT_FALSE(finished);
    EXPECT_TRUE(fatal.startsWith(QStringLiteral("DatabaseError: "))) << fatal.toStdString();
}

}  // namespace
}  // namespace quillan::ingest
